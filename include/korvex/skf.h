/*
 * libKorvexSKF public interface: the smart-key cryptographic application interface
 * (GM/T 0016) as this library exports it, with the library's own additions.
 *
 * Records are packed little-endian structures of fixed size; every size is checked at
 * compile time. All functions return a 32-bit code: SAR_OK (0) or one of the SAR_* codes.
 * On 32-bit Windows the functions use the __stdcall convention and undecorated names.
 */
/* clang-format off: the declarations are aligned by hand, as the interface lays them out. */
#ifndef KORVEX_SKF_H
#define KORVEX_SKF_H

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
/* Part of the binary interface: on 32-bit Windows the called function removes the arguments from
   the stack, so caller and library must agree. On 64-bit Windows the keyword has no effect. */
#define SKF_API __stdcall
/* The same base types as the Windows headers, so both can be included together. */
typedef unsigned char BYTE;
typedef char CHAR;
typedef short SHORT;
typedef unsigned short USHORT;
typedef long LONG;
/* Long is 32 bits on both 32-bit and 64-bit Windows, so this keeps the record layouts the same in
   either build. */
typedef unsigned long ULONG;
typedef unsigned int UINT;
typedef unsigned short WORD;
typedef unsigned long DWORD;
typedef int BOOL;
typedef void *HANDLE;
typedef char *LPSTR;
#else
#define SKF_API
#include <stdint.h>
typedef uint8_t BYTE;
typedef char CHAR;
typedef int16_t SHORT;
typedef uint16_t USHORT;
typedef int32_t LONG;
/* Not unsigned long, which has 64 bits on 64-bit Linux and would change every record below that
   holds a ULONG. */
typedef uint32_t ULONG;
typedef uint32_t UINT;
typedef uint16_t WORD;
typedef uint32_t DWORD;
/* Four bytes wide, unlike the C++ bool, so the two must not be exchanged in a declaration or
   behind a pointer. */
typedef int32_t BOOL;
typedef void *HANDLE;
typedef char *LPSTR;
#endif

/* The three handle types are the same void pointer, so the compiler does not notice when, say, an
   application handle is passed for a container. SKF_SetSymmKey makes use of this by accepting two
   kinds. */
typedef HANDLE DEVHANDLE;
typedef HANDLE HAPPLICATION;
typedef HANDLE HCONTAINER;

#ifndef TRUE
/* Guarded because platform headers may have defined it already. */
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

/* ---- Algorithm identifiers ---- */
#define SGD_SM1_ECB 0x00000101
/* In the symmetric identifiers the low byte is the mode (0x01 ECB, 0x02 CBC, 0x10 MAC) and the
   next byte the cipher (1 SM1, 2 SSF33, 4 SM4). SGD_SM4_CBC is therefore 0x400 + 0x02. */
#define SGD_SM1_CBC 0x00000102
#define SGD_SM1_MAC 0x00000110
#define SGD_SSF33_ECB 0x00000201
#define SGD_SSF33_CBC 0x00000202
#define SGD_SSF33_MAC 0x00000210
#define SGD_SM4_ECB 0x00000401
#define SGD_SM4_CBC 0x00000402
#define SGD_SM4_MAC 0x00000410

/* The asymmetric identifiers start at bit 16, clear of the symmetric ones. The SM2 values join
   0x20000 with one bit for the use: 0x100, 0x200 or 0x400. */
#define SGD_RSA 0x00010000
#define SGD_SM2_1 0x00020100 /* signature */
#define SGD_SM2_2 0x00020200 /* key exchange */
#define SGD_SM2_3 0x00020400 /* encryption */

/* These small values equal mode bits of the symmetric identifiers, but no complete identifier:
   SGD_SM3 is 1, while SGD_SM1_ECB is 0x101. */
#define SGD_SM3 0x00000001
#define SGD_SHA1 0x00000002
#define SGD_SHA256 0x00000004

/* ---- PIN types, access rights, device states ---- */
#define ADMIN_TYPE 0
#define USER_TYPE 1

/* The rights are bit masks. Administrator (0x01) and user (0x10) have a bit each, and 0xFF
   contains both: 0xFF & 0x10 is 0x10. Zero grants nobody. */
#define SECURE_NEVER_ACCOUNT 0x00000000
#define SECURE_ADM_ACCOUNT 0x00000001
#define SECURE_USER_ACCOUNT 0x00000010
#define SECURE_ANYONE_ACCOUNT 0x000000FF

#define DEV_ABSENT_STATE 0x00000000
#define DEV_PRESENT_STATE 0x00000001
#define DEV_UNKNOW_STATE 0x00000002

