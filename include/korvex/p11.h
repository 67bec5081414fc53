/* libKorvexP11: the mechanisms of its own that the PKCS#11 module offers for SM2 and SM3.
 * Include a pkcs11.h (for example p11-kit's) first: the values are CKM_VENDOR_DEFINED plus
 * offsets. SM2 keys are CKK_EC keys whose CKA_EC_PARAMS names the SM2 curve
 * (OID 1.2.156.10197.1.301); CKM_EC_KEY_PAIR_GEN with those parameters makes one. */
#ifndef KORVEX_P11_H
#define KORVEX_P11_H

#ifndef CKM_VENDOR_DEFINED
#error "include a pkcs11.h before korvex/p11.h"
#endif

/* SM2 signature over a 32-byte value e given as the data (no hashing). The signature is r || s,
 * 32 bytes each. */
#define CKM_KORVEX_SM2 (CKM_VENDOR_DEFINED + 0x4B580001UL)

/* SM2 signature of a message: e = SM3(Z || message), Z from the signer's public key and an ID.
 * The mechanism parameter is the ID's bytes; none (a null parameter of length 0) means the
 * default ID "1234567812345678". The signature is r || s, 32 bytes each. */
#define CKM_KORVEX_SM2_SM3 (CKM_VENDOR_DEFINED + 0x4B580002UL)

/* SM2 decryption with the container's encryption key. The ciphertext is C1 || C3 || C2: C1 the
 * uncompressed point (0x04, x, y: 65 bytes), C3 the 32-byte SM3 check value, C2 the encrypted
 * bytes; the plaintext has the length of C2. With C_EncryptInit and the encryption pair's public
 * key the same mechanism encrypts (at most 1,952 bytes), giving that form. */
#define CKM_KORVEX_SM2_DECRYPT (CKM_VENDOR_DEFINED + 0x4B580003UL)
/* The same mechanism, by the name of the direction it is used in. */
#define CKM_KORVEX_SM2_ENCRYPT CKM_KORVEX_SM2_DECRYPT

/* SM3 digest (32 bytes), computed on the host. */
#define CKM_KORVEX_SM3 (CKM_VENDOR_DEFINED + 0x4B580004UL)

#endif /* KORVEX_P11_H */