/* ---- Sizes ---- */
#define MAX_IV_LEN 32
#define MAX_FILE_NAME_SIZE 32
#define MAX_FILE_CONTAINER_NAME_SIZE 64
/* In bytes: 256 * 8 = 2048 bits is the longest modulus the records can hold. */
#define MAX_RSA_MODULUS_LEN 256
#define MAX_RSA_EXPONENT_LEN 4
/* These limits are in bits, unlike the RSA ones; the records divide them by 8, giving 64-byte
   fields. A 256-bit SM2 coordinate fills 32 bytes of such a field. */
#define ECC_MAX_XCOORDINATE_BITS_LEN 512
#define ECC_MAX_YCOORDINATE_BITS_LEN 512
#define ECC_MAX_MODULUS_BITS_LEN 512

/* ---- Return codes ---- */
#define SAR_OK 0x00000000
/* The failure codes run without a gap from 0x0A000001 to 0x0A000032. They are positive even as
   signed 32-bit numbers, so test against SAR_OK and not for a negative value. */
#define SAR_FAIL 0x0A000001
#define SAR_UNKNOWNERR 0x0A000002
#define SAR_NOTSUPPORTYETERR 0x0A000003
#define SAR_FILEERR 0x0A000004
/* Appears in the trace as "RV = 0A000005". */
#define SAR_INVALIDHANDLEERR 0x0A000005
#define SAR_INVALIDPARAMERR 0x0A000006
#define SAR_READFILEERR 0x0A000007
#define SAR_WRITEFILEERR 0x0A000008
#define SAR_NAMELENERR 0x0A000009
#define SAR_KEYUSAGEERR 0x0A00000A
#define SAR_MODULUSLENERR 0x0A00000B
#define SAR_NOTINITIALIZEERR 0x0A00000C
#define SAR_OBJERR 0x0A00000D
#define SAR_MEMORYERR 0x0A00000E
#define SAR_TIMEOUTERR 0x0A00000F
#define SAR_INDATALENERR 0x0A000010
#define SAR_INDATAERR 0x0A000011
#define SAR_GENRANDERR 0x0A000012
#define SAR_HASHOBJERR 0x0A000013
#define SAR_HASHERR 0x0A000014
#define SAR_GENRSAKEYERR 0x0A000015
#define SAR_RSAMODULUSLENERR 0x0A000016
#define SAR_CSPIMPRTPUBKEYERR 0x0A000017
#define SAR_RSAENCERR 0x0A000018
#define SAR_RSADECERR 0x0A000019
#define SAR_HASHNOTEQUALERR 0x0A00001A
#define SAR_KEYNOTFOUNTERR 0x0A00001B
#define SAR_CERTNOTFOUNTERR 0x0A00001C
#define SAR_NOTEXPORTERR 0x0A00001D
#define SAR_DECRYPTPADERR 0x0A00001E
#define SAR_MACLENERR 0x0A00001F
#define SAR_BUFFER_TOO_SMALL 0x0A000020
#define SAR_KEYINFOTYPEERR 0x0A000021
#define SAR_NOT_EVENTERR 0x0A000022
#define SAR_DEVICE_REMOVED 0x0A000023
#define SAR_PIN_INCORRECT 0x0A000024
#define SAR_PIN_LOCKED 0x0A000025
#define SAR_PIN_INVALID 0x0A000026
#define SAR_PIN_LEN_RANGE 0x0A000027
#define SAR_USER_ALREADY_LOGGED_IN 0x0A000028
#define SAR_USER_PIN_NOT_INITIALIZED 0x0A000029
#define SAR_USER_TYPE_INVALID 0x0A00002A
#define SAR_APPLICATION_NAME_INVALID 0x0A00002B
#define SAR_APPLICATION_EXISTS 0x0A00002C
#define SAR_USER_NOT_LOGGED_IN 0x0A00002D
#define SAR_APPLICATION_NOT_EXISTS 0x0A00002E
#define SAR_FILE_ALREADY_EXIST 0x0A00002F
#define SAR_NO_ROOM 0x0A000030
#define SAR_FILE_NOT_EXIST 0x0A000031
#define SAR_REACH_MAX_CONTAINER_COUNT 0x0A000032

/* ---- Records (packed) ---- */
#pragma pack(push, 1)

typedef struct Struct_Version {
  BYTE major;
  BYTE minor;
} VERSION;

/* 2 + 192 bytes of text + 2 + 2 puts AlgSymCap at offset 198, which is not a multiple of 4.
   Packing keeps it there: eight ULONGs and 64 reserved bytes then end at 294, where natural
   alignment would give 296. Avoid plain ULONG pointers to these fields. */
typedef struct Struct_DEVINFO {
  VERSION Version;
  CHAR Manufacturer[64];
  CHAR Issuer[64];
  CHAR Label[32];
  CHAR SerialNumber[32];
  VERSION HWVersion;
  VERSION FirmwareVersion;
  ULONG AlgSymCap;
  ULONG AlgAsymCap;
  ULONG AlgHashCap;
  ULONG DevAuthAlgId;
  ULONG TotalSpace;
  ULONG FreeSpace;
  ULONG MaxECCBufferSize;
  ULONG MaxBufferSize;
  /* Counts towards the fixed 294 bytes, so a new field would have to come out of this space. */
  BYTE Reserved[64];
} DEVINFO, *PDEVINFO;

/* The arrays keep their full size for shorter keys, with BitLen giving the real one: a 1024-bit
   modulus uses 128 of the 256 bytes. The size is 8 + 256 + 4 = 268. */
typedef struct Struct_RSAPUBLICKEYBLOB {
  ULONG AlgID;
  ULONG BitLen;
  BYTE Modulus[MAX_RSA_MODULUS_LEN];
  BYTE PublicExponent[MAX_RSA_EXPONENT_LEN];
} RSAPUBLICKEYBLOB, *PRSAPUBLICKEYBLOB;

/* Begins with the same fields as RSAPUBLICKEYBLOB, so its first 268 bytes have that layout. The
   private exponent adds 256 bytes and the five half-length values 5 * 128 = 640, which makes 1164. */
typedef struct Struct_RSAPRIVATEKEYBLOB {
  ULONG AlgID;
  ULONG BitLen;
  BYTE Modulus[MAX_RSA_MODULUS_LEN];
  BYTE PublicExponent[MAX_RSA_EXPONENT_LEN];
  BYTE PrivateExponent[MAX_RSA_MODULUS_LEN];
  BYTE Prime1[MAX_RSA_MODULUS_LEN / 2];
  BYTE Prime2[MAX_RSA_MODULUS_LEN / 2];
  BYTE Prime1Exponent[MAX_RSA_MODULUS_LEN / 2];
  BYTE Prime2Exponent[MAX_RSA_MODULUS_LEN / 2];
  BYTE Coefficient[MAX_RSA_MODULUS_LEN / 2];
} RSAPRIVATEKEYBLOB, *PRSAPRIVATEKEYBLOB;

/* The size does not depend on the curve: 4 + 64 + 64 = 132 bytes, also for a 256-bit key. */
typedef struct Struct_ECCPUBLICKEYBLOB {
  ULONG BitLen;
  BYTE XCoordinate[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
  BYTE YCoordinate[ECC_MAX_YCOORDINATE_BITS_LEN / 8];
} ECCPUBLICKEYBLOB, *PECCPUBLICKEYBLOB;

typedef struct Struct_ECCPRIVATEKEYBLOB {
  ULONG BitLen;
  BYTE PrivateKey[ECC_MAX_MODULUS_BITS_LEN / 8];
} ECCPRIVATEKEYBLOB, *PECCPRIVATEKEYBLOB;

/* A variable-length record: the fixed part takes 64 + 64 + 32 + 4 = 164 bytes, and sizeof adds
   just one cipher byte. A buffer for n bytes of ciphertext needs 164 + n, so 180 for a 16-byte
   key. A plain variable of this type has room for one byte only. */
typedef struct Struct_ECCCIPHERBLOB {
  BYTE XCoordinate[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
  BYTE YCoordinate[ECC_MAX_YCOORDINATE_BITS_LEN / 8];
  BYTE HASH[32];
  ULONG CipherLen;
  BYTE Cipher[1]; /* CipherLen bytes follow in the caller's buffer */
} ECCCIPHERBLOB, *PECCCIPHERBLOB;

/* Two 64-byte fields, 128 bytes in all. A compact SM2 signature of r and s at 32 bytes each does
   not have this layout and must be converted field by field. */
typedef struct Struct_ECCSIGNATUREBLOB {
  BYTE r[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
  BYTE s[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
} ECCSIGNATUREBLOB, *PECCSIGNATUREBLOB;

/* IV always occupies 32 bytes and IVLen tells how many count, for example 16 for SM4-CBC. */
typedef struct Struct_BLOCKCIPHERPARAM {
  BYTE IV[MAX_IV_LEN];
  ULONG IVLen;
  ULONG PaddingType;
  ULONG FeedBitLen;
} BLOCKCIPHERPARAM, *PBLOCKCIPHERPARAM;

/* ECCCipherBlob must stay last, because its ciphertext runs on past the end of the structure. With
   n cipher bytes the whole takes 12 + 64 + 132 + 164 + n, so 388 bytes for n = 16. */
typedef struct SKF_ENVELOPEDKEYBLOB {
  ULONG Version;
  ULONG ulSymmAlgID;
  ULONG ulBits;
  BYTE cbEncryptedPriKey[64];
  ECCPUBLICKEYBLOB PubKey;
  ECCCIPHERBLOB ECCCipherBlob;
} ENVELOPEDKEYBLOB, *PENVELOPEDKEYBLOB;

typedef struct Struct_FILEATTRIBUTE {
  CHAR FileName[MAX_FILE_NAME_SIZE];
  ULONG FileSize;
  ULONG ReadRights;
  ULONG WriteRights;
} FILEATTRIBUTE, *PFILEATTRIBUTE;

#pragma pack(pop)

/* The sizes are checked in every language standard: with the language's static assertion where
 * it has one (C11, C++11), else by an array type whose size is negative when a check fails. */
#if defined(__cplusplus) && (__cplusplus >= 201103L || (defined(_MSVC_LANG) && _MSVC_LANG >= 201103L))
#define SKF_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#elif !defined(__cplusplus) && defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define SKF_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#else
#define SKF_STATIC_ASSERT_NAME2(line) skf_size_check_##line
#define SKF_STATIC_ASSERT_NAME(line) SKF_STATIC_ASSERT_NAME2(line)
#define SKF_STATIC_ASSERT(cond, msg) typedef char SKF_STATIC_ASSERT_NAME(__LINE__)[(cond) ? 1 : -1]
#endif
/* The checks below stop the build if packing is lost or a base type changes width. Without them,
   callers and library could silently disagree on field offsets. */
SKF_STATIC_ASSERT(sizeof(VERSION) == 2, "VERSION must be 2 bytes");
SKF_STATIC_ASSERT(sizeof(DEVINFO) == 294, "DEVINFO must be 294 bytes");
SKF_STATIC_ASSERT(sizeof(RSAPUBLICKEYBLOB) == 268, "RSAPUBLICKEYBLOB must be 268 bytes");
SKF_STATIC_ASSERT(sizeof(RSAPRIVATEKEYBLOB) == 1164, "RSAPRIVATEKEYBLOB must be 1164 bytes");
SKF_STATIC_ASSERT(sizeof(ECCPUBLICKEYBLOB) == 132, "ECCPUBLICKEYBLOB must be 132 bytes");
SKF_STATIC_ASSERT(sizeof(ECCPRIVATEKEYBLOB) == 68, "ECCPRIVATEKEYBLOB must be 68 bytes");
SKF_STATIC_ASSERT(sizeof(ECCCIPHERBLOB) == 165, "ECCCIPHERBLOB must be 165 bytes");
SKF_STATIC_ASSERT(sizeof(ECCSIGNATUREBLOB) == 128, "ECCSIGNATUREBLOB must be 128 bytes");
SKF_STATIC_ASSERT(sizeof(BLOCKCIPHERPARAM) == 44, "BLOCKCIPHERPARAM must be 44 bytes");
SKF_STATIC_ASSERT(sizeof(ENVELOPEDKEYBLOB) == 373, "ENVELOPEDKEYBLOB must be 373 bytes");
SKF_STATIC_ASSERT(sizeof(FILEATTRIBUTE) == 44, "FILEATTRIBUTE must be 44 bytes");
/* Guards the choice of base types above; a 64-bit long used here would fail at this line. */
SKF_STATIC_ASSERT(sizeof(ULONG) == 4, "ULONG must be 32 bits");
SKF_STATIC_ASSERT(sizeof(BOOL) == 4, "BOOL must be 32 bits");

/* ---- Devices and access control ---- */
ULONG SKF_API SKF_WaitForDevEvent(LPSTR szDevName, ULONG *pulDevNameLen, ULONG *pulEvent);
/* Takes no name or handle, so a caller cannot choose which wait it means. */
ULONG SKF_API SKF_CancelWaitForDevEvent(void);
/* The names are written one after another, each with its terminating zero, and an empty name ends
   the list. *pulSize holds the capacity of szNameList on entry. */
ULONG SKF_API SKF_EnumDev(BOOL bPresent, LPSTR szNameList, ULONG *pulSize);
/* Takes a name as SKF_EnumDev lists it. The handle is what the device calls below expect, and
   SKF_DisConnectDev gives it up. */
ULONG SKF_API SKF_ConnectDev(LPSTR szName, DEVHANDLE *phDev);
ULONG SKF_API SKF_DisConnectDev(DEVHANDLE hDev);
/* Works by name, so no connection is needed to ask. */
ULONG SKF_API SKF_GetDevState(LPSTR szDevName, ULONG *pulDevState);
ULONG SKF_API SKF_SetLabel(DEVHANDLE hDev, LPSTR szLabel);
/* FreeSpace is 0 when the key refuses to tell it; a key that no longer answers fails the call. */
ULONG SKF_API SKF_GetDevInfo(DEVHANDLE hDev, DEVINFO *pDevInfo);
/* Pairs with SKF_UnlockDev on the same handle, so each path out of the locked part needs the
   unlock. */
ULONG SKF_API SKF_LockDev(DEVHANDLE hDev, ULONG ulTimeOut);
ULONG SKF_API SKF_UnlockDev(DEVHANDLE hDev);
ULONG SKF_API SKF_Transmit(DEVHANDLE hDev, BYTE *pbCommand, ULONG ulCommandLen, BYTE *pbData,
                           ULONG *pulDataLen);
ULONG SKF_API SKF_ChangeDevAuthKey(DEVHANDLE hDev, BYTE *pbKeyValue, ULONG ulKeyLen);
ULONG SKF_API SKF_DevAuth(DEVHANDLE hDev, BYTE *pbAuthData, ULONG ulLen);
/* Takes the key itself, whereas SKF_DevAuth takes authentication data the caller has already
   worked out. Device authentication comes before SKF_CreateApplication in a setup sequence. */
ULONG SKF_API SKF_DevAuthEx(DEVHANDLE hDev, BYTE *pbKeyValue, ULONG ulKeyLen);
ULONG SKF_API SKF_InitDevice(LPSTR szDevName);
/* Names the device instead of taking an application handle, unlike SKF_VerifyPIN. */
ULONG SKF_API SKF_VerifyPINEx(LPSTR szDevName, ULONG ulPINType, LPSTR szPIN, ULONG *pulRetryCount);

/* ---- Applications and PINs ---- */
ULONG SKF_API SKF_CreateApplication(DEVHANDLE hDev, LPSTR szAppName, LPSTR szAdminPin,
                                    DWORD dwAdminPinRetryCount, LPSTR szUserPin,
                                    DWORD dwUserPinRetryCount, DWORD dwCreateFileRights,
                                    HAPPLICATION *phApplication);
ULONG SKF_API SKF_EnumApplication(DEVHANDLE hDev, LPSTR szAppName, ULONG *pulSize);
/* Takes the device handle and a name, so the application need not be opened first. */
ULONG SKF_API SKF_DeleteApplication(DEVHANDLE hDev, LPSTR szAppName);
/* Fails when the name does not exist, so a caller can try this first and then
   SKF_CreateApplication; both deliver the same kind of handle. */
ULONG SKF_API SKF_OpenApplication(DEVHANDLE hDev, LPSTR szAppName, HAPPLICATION *phApplication);
ULONG SKF_API SKF_CloseApplication(HAPPLICATION hApplication);
ULONG SKF_API SKF_ChangePIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szOldPin,
                            LPSTR szNewPin, ULONG *pulRetryCount);
/* *pulMaxRetryCount is the key's maximum where it tells it, else 15; never below the tries left. */
ULONG SKF_API SKF_GetPINInfo(HAPPLICATION hApplication, ULONG ulPINType, ULONG *pulMaxRetryCount,
                             ULONG *pulRemainRetryCount, BOOL *pbDefaultPin);
/* Verifies for the application behind the handle. A caller that wants to generate or use private
   keys does this after opening the application and before working with its containers. */
ULONG SKF_API SKF_VerifyPIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szPIN,
                            ULONG *pulRetryCount);
/* Takes the administrator PIN and sets a new user PIN, so the old user PIN is not needed. */
ULONG SKF_API SKF_UnblockPIN(HAPPLICATION hApplication, LPSTR szAdminPIN, LPSTR szNewUserPIN,
                             ULONG *pulRetryCount);
ULONG SKF_API SKF_ClearSecureState(HAPPLICATION hApplication);

/* ---- Files ---- */
ULONG SKF_API SKF_CreateFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulFileSize,
                             ULONG ulReadRights, ULONG ulWriteRights);
ULONG SKF_API SKF_DeleteFile(HAPPLICATION hApplication, LPSTR szFileName);
ULONG SKF_API SKF_EnumFiles(HAPPLICATION hApplication, LPSTR szFileList, ULONG *pulSize);
ULONG SKF_API SKF_GetFileInfo(HAPPLICATION hApplication, LPSTR szFileName,
                              FILEATTRIBUTE *pFileInfo);
/* ulSize is the number of bytes asked for; *pulOutLen is the separate length value that belongs to
   pbOutData. */
ULONG SKF_API SKF_ReadFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset,
                           ULONG ulSize, BYTE *pbOutData, ULONG *pulOutLen);
/* Has no length output, so the return code is all a caller learns about the write. */
ULONG SKF_API SKF_WriteFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset,
                            BYTE *pbData, ULONG ulSize);

/* ---- Containers and certificates ---- */
ULONG SKF_API SKF_CreateContainer(HAPPLICATION hApplication, LPSTR szContainerName,
                                  HCONTAINER *phContainer);
/* Takes the application handle and the container's name, not a container handle. */
ULONG SKF_API SKF_DeleteContainer(HAPPLICATION hApplication, LPSTR szContainerName);
ULONG SKF_API SKF_OpenContainer(HAPPLICATION hApplication, LPSTR szContainerName,
                                HCONTAINER *phContainer);
ULONG SKF_API SKF_CloseContainer(HCONTAINER hContainer);
ULONG SKF_API SKF_EnumContainer(HAPPLICATION hApplication, LPSTR szContainerName, ULONG *pulSize);
ULONG SKF_API SKF_GetContainerType(HCONTAINER hContainer, ULONG *pulContainerType);
/* bSignFlag chooses between the signing and the encryption side of the container; import and
   export must use the same value to reach the same certificate. */
ULONG SKF_API SKF_ImportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE *pbCert,
                                    ULONG ulCertLen);
ULONG SKF_API SKF_ExportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE *pbCert,
                                    ULONG *pulCertLen);
ULONG SKF_API SKF_ImportCACertificate(HCONTAINER hContainer, BYTE *pbCert, ULONG ulCertLen);
ULONG SKF_API SKF_ExportCACertificate(HCONTAINER hContainer, BYTE *pbCert, ULONG *pulCertLen);

/* ---- Key pairs, signing, verification, asymmetric encryption ---- */
ULONG SKF_API SKF_GenRandom(DEVHANDLE hDev, BYTE *pbRandom, ULONG ulRandomLen);
/* The Ext calls that take or return a private key in the caller's memory answer
   SAR_NOTSUPPORTYETERR once their arguments are checked: private keys stay inside the key. */
ULONG SKF_API SKF_GenExtRSAKey(DEVHANDLE hDev, ULONG ulBitsLen, RSAPRIVATEKEYBLOB *pBlob);
ULONG SKF_API SKF_GenRSAKeyPair(HCONTAINER hContainer, ULONG ulBitsLen, RSAPUBLICKEYBLOB *pBlob);
ULONG SKF_API SKF_ImportRSAKeyPair(HCONTAINER hContainer, ULONG ulSymAlgId, BYTE *pbWrappedKey,
                                   ULONG ulWrappedKeyLen, BYTE *pbEncryptedData,
                                   ULONG ulEncryptedDataLen);
ULONG SKF_API SKF_RSASignData(HCONTAINER hContainer, BYTE *pbData, ULONG ulDataLen,
                              BYTE *pbSignature, ULONG *pulSignLen);
ULONG SKF_API SKF_RSAVerify(DEVHANDLE hDev, RSAPUBLICKEYBLOB *pRSAPubKeyBlob, BYTE *pbData,
                            ULONG ulDataLen, BYTE *pbSignature, ULONG ulSignLen);
ULONG SKF_API SKF_RSAExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId,
                                      RSAPUBLICKEYBLOB *pPubKey, BYTE *pbData, ULONG *pulDataLen,
                                      HANDLE *phSessionKey);
/* The raw public operation, on the host: input as long as the modulus (BitLen / 8 bytes,
   big-endian) and below it. */
ULONG SKF_API SKF_ExtRSAPubKeyOperation(DEVHANDLE hDev, RSAPUBLICKEYBLOB *pRSAPubKeyBlob,
                                        BYTE *pbInput, ULONG ulInputLen, BYTE *pbOutput,
                                        ULONG *pulOutputLen);
ULONG SKF_API SKF_ExtRSAPriKeyOperation(DEVHANDLE hDev, RSAPRIVATEKEYBLOB *pRSAPriKeyBlob,
                                        BYTE *pbInput, ULONG ulInputLen, BYTE *pbOutput,
                                        ULONG *pulOutputLen);
ULONG SKF_API SKF_GenECCKeyPair(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB *pBlob);
ULONG SKF_API SKF_ImportECCKeyPair(HCONTAINER hContainer, PENVELOPEDKEYBLOB pEnvelopedKeyBlob);
ULONG SKF_API SKF_ECCSignData(HCONTAINER hContainer, BYTE *pbData, ULONG ulDataLen,
                              PECCSIGNATUREBLOB pSignature);
ULONG SKF_API SKF_ECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB *pECCPubKeyBlob, BYTE *pbData,
                            ULONG ulDataLen, PECCSIGNATUREBLOB pSignature);
ULONG SKF_API SKF_ECCExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId,
                                      ECCPUBLICKEYBLOB *pPubKey, PECCCIPHERBLOB pData,
                                      HANDLE *phSessionKey);
ULONG SKF_API SKF_ExtECCEncrypt(DEVHANDLE hDev, ECCPUBLICKEYBLOB *pECCPubKeyBlob,
                                BYTE *pbPlainText, ULONG ulPlainTextLen,
                                PECCCIPHERBLOB pCipherText);
ULONG SKF_API SKF_ECCDecrypt(HCONTAINER hContainer, PECCCIPHERBLOB pCipherText, BYTE *pbPlainText,
                             ULONG *pulPlainTextLen);
ULONG SKF_API SKF_ExtECCDecrypt(DEVHANDLE hDev, ECCPRIVATEKEYBLOB *pECCPriKeyBlob,
                                PECCCIPHERBLOB pCipherText, BYTE *pbPlainText,
                                ULONG *pulPlainTextLen);
ULONG SKF_API SKF_ExtECCSign(DEVHANDLE hDev, ECCPRIVATEKEYBLOB *pECCPriKeyBlob, BYTE *pbData,
                             ULONG ulDataLen, PECCSIGNATUREBLOB pSignature);
/* The same verification as SKF_ECCVerify. */
ULONG SKF_API SKF_ExtECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB *pECCPubKeyBlob, BYTE *pbData,
                               ULONG ulDataLen, PECCSIGNATUREBLOB pSignature);
ULONG SKF_API SKF_GenerateAgreementDataWithECC(HCONTAINER hContainer, ULONG ulAlgId,
                                               ECCPUBLICKEYBLOB *pTempECCPubKeyBlob, BYTE *pbID,
                                               ULONG ulIDLen, HANDLE *phAgreementHandle);
ULONG SKF_API SKF_GenerateAgreementDataAndKeyWithECC(
    HANDLE hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB *pSponsorECCPubKeyBlob,
    ECCPUBLICKEYBLOB *pSponsorTempECCPubKeyBlob, ECCPUBLICKEYBLOB *pTempECCPubKeyBlob, BYTE *pbID,
    ULONG ulIDLen, BYTE *pbSponsorID, ULONG ulSponsorIDLen, HANDLE *phKeyHandle);
ULONG SKF_API SKF_GenerateKeyWithECC(HANDLE hAgreementHandle, ECCPUBLICKEYBLOB *pECCPubKeyBlob,
                                     ECCPUBLICKEYBLOB *pTempECCPubKeyBlob, BYTE *pbID,
                                     ULONG ulIDLen, HANDLE *phKeyHandle);
ULONG SKF_API SKF_ExportPublicKey(HCONTAINER hContainer, BOOL bSignFlag, BYTE *pbBlob,
                                  ULONG *pulBlobLen);

/* ---- Session keys and block ciphers ---- */
ULONG SKF_API SKF_ImportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, BYTE *pbWrapedData,
                                   ULONG ulWrapedLen, HANDLE *phKey);
/* hDev: a device handle (the key is kept and used on the host) or a container handle (the key
   is loaded into the key's session-key slots). */
ULONG SKF_API SKF_SetSymmKey(DEVHANDLE hDev, BYTE *pbKey, ULONG ulAlgID, HANDLE *phKey);
/* The 44-byte parameter record is passed by value, while SKF_MacInit takes a pointer. Changing
   either form would break callers that are already built. */
ULONG SKF_API SKF_EncryptInit(HANDLE hKey, BLOCKCIPHERPARAM EncryptParam);
ULONG SKF_API SKF_Encrypt(HANDLE hKey, BYTE *pbData, ULONG ulDataLen, BYTE *pbEncryptedData,
                          ULONG *pulEncryptedLen);
/* For data in pieces: SKF_EncryptInit, then any number of these calls, then SKF_EncryptFinal.
   SKF_Encrypt handles the data in one call after the same Init. */
ULONG SKF_API SKF_EncryptUpdate(HANDLE hKey, BYTE *pbData, ULONG ulDataLen, BYTE *pbEncryptedData,
                                ULONG *pulEncryptedLen);
ULONG SKF_API SKF_EncryptFinal(HANDLE hKey, BYTE *pbEncryptedData, ULONG *pulEncryptedDataLen);
ULONG SKF_API SKF_DecryptInit(HANDLE hKey, BLOCKCIPHERPARAM DecryptParam);
ULONG SKF_API SKF_Decrypt(HANDLE hKey, BYTE *pbEncryptedData, ULONG ulEncryptedLen, BYTE *pbData,
                          ULONG *pulDataLen);
/* Follows the same order as encryption, starting from SKF_DecryptInit and ending with
   SKF_DecryptFinal. */
ULONG SKF_API SKF_DecryptUpdate(HANDLE hKey, BYTE *pbEncryptedData, ULONG ulEncryptedLen,
                                BYTE *pbData, ULONG *pulDataLen);
ULONG SKF_API SKF_DecryptFinal(HANDLE hKey, BYTE *pbDecryptedData, ULONG *pulDecryptedDataLen);

/* ---- Digests ---- */
ULONG SKF_API SKF_DigestInit(DEVHANDLE hDev, ULONG ulAlgID, ECCPUBLICKEYBLOB *pPubKey,
                             unsigned char *pucID, ULONG ulIDLen, HANDLE *phHash);
ULONG SKF_API SKF_Digest(HANDLE hHash, BYTE *pbData, ULONG ulDataLen, BYTE *pbHashData,
                         ULONG *pulHashLen);
/* Adds to the digest begun by SKF_DigestInit; the split into pieces does not change the result.
   For a plain digest the Init call takes a null public key, a null ID and length 0. */
ULONG SKF_API SKF_DigestUpdate(HANDLE hHash, BYTE *pbData, ULONG ulDataLen);
/* Ends the digest but is not the end of the handle, which is still passed to SKF_CloseHandle. */
ULONG SKF_API SKF_DigestFinal(HANDLE hHash, BYTE *pHashData, ULONG *pulHashLen);

/* ---- MAC ---- */
ULONG SKF_API SKF_MacInit(HANDLE hKey, BLOCKCIPHERPARAM *pMacParam, HANDLE *phMac);
ULONG SKF_API SKF_Mac(HANDLE hMac, BYTE *pbData, ULONG ulDataLen, BYTE *pbMacData,
                      ULONG *pulMacLen);
/* Works on the handle from SKF_MacInit, not on the key handle that was given to it. */
ULONG SKF_API SKF_MacUpdate(HANDLE hMac, BYTE *pbData, ULONG ulDataLen);
ULONG SKF_API SKF_MacFinal(HANDLE hMac, BYTE *pbMacData, ULONG *pulMacDataLen);

/* ---- Handles ---- */
ULONG SKF_API SKF_CloseHandle(HANDLE hHandle);

/* ---- One-shot calls of this library ----
 * SKF_RSASignDataEx / SKF_SM2SignDataEx: connect to the key with serial szDevSN (or the first
 * key when null or empty), verify the user PIN, sign pbData with the signing key of the fixed
 * container and return a detached PKCS#7 signed-data message as zero-terminated Base64 text.
 * *pulSignLen: in, the capacity of pbSignatureBase64; out, the text length + 1. */
ULONG SKF_API SKF_RSASignDataEx(LPSTR szDevSN, LPSTR szPIN, BYTE *pbData, ULONG ulDataLen,
                                LPSTR pbSignatureBase64, ULONG *pulSignLen);
ULONG SKF_API SKF_SM2SignDataEx(LPSTR szDevSN, LPSTR szPIN, BYTE *pbData, ULONG ulDataLen,
                                LPSTR pbSignatureBase64, ULONG *pulSignLen);

/* ---- The library's own RSA call ----
 * SKF_KX_RSAPrivateRaw: the raw RSA private-key operation of the container's signing key pair
 * on one block, for callers that pad on the host (PSS, decryption). pbInput is exactly the
 * modulus length (big-endian) and numerically below the modulus: SAR_INDATALENERR for another
 * length, SAR_INDATAERR for a value not below it. The output is the modulus length; pbOutput
 * null asks for that length, a smaller *pulOutputLen gives SAR_BUFFER_TOO_SMALL with it. The
 * user PIN must be verified, as for SKF_RSASignData; a container without an RSA signing pair
 * gives SAR_KEYNOTFOUNTERR. */
ULONG SKF_API SKF_KX_RSAPrivateRaw(HCONTAINER hContainer, BYTE *pbInput, ULONG ulInputLen,
                                   BYTE *pbOutput, ULONG *pulOutputLen);

#ifdef __cplusplus
}
#endif

#endif /* KORVEX_SKF_H */
/* clang-format on */
