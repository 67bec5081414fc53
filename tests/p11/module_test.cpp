// libKorvexP11 as a PKCS#11 program uses it: loaded with dlopen and reached through its function
// list, against fresh virtual keys of both families. OpenSSL judges every signature and the
// certificate fields; the rules tested are the standard's (initialisation arguments, buffer rules
// of attributes and outputs, sessions and logins) and the module's own promises (slots follow
// the keys, an unplugged key's sessions end, a forked child starts afresh, eight threads sign
// side by side).
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <openssl/rsa.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "abi/apps_lab.h"
#include "sm2_oracle.h"

#include <p11-kit/pkcs11.h>
#include "korvex/p11.h"
#include "ossl_oracle.h"

namespace {

using korvex::test::AppKey;
using korvex::test::Bytes;
using korvex::test::VKeyLab;
using Clock = std::chrono::steady_clock;
using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Loads the module once per process: the lambda runs at the first call, and later calls return the
// same function table, which every test here shares. The library is never closed, so the pointer
// stays good. The state of the module is therefore reset by C_Initialize and C_Finalize around
// each test, not by loading it again.
CK_FUNCTION_LIST* Module() {
  static CK_FUNCTION_LIST* list = [] {
    // RTLD_NOW resolves the library's undefined symbols here, so a missing one fails the load
    // rather than some later call. RTLD_LOCAL keeps its symbols out of the lookups of libraries
    // loaded afterwards; C_GetFunctionList is the one name looked up by hand.
    void* lib = dlopen(KORVEX_P11_MODULE, RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(lib, nullptr) << dlerror();
    auto get = reinterpret_cast<CK_RV (*)(CK_FUNCTION_LIST**)>(dlsym(lib, "C_GetFunctionList"));
    CK_FUNCTION_LIST* l = nullptr;
    EXPECT_EQ(get(&l), CKR_OK);
    return l;
  }();
  return list;
}

// The text fields of CK_TOKEN_INFO are fixed in width, filled with blanks and not null-terminated,
// so the width has to come from the caller (sizeof the field). Only blanks at the end are dropped;
// a field of nothing but blanks becomes the empty string.
std::string Trim(const unsigned char* field, size_t n) {
  std::string s(reinterpret_cast<const char*>(field), n);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// The key must hold at least 16 bytes, since only its pointer is passed on. No padding is added,
// so whole blocks in give as many bytes out: the 64-byte field of the envelope test stays 64
// bytes.
Bytes Sm4Ecb(const Bytes& key, const Bytes& in) { return korvex::test::Sm4EcbEncrypt(key.data(), in); }

// OpenSSL's hash of the data, sized by the algorithm: 20 bytes for SHA-1, 32 for SM3. It serves as
// the expected value of the digest mechanisms and as the input of those that sign a hash made by
// the caller.
Bytes Digest(const EVP_MD* md, const Bytes& data) {
  Bytes out(EVP_MD_get_size(md));
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr);
  return out;
}

// Wraps the raw key so that it is freed with its owner. A null key is passed through as a null
// PKey, which is why callers assert on the result before they verify anything with it.
PKey RsaPublic(const Bytes& n, const Bytes& e) {
  return PKey(korvex::test::RsaPublicKey(n.data(), n.size(), e.data(), e.size()), EVP_PKEY_free);
}

// No padding is set, so OpenSSL applies its default for RSA keys, PKCS#1 v1.5. Both results are
// compared with 1 because EVP calls report a mismatch as 0 and other failures as possibly negative
// numbers, which would count as true in a plain test.
bool RsaVerify(EVP_PKEY* pub, const EVP_MD* md, const Bytes& msg, const Bytes& sig) {
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  bool ok = EVP_DigestVerifyInit(c, nullptr, md, nullptr, pub) == 1 &&
            EVP_DigestVerify(c, sig.data(), sig.size(), msg.data(), msg.size()) == 1;
  EVP_MD_CTX_free(c);
  return ok;
}

// What an RSA signature's block holds, recovered with the public key alone.
Bytes RsaRecover(EVP_PKEY* pub, const Bytes& sig) {
  // Verify-recover applies the public exponent, checks the type 1 block and strips it. As no
  // digest is set on the context, the content comes back as it was signed, with a DigestInfo still
  // in front of its hash. The 512 bytes are room for a 4096-bit key, and a refused signature gives
  // an empty result.
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(pub, nullptr);
  Bytes out(512);
  size_t n = out.size();
  EVP_PKEY_verify_recover_init(c);
  EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PADDING);
  if (EVP_PKEY_verify_recover(c, out.data(), &n, sig.data(), sig.size()) != 1) n = 0;
  EVP_PKEY_CTX_free(c);
  out.resize(n);
  return out;
}

// OpenSSL's SM2 verification of a message signed with SM3 and Z under the given ID.
bool Sm2VerifyMessage(EVP_PKEY* pub, const std::string& id, const Bytes& msg, const Bytes& rs) {
  // The module's signature is r and s as 32 raw bytes each, while OpenSSL verifies a DER
  // structure, so it is rebuilt first. The caller must pass at least 64 bytes. ECDSA_SIG_set0
  // takes over both numbers, so freeing the structure frees them too.
  ECDSA_SIG* s = ECDSA_SIG_new();
  ECDSA_SIG_set0(s, BN_bin2bn(rs.data(), 32, nullptr), BN_bin2bn(rs.data() + 32, 32, nullptr));
  unsigned char* der = nullptr;
  const int derLen = i2d_ECDSA_SIG(s, &der);
  ECDSA_SIG_free(s);
  EVP_MD_CTX* m = EVP_MD_CTX_new();
  // The ID has to be in place before the verification starts, because Z, which depends on it, is
  // hashed ahead of the message. A key context attached with EVP_MD_CTX_set_pkey_ctx still belongs
  // to the caller, so it is freed here on its own after the digest context.
  EVP_PKEY_CTX* p = EVP_PKEY_CTX_new(pub, nullptr);
  EVP_PKEY_CTX_set1_id(p, id.data(), id.size());
  EVP_MD_CTX_set_pkey_ctx(m, p);
  const bool ok = EVP_DigestVerifyInit(m, nullptr, EVP_sm3(), nullptr, pub) == 1 &&
                  EVP_DigestVerify(m, der, static_cast<size_t>(derLen), msg.data(), msg.size()) == 1;
  EVP_MD_CTX_free(m);
  EVP_PKEY_CTX_free(p);
  OPENSSL_free(der);
  return ok;
}

// A DER object identifier: tag 06, length 8 and eight bytes of content, ten in all. As
// CKA_EC_PARAMS it selects the curve when an SM2 pair is generated, and the tests expect both keys
// of the pair to give back the same bytes.
const Bytes kSm2Params = {0x06, 0x08, 0x2A, 0x81, 0x1C, 0xCF, 0x55, 0x01, 0x82, 0x2D};

// A loaded and initialised module, and helpers around its calls.
class P11 : public ::testing::Test {
 protected:
  // The shared function table, set by SetUp; the helpers below call through it, so none of them
  // can be used before SetUp has run.
  CK_FUNCTION_LIST* f = nullptr;

  // Virtual keys of the previous test are removed before the module is initialised, so a test
  // starts without slots and may count them exactly. A fatal failure here makes GoogleTest skip
  // the test's body.
  void SetUp() override {
    VKeyLab::Get().RemoveAll();
    f = Module();
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
  }
  // The result is ignored because a test may finalise the module itself. What matters is that the
  // module is down afterwards: the next SetUp expects CKR_OK from C_Initialize, not
  // CKR_CRYPTOKI_ALREADY_INITIALIZED.
  void TearDown() override { f->C_Finalize(nullptr); }

  // Asks for the count with a null buffer, then for the ids. With a count of 0 the second call is
  // left out: an empty vector may hand over a null pointer, which would be another count query.
  // The final resize follows the count the second call wrote.
  std::vector<CK_SLOT_ID> Slots(bool withToken = true) {
    CK_ULONG n = 0;
    EXPECT_EQ(f->C_GetSlotList(withToken, nullptr, &n), CKR_OK);
    std::vector<CK_SLOT_ID> ids(n);
    if (n > 0) {
      EXPECT_EQ(f->C_GetSlotList(withToken, ids.data(), &n), CKR_OK);
    }
    ids.resize(n);
    return ids;
  }
  // Looks through the slots that hold a token and compares the trimmed serial number.
  // CK_UNAVAILABLE_INFORMATION stands for "no such slot", so tests compare with it both to insist
  // on a token and to show that one has gone.
  CK_SLOT_ID SlotOf(const std::string& serial) {
    for (CK_SLOT_ID id : Slots()) {
      CK_TOKEN_INFO t{};
      if (f->C_GetTokenInfo(id, &t) == CKR_OK && Trim(t.serialNumber, sizeof t.serialNumber) == serial) return id;
    }
    return CK_UNAVAILABLE_INFORMATION;
  }
  // A fresh key of the family with its application: the token's slot.
  CK_SLOT_ID FreshToken(int family, AppKey& key) {
    // The key comes into being after SetUp has initialised the module, so the lookup also shows
    // that the module notices keys that arrive later. The serial is read from the AppKey after
    // Open, hence the order. The caller keeps the AppKey for its PINs and names.
    key.Open(family);
    key.Close();
    return SlotOf(key.serial);
  }
  // CKF_SERIAL_SESSION is demanded by the standard of every session; CKF_RW_SESSION is added
  // unless a read-only one is asked for. A failed call is recorded and leaves 0, which is not a
  // valid handle.
  CK_SESSION_HANDLE Open(CK_SLOT_ID slot, bool rw = true) {
    CK_SESSION_HANDLE s = 0;
    EXPECT_EQ(f->C_OpenSession(slot, CKF_SERIAL_SESSION | (rw ? CKF_RW_SESSION : 0), nullptr, nullptr, &s), CKR_OK);
    return s;
  }
  // Returns the code instead of checking it, since many tests expect a refusal. The PIN travels as
  // pointer and length without a terminator, and the const_cast is there because the Cryptoki
  // prototypes take non-const pointers to input.
  CK_RV Login(CK_SESSION_HANDLE s, CK_USER_TYPE who, const std::string& pin) {
    return f->C_Login(s, who, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pin.data())), pin.size());
  }
  // Asks for the length, then for the value. If the first call is refused the result is empty,
  // just as for an attribute of length 0, so a test that cares about the difference calls
  // C_GetAttributeValue itself.
  Bytes Attr(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type) {
    CK_ATTRIBUTE a{type, nullptr, 0};
    if (f->C_GetAttributeValue(s, o, &a, 1) != CKR_OK) return {};
    Bytes v(a.ulValueLen);
    a.pValue = v.data();
    EXPECT_EQ(f->C_GetAttributeValue(s, o, &a, 1), CKR_OK);
    return v;
  }
  // Searches by class alone and takes at most 16 handles, more than these tests create.
  // C_FindObjectsFinal must follow, as a session has one search at a time and the next
  // C_FindObjectsInit would otherwise be refused.
  std::vector<CK_OBJECT_HANDLE> Find(CK_SESSION_HANDLE s, CK_OBJECT_CLASS cls) {
    CK_ATTRIBUTE t{CKA_CLASS, &cls, sizeof cls};
    EXPECT_EQ(f->C_FindObjectsInit(s, &t, 1), CKR_OK);
    std::vector<CK_OBJECT_HANDLE> out(16);
    CK_ULONG n = 0;
    EXPECT_EQ(f->C_FindObjects(s, out.data(), out.size(), &n), CKR_OK);
    EXPECT_EQ(f->C_FindObjectsFinal(s), CKR_OK);
    out.resize(n);
    return out;
  }
  // The label goes on the private template only. ASSERT_EQ returns from this helper and not from
  // the test, so after a failure the caller goes on with handles the call did not set. That form
  // of assertion is also why the helper returns void and gives its handles by reference.
  void GenRsa(CK_SESSION_HANDLE s, CK_ULONG bits, const std::string& label, CK_OBJECT_HANDLE& pub,
              CK_OBJECT_HANDLE& priv) {
    CK_MECHANISM m{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE pubT[] = {{CKA_MODULUS_BITS, &bits, sizeof bits}, {CKA_TOKEN, &yes, 1}};
    CK_ATTRIBUTE privT[] = {{CKA_LABEL, const_cast<char*>(label.data()), label.size()}, {CKA_SIGN, &yes, 1}};
    ASSERT_EQ(f->C_GenerateKeyPair(s, &m, pubT, 2, privT, 2, &pub, &priv), CKR_OK);
  }
  // Like GenRsa, but the size is fixed by the curve, so the public template holds the curve's
  // identifier instead of a number of bits.
  void GenSm2(CK_SESSION_HANDLE s, const std::string& label, CK_OBJECT_HANDLE& pub, CK_OBJECT_HANDLE& priv) {
    CK_MECHANISM m{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
    CK_ATTRIBUTE pubT[] = {{CKA_EC_PARAMS, const_cast<uint8_t*>(kSm2Params.data()), kSm2Params.size()}};
    CK_ATTRIBUTE privT[] = {{CKA_LABEL, const_cast<char*>(label.data()), label.size()}};
    ASSERT_EQ(f->C_GenerateKeyPair(s, &m, pubT, 1, privT, 1, &pub, &priv), CKR_OK);
  }
  // The first C_Sign has a null buffer and only reports the length; it leaves the operation
  // active, and the second call with the same data produces the signature and ends it. The
  // mechanism is a copy, but its parameter is still the caller's memory and must live through the
  // call.
  Bytes Sign(CK_SESSION_HANDLE s, CK_MECHANISM m, CK_OBJECT_HANDLE key, const Bytes& data) {
    EXPECT_EQ(f->C_SignInit(s, &m, key), CKR_OK);
    CK_ULONG n = 0;
    EXPECT_EQ(f->C_Sign(s, const_cast<uint8_t*>(data.data()), data.size(), nullptr, &n), CKR_OK);
    Bytes sig(n);
    EXPECT_EQ(f->C_Sign(s, const_cast<uint8_t*>(data.data()), data.size(), sig.data(), &n), CKR_OK);
    sig.resize(n);
    return sig;
  }
  // The point's 67 bytes are two of header for the OCTET STRING, the 04 of an uncompressed point
  // and two coordinates of 32 bytes. So x lies at offsets 3 to 34 and y at 35 to 66. Any other
  // size gives a null key instead of reading past the end.
  PKey Sm2Pub(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE pub) {
    const Bytes point = Attr(s, pub, CKA_EC_POINT);  // OCTET STRING of 04 || x || y
    EXPECT_EQ(point.size(), 67u);
    if (point.size() != 67) return PKey(nullptr, EVP_PKEY_free);
    return PKey(korvex::test::Sm2PublicKey(Bytes(point.begin() + 3, point.begin() + 35),
                                           Bytes(point.begin() + 35, point.end())),
                EVP_PKEY_free);
  }
};

// The parameter is the key family handed to FreshToken; the instantiations at the end run these
// tests with 1 and 2. Tests whose family does not matter, or which need one in particular, use P11
// and name it themselves.
class P11Family : public P11, public ::testing::WithParamInterface<int> {};

// ---- The frame ----

TEST_F(P11, InitialisationArgumentsFollowTheRules) {
  // SetUp has already initialised the module, so it is taken down first to see what the calls
  // answer without C_Initialize.
  ASSERT_EQ(f->C_Finalize(nullptr), CKR_OK);
  CK_INFO info{};
  EXPECT_EQ(f->C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED);
  CK_ULONG n = 0;
  EXPECT_EQ(f->C_GetSlotList(CK_FALSE, nullptr, &n), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(f->C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);

  // Lambdas that capture nothing convert to the plain function pointers the structure wants. They
  // do nothing, as the test is about which combinations of fields are accepted and not about
  // locking.
  auto create = [](CK_VOID_PTR_PTR) -> CK_RV { return CKR_OK; };
  auto other = [](CK_VOID_PTR) -> CK_RV { return CKR_OK; };
  CK_C_INITIALIZE_ARGS a{};
  // The reserved field must be null; the structure's own address is simply a handy pointer that is
  // not.
  a.pReserved = &a;
  EXPECT_EQ(f->C_Initialize(&a), CKR_ARGUMENTS_BAD);
  a = CK_C_INITIALIZE_ARGS{};
  a.CreateMutex = create;  // some of the four, not all
  EXPECT_EQ(f->C_Initialize(&a), CKR_ARGUMENTS_BAD);
  a.DestroyMutex = other;
  a.LockMutex = other;
  a.UnlockMutex = other;
  EXPECT_EQ(f->C_Initialize(&a), CKR_CANT_LOCK);  // only the caller's locks: not enough here
  // With this flag the module may use the operating system's locks even though four functions are
  // given, so the arguments that were refused a moment ago are accepted now.
  a.flags = CKF_OS_LOCKING_OK;
  ASSERT_EQ(f->C_Initialize(&a), CKR_OK);
  EXPECT_EQ(f->C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED);
  // C_Finalize's argument is reserved too. The refusal must leave the module initialised, which
  // the successful C_GetInfo below relies on.
  EXPECT_EQ(f->C_Finalize(&a), CKR_ARGUMENTS_BAD);

  ASSERT_EQ(f->C_GetInfo(&info), CKR_OK);
  // The standard's version 2.40 is stated twice, in CK_INFO and at the head of the function list,
  // and a program may read either, so both are checked.
  EXPECT_EQ(info.cryptokiVersion.major, 2);
  EXPECT_EQ(info.cryptokiVersion.minor, 40);
  EXPECT_EQ(f->version.major, 2);
  EXPECT_EQ(f->version.minor, 40);
}

TEST_F(P11, SlotsFollowTheKeysAndTheirApplications) {
  // A key without an application is a slot without a token.
  VKeyLab::Get().CreateKey(1, korvex::test::NextSerial('E'));
  // The same key is counted both ways: 0 slots when a token is required, 1 when it is not.
  EXPECT_EQ(Slots(true).size(), 0u);
  const std::vector<CK_SLOT_ID> all = Slots(false);
  ASSERT_EQ(all.size(), 1u);
  CK_SLOT_INFO si{};
  ASSERT_EQ(f->C_GetSlotInfo(all[0], &si), CKR_OK);
  EXPECT_EQ(si.flags & CKF_TOKEN_PRESENT, 0u);
  EXPECT_NE(si.flags & CKF_REMOVABLE_DEVICE, 0u);
  CK_TOKEN_INFO ti{};
  EXPECT_EQ(f->C_GetTokenInfo(all[0], &ti), CKR_TOKEN_NOT_PRESENT);
  CK_SESSION_HANDLE s = 0;
  EXPECT_EQ(f->C_OpenSession(all[0], CKF_SERIAL_SESSION, nullptr, nullptr, &s), CKR_TOKEN_NOT_PRESENT);

  AppKey k1, k2;
  // Two more keys, this time with applications, one of each family. The key without an application
  // stays in place, so there are three slots from here until k2 is removed.
  const CK_SLOT_ID a = FreshToken(1, k1), b = FreshToken(2, k2);
  ASSERT_NE(a, CK_UNAVAILABLE_INFORMATION);
  ASSERT_NE(b, CK_UNAVAILABLE_INFORMATION);
  ASSERT_EQ(f->C_GetTokenInfo(b, &ti), CKR_OK);
  EXPECT_EQ(Trim(ti.label, sizeof ti.label), "APP0");
  EXPECT_EQ(Trim(ti.serialNumber, sizeof ti.serialNumber), k2.serial);
  EXPECT_NE(ti.flags & CKF_LOGIN_REQUIRED, 0u);
  EXPECT_NE(ti.flags & CKF_RNG, 0u);
  ASSERT_EQ(f->C_GetTokenInfo(a, &ti), CKR_OK);
  EXPECT_EQ(Trim(ti.label, sizeof ti.label), k1.appName);
  // Ids stay while the keys stay; a removed key's slot goes.
  EXPECT_EQ(SlotOf(k1.serial), a);
  // Deleting the virtual key's file is what removes the key here. The slot must then be gone for a
  // lookup by serial and for a call with the old id, while k1 keeps its number.
  std::filesystem::remove(VKeyLab::Get().Dir() + "/" + k2.serial + ".vkey");
  EXPECT_EQ(SlotOf(k2.serial), CK_UNAVAILABLE_INFORMATION);
  EXPECT_EQ(f->C_GetSlotInfo(b, &si), CKR_SLOT_ID_INVALID);
  EXPECT_EQ(SlotOf(k1.serial), a);

  // Two slots are left, the key without an application and k1. Room for one is therefore too
  // small, and the call must put the needed count, 2, into n although it fails, so that a caller
  // can allocate and try again.
  CK_SLOT_ID list[1];
  CK_ULONG n = 0;
  ASSERT_EQ(f->C_GetSlotList(CK_FALSE, nullptr, &n), CKR_OK);
  ASSERT_EQ(n, 2u);
  n = 1;
  EXPECT_EQ(f->C_GetSlotList(CK_FALSE, list, &n), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(n, 2u);
}

TEST_F(P11, MechanismListIsWhatTheModuleDoes) {
  AppKey key;
  const CK_SLOT_ID slot = FreshToken(2, key);
  CK_ULONG n = 0;
  ASSERT_EQ(f->C_GetMechanismList(slot, nullptr, &n), CKR_OK);
  std::vector<CK_MECHANISM_TYPE> list(n);
  ASSERT_EQ(f->C_GetMechanismList(slot, list.data(), &n), CKR_OK);
  // A mechanism and the operations it must offer, no more and no less. CKM_SHA256_RSA_PKCS_PSS,
  // for example, signs and verifies but must not be marked for encryption.
  struct Row {
    CK_MECHANISM_TYPE type;
    CK_FLAGS flag;
  };
  const CK_FLAGS sv = CKF_SIGN | CKF_VERIFY, cipher = CKF_ENCRYPT | CKF_DECRYPT;
  for (Row r : {Row{CKM_RSA_PKCS, sv | cipher},
                Row{CKM_RSA_X_509, sv | cipher},
                Row{CKM_RSA_PKCS_PSS, sv},
                Row{CKM_RSA_PKCS_OAEP, cipher},
                Row{CKM_SHA1_RSA_PKCS, sv},
                Row{CKM_SHA256_RSA_PKCS, sv},
                Row{CKM_SHA384_RSA_PKCS, sv},
                Row{CKM_SHA512_RSA_PKCS, sv},
                Row{CKM_SHA1_RSA_PKCS_PSS, sv},
                Row{CKM_SHA256_RSA_PKCS_PSS, sv},
                Row{CKM_SHA384_RSA_PKCS_PSS, sv},
                Row{CKM_SHA512_RSA_PKCS_PSS, sv},
                Row{CKM_RSA_PKCS_KEY_PAIR_GEN, CKF_GENERATE_KEY_PAIR},
                Row{CKM_EC_KEY_PAIR_GEN, CKF_GENERATE_KEY_PAIR},
                Row{CKM_KORVEX_SM2, sv},
                Row{CKM_KORVEX_SM2_SM3, sv},
                Row{CKM_KORVEX_SM2_DECRYPT, cipher},
                Row{CKM_SHA_1, CKF_DIGEST},
                Row{CKM_SHA256, CKF_DIGEST},
                Row{CKM_SHA384, CKF_DIGEST},
                Row{CKM_SHA512, CKF_DIGEST},
                Row{CKM_KORVEX_SM3, CKF_DIGEST}}) {
    EXPECT_NE(std::find(list.begin(), list.end(), r.type), list.end()) << std::hex << r.type;
    CK_MECHANISM_INFO mi{};
    ASSERT_EQ(f->C_GetMechanismInfo(slot, r.type, &mi), CKR_OK);
    // The mask keeps the operations this table speaks of. Other flags a module may set, such as
    // the one for hardware, do not disturb the comparison.
    EXPECT_EQ(mi.flags & (sv | cipher | CKF_DIGEST | CKF_GENERATE_KEY_PAIR), r.flag) << std::hex << r.type;
  }
  CK_MECHANISM_INFO mi{};
  // ECDSA must be missing although an EC pair can be generated: the curve accepted in this suite
  // is SM2's, which has mechanisms of its own.
  EXPECT_EQ(f->C_GetMechanismInfo(slot, CKM_ECDSA, &mi), CKR_MECHANISM_INVALID);
  ASSERT_EQ(f->C_GetMechanismInfo(slot, CKM_RSA_PKCS, &mi), CKR_OK);
  EXPECT_EQ(mi.ulMinKeySize, 1024u);
  EXPECT_EQ(mi.ulMaxKeySize, 2048u);
}

// ---- Logins and PINs ----

TEST_P(P11Family, LoginsPinsAndTheirRetryFlags) {
  // Walks one token through its login states. The order matters: the read-only session has to be
  // open for the administrator's refusal, the user must be logged in for the PIN change, and the
  // read-only session must be closed before the administrator can get in.
  AppKey key;
  const CK_SLOT_ID slot = FreshToken(GetParam(), key);
  ASSERT_NE(slot, CK_UNAVAILABLE_INFORMATION);
  const CK_SESSION_HANDLE ro = Open(slot, false), rw = Open(slot, true);
  CK_TOKEN_INFO ti{};
  EXPECT_EQ(Login(rw, CKU_USER, "wrong-pin-1"), CKR_PIN_INCORRECT);
  ASSERT_EQ(f->C_GetTokenInfo(slot, &ti), CKR_OK);
  // One wrong PIN sets the "count low" flag alone. The other two flags stay clear because more
  // than one try is left, so the key has to start with at least three.
  EXPECT_NE(ti.flags & CKF_USER_PIN_COUNT_LOW, 0u);
  EXPECT_EQ(ti.flags & (CKF_USER_PIN_LOCKED | CKF_USER_PIN_FINAL_TRY), 0u);
  EXPECT_EQ(Login(rw, CKU_USER, "12345"), CKR_PIN_INCORRECT);  // too short: no try spent
  EXPECT_EQ(f->C_Login(rw, CKU_USER, nullptr, 0), CKR_ARGUMENTS_BAD);
  // 7 is none of the standard's user types, and the right PIN beside it shows that the type is
  // what is refused.
  EXPECT_EQ(Login(rw, 7, key.userPin), CKR_USER_TYPE_INVALID);
  // The administrator cannot log in while a read-only session is open.
  EXPECT_EQ(Login(rw, CKU_SO, key.adminPin), CKR_SESSION_READ_ONLY_EXISTS);

  ASSERT_EQ(Login(rw, CKU_USER, key.userPin), CKR_OK);  // a right PIN resets the count
  ASSERT_EQ(f->C_GetTokenInfo(slot, &ti), CKR_OK);
  EXPECT_EQ(ti.flags & CKF_USER_PIN_COUNT_LOW, 0u);
  EXPECT_EQ(Login(ro, CKU_USER, key.userPin), CKR_USER_ALREADY_LOGGED_IN);  // the login is the token's
  CK_SESSION_INFO si{};
  ASSERT_EQ(f->C_GetSessionInfo(ro, &si), CKR_OK);
  EXPECT_EQ(si.state, CKS_RO_USER_FUNCTIONS);
  ASSERT_EQ(f->C_GetSessionInfo(rw, &si), CKR_OK);
  EXPECT_EQ(si.state, CKS_RW_USER_FUNCTIONS);
  // Logging in as the other user on a token in use has its own code, different from a second login
  // of the same user above.
  EXPECT_EQ(Login(rw, CKU_SO, key.adminPin), CKR_USER_ANOTHER_ALREADY_LOGGED_IN);

  // C_SetPIN changes the logged-in user's PIN; the new one logs in, the old one no longer.
  const std::string newPin = "New#Pin77";
  // The calls below take a non-const pointer with a length. The pointer is into the string itself,
  // so the string must outlive the call, which is why the new PINs are named variables.
  auto u = [](const std::string& s) { return reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(s.data())); };
  EXPECT_EQ(f->C_SetPIN(ro, u(key.userPin), key.userPin.size(), u(newPin), newPin.size()), CKR_SESSION_READ_ONLY);
  // The length 3 offers just the first three characters of the new PIN, which is too short. The
  // change that follows still gives the old PIN as the current one, so the refusal must not have
  // altered anything.
  EXPECT_EQ(f->C_SetPIN(rw, u(key.userPin), key.userPin.size(), u(newPin), 3), CKR_PIN_LEN_RANGE);
  ASSERT_EQ(f->C_SetPIN(rw, u(key.userPin), key.userPin.size(), u(newPin), newPin.size()), CKR_OK);
  ASSERT_EQ(f->C_Logout(rw), CKR_OK);
  EXPECT_EQ(f->C_Logout(rw), CKR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(Login(rw, CKU_USER, key.userPin), CKR_PIN_INCORRECT);
  ASSERT_EQ(Login(rw, CKU_USER, newPin), CKR_OK);
  ASSERT_EQ(f->C_Logout(rw), CKR_OK);

  // The administrator sets a new user PIN (the unblock).
  ASSERT_EQ(f->C_CloseSession(ro), CKR_OK);
  // The read-only session was closed just before because it would block this login. The rule holds
  // the other way round as well: while the administrator is logged in, the read-only session asked
  // for next must be refused.
  ASSERT_EQ(Login(rw, CKU_SO, key.adminPin), CKR_OK);
  CK_SESSION_HANDLE another = 0;
  EXPECT_EQ(f->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &another), CKR_SESSION_READ_WRITE_SO_EXISTS);
  ASSERT_EQ(f->C_GetSessionInfo(rw, &si), CKR_OK);
  EXPECT_EQ(si.state, CKS_RW_SO_FUNCTIONS);
  const std::string third = "Third#Pin3";
  ASSERT_EQ(f->C_InitPIN(rw, u(third), third.size()), CKR_OK);
  ASSERT_EQ(f->C_Logout(rw), CKR_OK);
  // C_InitPIN belongs to the administrator: the same call that worked a moment ago is refused once
  // that login has ended.
  EXPECT_EQ(f->C_InitPIN(rw, u(third), third.size()), CKR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(Login(rw, CKU_USER, third), CKR_OK);
  // Closing the last session logs the token out.
  ASSERT_EQ(f->C_CloseSession(rw), CKR_OK);
  const CK_SESSION_HANDLE again = Open(slot);
  ASSERT_EQ(f->C_GetSessionInfo(again, &si), CKR_OK);
  // A public state shows that the user's login did not outlive the token's last session. Had it
  // stayed, the new session would have started in the user state.
  EXPECT_EQ(si.state, CKS_RW_PUBLIC_SESSION);
}

TEST_F(P11, LockedUserPinIsSetAgainByTheAdministrator) {
  AppKey key;
  const CK_SLOT_ID slot = FreshToken(1, key);  // the user PIN has AppKey::kFamily1UserTries tries
  const CK_SESSION_HANDLE s = Open(slot);
  CK_TOKEN_INFO ti{};
  // Makes one wrong login fewer than there are tries. With 3 tries, left runs through 3 and 2, two
  // logins fail and one try remains, which is the state the final-try flag describes.
  for (ULONG left = AppKey::kFamily1UserTries; left > 1; --left)
    EXPECT_EQ(Login(s, CKU_USER, "wrong-pin-1"), CKR_PIN_INCORRECT);
  ASSERT_EQ(f->C_GetTokenInfo(slot, &ti), CKR_OK);
  EXPECT_NE(ti.flags & CKF_USER_PIN_FINAL_TRY, 0u);
  EXPECT_EQ(ti.flags & CKF_USER_PIN_LOCKED, 0u);
  // The last try is spent here. The test accepts any failure, as the answer may name the wrong PIN
  // or the lock it has just caused; the flags read next decide whether the PIN is locked.
  EXPECT_NE(Login(s, CKU_USER, "wrong-pin-1"), CKR_OK);
  ASSERT_EQ(f->C_GetTokenInfo(slot, &ti), CKR_OK);
  EXPECT_NE(ti.flags & CKF_USER_PIN_LOCKED, 0u);
  EXPECT_EQ(Login(s, CKU_USER, key.userPin), CKR_PIN_LOCKED);  // even the right one
  // ti is still the reading taken right after the lock, so this shows that the user's wrong PINs
  // did not count against the administrator, whose login is needed next.
  EXPECT_EQ(ti.flags & (CKF_SO_PIN_LOCKED | CKF_SO_PIN_COUNT_LOW), 0u);
  ASSERT_EQ(Login(s, CKU_SO, key.adminPin), CKR_OK);
  std::string fresh = "Fresh#Pin1";
  ASSERT_EQ(f->C_InitPIN(s, reinterpret_cast<CK_UTF8CHAR*>(fresh.data()), fresh.size()), CKR_OK);
  ASSERT_EQ(f->C_Logout(s), CKR_OK);
  ASSERT_EQ(f->C_GetTokenInfo(slot, &ti), CKR_OK);
  // Setting a new PIN must clear all three user flags, not just the lock; the login with the new
  // PIN then proves that the tries are back.
  EXPECT_EQ(ti.flags & (CKF_USER_PIN_LOCKED | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_COUNT_LOW), 0u);
  EXPECT_EQ(Login(s, CKU_USER, fresh), CKR_OK);
}

// ---- Objects ----

TEST_P(P11Family, AttributesFollowTheBufferRules) {
  AppKey key;
  const CK_SLOT_ID slot = FreshToken(GetParam(), key);
  const CK_SESSION_HANDLE s = Open(slot);
  ASSERT_EQ(Login(s, CKU_USER, key.userPin), CKR_OK);
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  // A 1024-bit modulus is 128 bytes long, which is the length expected from the query further
  // down.
  GenRsa(s, 1024, "Box", pub, priv);
  EXPECT_EQ(Find(s, CKO_PRIVATE_KEY), std::vector<CK_OBJECT_HANDLE>{priv});
  EXPECT_EQ(Find(s, CKO_PUBLIC_KEY), std::vector<CK_OBJECT_HANDLE>{pub});
  EXPECT_EQ(Attr(s, priv, CKA_ID), Attr(s, pub, CKA_ID));
  EXPECT_EQ(Attr(s, priv, CKA_LABEL), Bytes({'B', 'o', 'x'}));

  uint8_t small[4];
  uint8_t modulus[256];
  // Both variables start as the opposite of the expected answer. A call that stopped early and
  // wrote nothing would leave them as they are and fail the test.
  CK_BBOOL sensitive = CK_FALSE, extractable = CK_TRUE;
  // One call with seven entries, some good and some not. The standard has each entry handled even
  // when another fails, with its own ulValueLen telling how it went, so good entries after bad
  // ones must still be filled in.
  CK_ATTRIBUTE t[] = {
      {CKA_MODULUS, nullptr, 0},                        // a length query
      {CKA_PRIVATE_EXPONENT, modulus, sizeof modulus},  // never shown
      {CKA_LABEL, small, 2},                            // too small
      {CKA_SENSITIVE, &sensitive, 1},
      {CKA_EXTRACTABLE, &extractable, 1},
      {0x7FFFFFF0UL, small, sizeof small},      // no such attribute
      {CKA_MODULUS_BITS, small, sizeof small},  // a private key has none
  };
  const CK_RV rv = f->C_GetAttributeValue(s, priv, t, 7);
  // When several entries fail for different reasons the standard leaves open which of the codes is
  // returned, so any of the three that apply is accepted. The calls below then ask for one
  // attribute at a time and fix each code.
  EXPECT_TRUE(rv == CKR_ATTRIBUTE_SENSITIVE || rv == CKR_BUFFER_TOO_SMALL || rv == CKR_ATTRIBUTE_TYPE_INVALID) << rv;
  EXPECT_EQ(t[0].ulValueLen, 128u);
  EXPECT_EQ(t[1].ulValueLen, CK_UNAVAILABLE_INFORMATION);
  EXPECT_EQ(t[2].ulValueLen, CK_UNAVAILABLE_INFORMATION);
  EXPECT_EQ(t[3].ulValueLen, 1u);
  EXPECT_EQ(sensitive, CK_TRUE);
  EXPECT_EQ(extractable, CK_FALSE);
  EXPECT_EQ(t[5].ulValueLen, CK_UNAVAILABLE_INFORMATION);
  EXPECT_EQ(t[6].ulValueLen, CK_UNAVAILABLE_INFORMATION);
  CK_ATTRIBUTE one{CKA_PRIVATE_EXPONENT, nullptr, 0};
  EXPECT_EQ(f->C_GetAttributeValue(s, priv, &one, 1), CKR_ATTRIBUTE_SENSITIVE);
  // The whole structure is assigned anew before each call because the call overwrites ulValueLen,
  // and a failed one leaves CK_UNAVAILABLE_INFORMATION there.
  one = {CKA_LABEL, small, 2};
  EXPECT_EQ(f->C_GetAttributeValue(s, priv, &one, 1), CKR_BUFFER_TOO_SMALL);
  one = {0x7FFFFFF0UL, nullptr, 0};
  EXPECT_EQ(f->C_GetAttributeValue(s, priv, &one, 1), CKR_ATTRIBUTE_TYPE_INVALID);
  EXPECT_EQ(f->C_GetAttributeValue(s, 0xDEAD, &one, 1), CKR_OBJECT_HANDLE_INVALID);

  // The private key is invisible without the login; handles stay the same afterwards.
  ASSERT_EQ(f->C_Logout(s), CKR_OK);
  EXPECT_TRUE(Find(s, CKO_PRIVATE_KEY).empty());
  one = {CKA_LABEL, nullptr, 0};
  // The handle is the one that worked before the logout. It must be answered like a handle that
  // does not exist, so that it tells nothing about the hidden key.
  EXPECT_EQ(f->C_GetAttributeValue(s, priv, &one, 1), CKR_OBJECT_HANDLE_INVALID);
  EXPECT_EQ(Find(s, CKO_PUBLIC_KEY), std::vector<CK_OBJECT_HANDLE>{pub});
  ASSERT_EQ(Login(s, CKU_USER, key.userPin), CKR_OK);
  EXPECT_EQ(Find(s, CKO_PRIVATE_KEY), std::vector<CK_OBJECT_HANDLE>{priv});
}

TEST_P(P11Family, CertificateImportedShowsOpenSslsFields) {
  AppKey key;
  const CK_SLOT_ID slot = FreshToken(GetParam(), key);
  const CK_SESSION_HANDLE s = Open(slot);
  ASSERT_EQ(Login(s, CKU_USER, key.userPin), CKR_OK);
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  // The SM2 pair makes the container the certificate will go into. Its CKA_ID is what ties the two
  // together below.
  GenSm2(s, "Signer", pub, priv);

  // OpenSSL makes a certificate (of its own key: the module only stores it).
  EVP_PKEY* k = EVP_RSA_gen(1024);
  X509* x = X509_new();
  // X.509 counts its versions from zero, so 2 means version 3.
  X509_set_version(x, 2);
  // The number needs five bytes, more than a 32-bit integer holds, so a serial cut to that width
  // would show in the comparison.
  ASN1_INTEGER_set_int64(X509_get_serialNumber(x), 0x1234567890LL);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("Subject Person"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(X509_get_issuer_name(x), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("Issuing CA"), -1, -1, 0);
  X509_set_pubkey(x, k);
  X509_sign(x, k, EVP_sha256());
  // OpenSSL's i2d functions allocate the output themselves when the pointer they get is null. The
  // result is copied into Bytes, and the allocation is given back with OPENSSL_free. The function
  // is a parameter, so one lambda serves certificates, names and integers.
  auto der = [](auto* obj, auto fn) {
    unsigned char* p = nullptr;
    const int n = fn(obj, &p);
    Bytes b(p, p + n);
    OPENSSL_free(p);
    return b;
  };
  const Bytes cert = der(x, i2d_X509);
  // The names and the serial number are parts of the certificate, so they are encoded before
  // X509_free. The attributes are compared as DER, header included, not as text.
  const Bytes subject = der(X509_get_subject_name(x), i2d_X509_NAME);
  const Bytes issuer = der(X509_get_issuer_name(x), i2d_X509_NAME);
  const Bytes serial = der(X509_get_serialNumber(x), i2d_ASN1_INTEGER);
  X509_free(x);
  EVP_PKEY_free(k);

  CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
  CK_CERTIFICATE_TYPE type = CKC_X_509;
  // With the private key's id in the template the certificate is expected to join that key's
  // container instead of getting one of its own.
  const Bytes id = Attr(s, priv, CKA_ID);
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                      {CKA_CERTIFICATE_TYPE, &type, sizeof type},
                      {CKA_ID, const_cast<uint8_t*>(id.data()), id.size()},
                      {CKA_VALUE, const_cast<uint8_t*>(cert.data()), cert.size()}};
  CK_OBJECT_HANDLE h = 0;
  const CK_SESSION_HANDLE ro = Open(slot, false);
  EXPECT_EQ(f->C_CreateObject(ro, t, 4, &h), CKR_SESSION_READ_ONLY);
  // One byte short, so the outer DER length points past the end of the data. The import must be
  // refused, and the search after the good import must find exactly one certificate, so neither
  // refused attempt may leave anything behind.
  Bytes broken = cert;
  broken.pop_back();
  t[3].pValue = broken.data();
  t[3].ulValueLen = broken.size();
  EXPECT_EQ(f->C_CreateObject(s, t, 4, &h), CKR_ATTRIBUTE_VALUE_INVALID);
  t[3].pValue = const_cast<uint8_t*>(cert.data());
  t[3].ulValueLen = cert.size();
  ASSERT_EQ(f->C_CreateObject(s, t, 4, &h), CKR_OK);
  EXPECT_EQ(Find(s, CKO_CERTIFICATE), std::vector<CK_OBJECT_HANDLE>{h});
  EXPECT_EQ(Attr(s, h, CKA_VALUE), cert);
  EXPECT_EQ(Attr(s, h, CKA_SUBJECT), subject);
  EXPECT_EQ(Attr(s, h, CKA_ISSUER), issuer);
  EXPECT_EQ(Attr(s, h, CKA_SERIAL_NUMBER), serial);
  EXPECT_EQ(Attr(s, h, CKA_ID), id);
  // The public key takes its subject from the certificate beside it, although the certificate was
  // made for another key.
  EXPECT_EQ(Attr(s, pub, CKA_SUBJECT), subject);

  // Certificate beside a key stays; removing the key removes the container and all three.
  EXPECT_EQ(f->C_DestroyObject(s, h), CKR_ACTION_PROHIBITED);
  ASSERT_EQ(f->C_DestroyObject(s, priv), CKR_OK);
  EXPECT_TRUE(Find(s, CKO_CERTIFICATE).empty());
  EXPECT_TRUE(Find(s, CKO_PUBLIC_KEY).empty());
  // With no mechanism given, the null pointer is reported before the handle is looked at. The
  // second call passes a mechanism, so there the destroyed key's handle is what is refused.
  EXPECT_EQ(f->C_SignInit(s, nullptr, priv), CKR_ARGUMENTS_BAD);
  CK_MECHANISM m{CKM_KORVEX_SM2_SM3, nullptr, 0};
  EXPECT_EQ(f->C_SignInit(s, &m, priv), CKR_KEY_HANDLE_INVALID);
}

// ---- Mechanisms, judged by OpenSSL ----

TEST_P(P11Family, RsaSignaturesVerifyWithOpenSsl) {
  AppKey key;
  const CK_SLOT_ID slot = FreshToken(GetParam(), key);
  const CK_SESSION_HANDLE s = Open(slot);
  ASSERT_EQ(Login(s, CKU_USER, key.userPin), CKR_OK);
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  // A 2048-bit key gives signatures of 256 bytes; the buffer sizes in this test follow from that.
  GenRsa(s, 2048, "Rsa", pub, priv);
  PKey rsa = RsaPublic(Attr(s, pub, CKA_MODULUS), Attr(s, pub, CKA_PUBLIC_EXPONENT));
  ASSERT_NE(rsa, nullptr);
  EXPECT_EQ(Attr(s, priv, CKA_MODULUS), Attr(s, pub, CKA_MODULUS));
  const Bytes msg(1000, 'm');

  EXPECT_TRUE(RsaVerify(rsa.get(), EVP_sha256(), msg, Sign(s, {CKM_SHA256_RSA_PKCS, nullptr, 0}, priv, msg)));
  // In pieces, with a length query and a short buffer that leave the signature in progress.
  CK_MECHANISM sha1{CKM_SHA1_RSA_PKCS, nullptr, 0};
  // The second C_SignInit must be refused without harming the operation already started, which
  // goes on with its updates.
  ASSERT_EQ(f->C_SignInit(s, &sha1, priv), CKR_OK);
  EXPECT_EQ(f->C_SignInit(s, &sha1, priv), CKR_OPERATION_ACTIVE);
  ASSERT_EQ(f->C_SignUpdate(s, const_cast<uint8_t*>(msg.data()), 10), CKR_OK);
  ASSERT_EQ(f->C_SignUpdate(s, const_cast<uint8_t*>(msg.data()) + 10, msg.size() - 10), CKR_OK);
  CK_ULONG n = 0;
  ASSERT_EQ(f->C_SignFinal(s, nullptr, &n), CKR_OK);
  EXPECT_EQ(n, 256u);
  Bytes sig(n);
  // One byte too few. The call fails but writes the needed 256 into n, so the next call can use n
  // unchanged and finish the signature.
  n = 255;
  EXPECT_EQ(f->C_SignFinal(s, sig.data(), &n), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(n, 256u);
  ASSERT_EQ(f->C_SignFinal(s, sig.data(), &n), CKR_OK);
  EXPECT_TRUE(RsaVerify(rsa.get(), EVP_sha1(), msg, sig));
  EXPECT_EQ(f->C_SignFinal(s, sig.data(), &n), CKR_OPERATION_NOT_INITIALIZED);

  // CKM_RSA_PKCS signs what it is given (here a DigestInfo) in a type 1 block.
  Bytes info = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  const Bytes h = Digest(EVP_sha256(), msg);
  // The 19 bytes of prefix and the 32 of the hash make 51. That agrees with the encoding, whose
  // first two bytes announce a sequence of 49 more, and whose last two announce a string of 32.
  info.insert(info.end(), h.begin(), h.end());
  EXPECT_EQ(RsaRecover(rsa.get(), Sign(s, {CKM_RSA_PKCS, nullptr, 0}, priv, info)), info);
  // CKM_RSA_PKCS adds no DigestInfo itself, so a caller who supplies the right one gets a
  // signature that verifies like one made with CKM_SHA256_RSA_PKCS.
  EXPECT_TRUE(RsaVerify(rsa.get(), EVP_sha256(), msg, Sign(s, {CKM_RSA_PKCS, nullptr, 0}, priv, info)));
  // Too long for the block: refused, and the operation is over.
  CK_MECHANISM raw{CKM_RSA_PKCS, nullptr, 0};
  ASSERT_EQ(f->C_SignInit(s, &raw, priv), CKR_OK);
  // A PKCS#1 v1.5 block needs 11 bytes besides the data, so 256 leaves room for 245. These 246
  // bytes are the shortest input that must be refused.
  Bytes tooLong(256 - 10, 1);
  n = 256;
  EXPECT_EQ(f->C_Sign(s, tooLong.data(), tooLong.size(), sig.data(), &n), CKR_DATA_LEN_RANGE);
  EXPECT_EQ(f->C_Sign(s, info.data(), info.size(), sig.data(), &n), CKR_OPERATION_NOT_INITIALIZED);
  // An SM2 mechanism does not take an RSA key.
  CK_MECHANISM sm2{CKM_KORVEX_SM2_SM3, nullptr, 0};
  EXPECT_EQ(f->C_SignInit(s, &sm2, priv), CKR_KEY_TYPE_INCONSISTENT);
  // One container per application on these keys: a second key pair does not fit.
  CK_OBJECT_HANDLE pub2 = 0, priv2 = 0;
  CK_MECHANISM gen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  CK_ULONG bits = 1024;
  CK_ATTRIBUTE pubT[] = {{CKA_MODULUS_BITS, &bits, sizeof bits}};
  // The template points at bits, so changing the variable changes the request of the second call.
  // That one must be answered with the key size error although the container is still taken, which
  // means the size is judged before the room.
  EXPECT_EQ(f->C_GenerateKeyPair(s, &gen, pubT, 1, nullptr, 0, &pub2, &priv2), CKR_DEVICE_MEMORY);
  bits = 3072;
  EXPECT_EQ(f->C_GenerateKeyPair(s, &gen, pubT, 1, nullptr, 0, &pub2, &priv2), CKR_KEY_SIZE_RANGE);
}

// ---- RSA over the key's raw private operation: PSS, raw RSA, SHA-2, decryption ----

// The bare RSA operation with OpenSSL's public key.
Bytes RsaRawPublic(EVP_PKEY* pub, const Bytes& in) {
  // Without padding the input is taken as one big number: it must be as long as the modulus and
  // smaller than it, or OpenSSL refuses and the result is empty. Applied to a signature it shows
  // the signed block; applied to a block it makes a ciphertext.
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(pub, nullptr);
  Bytes out(in.size());
  size_t n = out.size();
  const bool ok = EVP_PKEY_encrypt_init(c) == 1 && EVP_PKEY_CTX_set_rsa_padding(c, RSA_NO_PADDING) == 1 &&
                  EVP_PKEY_encrypt(c, out.data(), &n, in.data(), in.size()) == 1;
  EVP_PKEY_CTX_free(c);
  if (!ok) out.clear();
  return out;
}

// OpenSSL's encryption under a padding (and OAEP's hash and label).
Bytes RsaEncryptWith(EVP_PKEY* pub, int padding, const Bytes& msg, const EVP_MD* md = nullptr,
                     const std::string& label = "") {
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(pub, nullptr);
  Bytes out(512);
  size_t n = out.size();
  bool ok = EVP_PKEY_encrypt_init(c) == 1 && EVP_PKEY_CTX_set_rsa_padding(c, padding) == 1;
  // The same hash is used for the label and for MGF1. With no hash given OpenSSL keeps its default
  // for OAEP, SHA-1, and the SHA-1 decryption test relies on that.
  if (ok && md != nullptr) ok = EVP_PKEY_CTX_set_rsa_oaep_md(c, md) == 1 && EVP_PKEY_CTX_set_rsa_mgf1_md(c, md) == 1;
  if (ok && !label.empty()) {
    // The set0 call takes ownership of the label and frees it with the context, so it must get a
    // copy from OpenSSL's allocator and not the string's own memory.
    char* l = static_cast<char*>(OPENSSL_memdup(label.data(), label.size()));
    ok = EVP_PKEY_CTX_set0_rsa_oaep_label(c, l, static_cast<int>(label.size())) == 1;
  }
  ok = ok && EVP_PKEY_encrypt(c, out.data(), &n, msg.data(), msg.size()) == 1;
  EVP_PKEY_CTX_free(c);
  // A failure at any step gives an empty result, so the caller sees a wrong length instead of a
  // ciphertext of leftover bytes.
  out.resize(ok ? n : 0);
  return out;
}

// The key context comes from EVP_DigestVerifyInit and belongs to the digest context, so it is not
// freed here. The salt length is exact: a signature with a longer or shorter salt is refused,
// which lets the tests check what length the module used. MGF1 uses the signature's hash.
bool PssVerifyWithOpenSsl(EVP_PKEY* pub, const EVP_MD* md, int salt, const Bytes& msg, const Bytes& sig) {
  EVP_MD_CTX* m = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pc = nullptr;
  bool ok = EVP_DigestVerifyInit(m, &pc, md, nullptr, pub) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(pc, RSA_PKCS1_PSS_PADDING) == 1 &&
            EVP_PKEY_CTX_set_rsa_pss_saltlen(pc, salt) == 1 &&
            EVP_DigestVerify(m, sig.data(), sig.size(), msg.data(), msg.size()) == 1;
  EVP_MD_CTX_free(m);
  return ok;
}

// Gives each RSA test a logged-in read/write session, a fresh pair in the module and the same
// public key in OpenSSL's form.
class P11Rsa : public P11Family {
 protected:
  void SetUp() override {
    P11Family::SetUp();
    slot = FreshToken(GetParam(), key);
    s = Open(slot);
    ASSERT_EQ(Login(s, CKU_USER, key.userPin), CKR_OK);
    // A 1024-bit key on family 1, a 2048-bit one on family 2.
    k = GetParam() == 1 ? 128 : 256;
    // k counts bytes and the module wants bits: 128 gives 1024, and 256 gives 2048.
    GenRsa(s, k * 8, "RsaOps", pub, priv);
    rsa = RsaPublic(Attr(s, pub, CKA_MODULUS), Attr(s, pub, CKA_PUBLIC_EXPONENT));
    ASSERT_NE(rsa, nullptr);
  }
  // Returns the code of C_VerifyInit if that is refused, otherwise C_Verify's, so a test compares
  // one value whether the mechanism or the signature is at fault.
  CK_RV VerifyOnce(CK_MECHANISM m, const Bytes& data, const Bytes& sig) {
    CK_RV rv = f->C_VerifyInit(s, &m, pub);
    if (rv != CKR_OK) return rv;
    return f->C_Verify(s, const_cast<uint8_t*>(data.data()), data.size(), const_cast<uint8_t*>(sig.data()), sig.size());
  }
  // C_Decrypt in one call with a buffer of `room` bytes; the plaintext, or empty with *rv.
  Bytes Decrypt(CK_MECHANISM m, const Bytes& ct, CK_RV* rv, CK_ULONG room = 512) {
    *rv = f->C_DecryptInit(s, &m, priv);
    // A refused start leaves no operation behind, so there is nothing to end before returning.
    if (*rv != CKR_OK) return {};
    Bytes out(room);
    CK_ULONG n = room;
    *rv = f->C_Decrypt(s, const_cast<uint8_t*>(ct.data()), ct.size(), out.data(), &n);
    // After a failure n is not the length of a plaintext, so the output is dropped. The default
    // room of 512 bytes is more than both key sizes need, which keeps CKR_BUFFER_TOO_SMALL out of
    // tests that are not about it.
    out.resize(*rv == CKR_OK ? n : 0);
    return out;
  }
  AppKey key;
  CK_SLOT_ID slot = 0;
  CK_SESSION_HANDLE s = 0;
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  // Length of the modulus in bytes, and so of a signature, a ciphertext and a padded block.
  size_t k = 0;
  PKey rsa{nullptr, EVP_PKEY_free};
};

TEST_P(P11Rsa, PssAndSha2SignaturesVerifyWithOpenSslAndTheModule) {
  const Bytes msg(777, 'p');
  // One hash seen from three sides: the mechanism that hashes and signs, the hash and mask
  // function named in the parameters, and OpenSSL's algorithm used as the judge.
  struct Row {
    CK_MECHANISM_TYPE mech, hash;
    CK_RSA_PKCS_MGF_TYPE mgf;
    const EVP_MD* md;
  };
  for (Row r : {Row{CKM_SHA1_RSA_PKCS_PSS, CKM_SHA_1, CKG_MGF1_SHA1, EVP_sha1()},
                Row{CKM_SHA256_RSA_PKCS_PSS, CKM_SHA256, CKG_MGF1_SHA256, EVP_sha256()},
                Row{CKM_SHA384_RSA_PKCS_PSS, CKM_SHA384, CKG_MGF1_SHA384, EVP_sha384()},
                Row{CKM_SHA512_RSA_PKCS_PSS, CKM_SHA512, CKG_MGF1_SHA512, EVP_sha512()}}) {
    // A salt of the hash's length, or what a 1024-bit key has room for beside SHA-512.
    const int hLen = EVP_MD_get_size(r.md), salt = std::min<int>(hLen, static_cast<int>(k) - hLen - 2);
    // A PSS block must hold the hash, the salt and two more bytes. For SHA-512 on a 128-byte key
    // that leaves 128 - 64 - 2 = 62 bytes of salt instead of 64; on a 256-byte key the salt has
    // the full 64.
    CK_RSA_PKCS_PSS_PARAMS params{r.hash, r.mgf, static_cast<CK_ULONG>(salt)};
    // With the caller's parameters, and without: the mechanism's hash and that salt.
    for (CK_MECHANISM m : {CK_MECHANISM{r.mech, &params, sizeof params}, CK_MECHANISM{r.mech, nullptr, 0}}) {
      const Bytes sig = Sign(s, m, priv, msg);
      ASSERT_EQ(sig.size(), k);
      EXPECT_TRUE(PssVerifyWithOpenSsl(rsa.get(), r.md, salt, msg, sig)) << std::hex << r.mech;
      EXPECT_EQ(VerifyOnce(m, msg, sig), CKR_OK) << std::hex << r.mech;
      // A single bit changed in the middle keeps the length right, so the module must find the
      // signature invalid rather than wrongly sized.
      Bytes bad = sig;
      bad[k / 2] ^= 1;
      EXPECT_EQ(VerifyOnce(m, msg, bad), CKR_SIGNATURE_INVALID);
    }
    // The bare mechanism on a hash the caller made, with a salt of its own choice.
    CK_RSA_PKCS_PSS_PARAMS noSalt{r.hash, r.mgf, 0};
    CK_MECHANISM bare{CKM_RSA_PKCS_PSS, &noSalt, sizeof noSalt};
    const Bytes sig = Sign(s, bare, priv, Digest(r.md, msg));
    EXPECT_TRUE(PssVerifyWithOpenSsl(rsa.get(), r.md, 0, msg, sig));
    // The same signature must fail when OpenSSL is told to expect the other salt length. Without
    // this, a module that ignored the caller's 0 and used its own choice could go unnoticed.
    EXPECT_FALSE(PssVerifyWithOpenSsl(rsa.get(), r.md, salt, msg, sig));
    EXPECT_EQ(VerifyOnce(bare, Digest(r.md, msg), sig), CKR_OK);
  }
  // SHA-384 and SHA-512 in PKCS#1 v1.5.
  for (auto [mech, md] : {std::pair{CKM_SHA384_RSA_PKCS, EVP_sha384()}, std::pair{CKM_SHA512_RSA_PKCS, EVP_sha512()}}) {
    const Bytes sig = Sign(s, {mech, nullptr, 0}, priv, msg);
    EXPECT_TRUE(RsaVerify(rsa.get(), md, msg, sig)) << std::hex << mech;
    EXPECT_EQ(VerifyOnce({mech, nullptr, 0}, msg, sig), CKR_OK);
    // The message without its last byte: the signature is untouched and well formed, so only the
    // hash comparison can refuse it.
    EXPECT_EQ(VerifyOnce({mech, nullptr, 0}, Bytes(msg.begin(), msg.end() - 1), sig), CKR_SIGNATURE_INVALID);
  }
  // In pieces: PSS through C_SignUpdate, and C_VerifyUpdate back.
  CK_MECHANISM pss{CKM_SHA256_RSA_PKCS_PSS, nullptr, 0};
  ASSERT_EQ(f->C_SignInit(s, &pss, priv), CKR_OK);
  ASSERT_EQ(f->C_SignUpdate(s, const_cast<uint8_t*>(msg.data()), 100), CKR_OK);
  ASSERT_EQ(f->C_SignUpdate(s, const_cast<uint8_t*>(msg.data()) + 100, msg.size() - 100), CKR_OK);
  Bytes sig(k);
  // One byte short, as in the PKCS#1 test: the refused call writes k into n and keeps the
  // operation, and the next call finishes with that same n.
  CK_ULONG n = k - 1;
  EXPECT_EQ(f->C_SignFinal(s, sig.data(), &n), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(n, k);
  ASSERT_EQ(f->C_SignFinal(s, sig.data(), &n), CKR_OK);
  // No parameters were given, so the salt is expected to have the hash's length, 32 bytes for
  // SHA-256.
  EXPECT_TRUE(PssVerifyWithOpenSsl(rsa.get(), EVP_sha256(), 32, msg, sig));
  // The message is cut at 500 here and at 100 when it was signed. The result must not depend on
  // where the pieces end.
  ASSERT_EQ(f->C_VerifyInit(s, &pss, pub), CKR_OK);
  ASSERT_EQ(f->C_VerifyUpdate(s, const_cast<uint8_t*>(msg.data()), 500), CKR_OK);
  ASSERT_EQ(f->C_VerifyUpdate(s, const_cast<uint8_t*>(msg.data()) + 500, msg.size() - 500), CKR_OK);
  EXPECT_EQ(f->C_VerifyFinal(s, sig.data(), sig.size()), CKR_OK);
  EXPECT_EQ(f->C_VerifyFinal(s, sig.data(), sig.size()), CKR_OPERATION_NOT_INITIALIZED);
  // The older mechanisms verify too; a signature of the wrong length is named as such.
  const Bytes v15 = Sign(s, {CKM_SHA256_RSA_PKCS, nullptr, 0}, priv, msg);
  EXPECT_EQ(VerifyOnce({CKM_SHA256_RSA_PKCS, nullptr, 0}, msg, v15), CKR_OK);
  // The same key and padding, but the other hash: the DigestInfo in the block names SHA-256, so a
  // check for SHA-1 must fail.
  EXPECT_EQ(VerifyOnce({CKM_SHA1_RSA_PKCS, nullptr, 0}, msg, v15), CKR_SIGNATURE_INVALID);
  EXPECT_EQ(VerifyOnce({CKM_SHA256_RSA_PKCS, nullptr, 0}, msg, Bytes(v15.begin(), v15.end() - 1)),
            CKR_SIGNATURE_LEN_RANGE);

  // Parameters the mechanisms refuse.
  CK_RSA_PKCS_PSS_PARAMS wrongHash{CKM_SHA_1, CKG_MGF1_SHA1, 20}, longSalt{CKM_SHA256, CKG_MGF1_SHA256, k},
      badMgf{CKM_SHA256, 0x77, 32};
  // In order: the bare mechanism without the parameters it depends on; SHA-1 parameters for a
  // SHA-256 mechanism; a salt as long as the whole block; a mask function that does not exist; and
  // a parameter length that is not the structure's.
  for (CK_MECHANISM m :
       {CK_MECHANISM{CKM_RSA_PKCS_PSS, nullptr, 0}, CK_MECHANISM{CKM_SHA256_RSA_PKCS_PSS, &wrongHash, sizeof wrongHash},
        CK_MECHANISM{CKM_SHA256_RSA_PKCS_PSS, &longSalt, sizeof longSalt},
        CK_MECHANISM{CKM_SHA256_RSA_PKCS_PSS, &badMgf, sizeof badMgf},
        CK_MECHANISM{CKM_SHA256_RSA_PKCS_PSS, &wrongHash, 3}}) {
    // Signing and verifying must judge the parameters alike. As a refused start leaves no
    // operation active, the same session can be used for the next round.
    EXPECT_EQ(f->C_SignInit(s, &m, priv), CKR_MECHANISM_PARAM_INVALID);
    EXPECT_EQ(f->C_VerifyInit(s, &m, pub), CKR_MECHANISM_PARAM_INVALID);
  }
  // The bare mechanism signs a hash of its parameter's length only.
  CK_RSA_PKCS_PSS_PARAMS p256{CKM_SHA256, CKG_MGF1_SHA256, 32};
  CK_MECHANISM bare{CKM_RSA_PKCS_PSS, &p256, sizeof p256};
  ASSERT_EQ(f->C_SignInit(s, &bare, priv), CKR_OK);
  Bytes h20(20, 1);
  n = k;
  // The parameters name SHA-256, so 32 bytes are expected, and these 20 must be refused even
  // though they would fit into the block.
  EXPECT_EQ(f->C_Sign(s, h20.data(), h20.size(), sig.data(), &n), CKR_DATA_LEN_RANGE);
  // Verification takes the public key; the private one is no verification key.
  EXPECT_EQ(f->C_VerifyInit(s, &bare, priv), CKR_KEY_HANDLE_INVALID);
}

TEST_P(P11Rsa, RawRsaIsTheBareOperation) {
  // A block below the modulus: OpenSSL's public operation on the signature gives it back, and
  // the raw encryption is OpenSSL's exactly.
  const Bytes modulus = Attr(s, pub, CKA_MODULUS);
  Bytes block(k);
  RAND_bytes(block.data(), static_cast<int>(k));
  // A modulus of full length has its top bit set, so its first byte is at least 0x80 and taking 1
  // away cannot wrap. With a smaller first byte the block is below the modulus whatever random
  // bytes follow.
  block[0] = static_cast<uint8_t>(modulus[0] - 1);
  const Bytes sig = Sign(s, {CKM_RSA_X_509, nullptr, 0}, priv, block);
  EXPECT_EQ(RsaRawPublic(rsa.get(), sig), block);
  EXPECT_EQ(VerifyOnce({CKM_RSA_X_509, nullptr, 0}, block, sig), CKR_OK);
  // Shorter data is a number too: zeros to its left.
  const Bytes small = {1, 2, 3};
  // k - 3 zeros and the three bytes make a full block, the same number as the short input.
  Bytes padded(k - 3, 0);
  padded.insert(padded.end(), small.begin(), small.end());
  EXPECT_EQ(RsaRawPublic(rsa.get(), Sign(s, {CKM_RSA_X_509, nullptr, 0}, priv, small)), padded);
  CK_MECHANISM raw{CKM_RSA_X_509, nullptr, 0};
  ASSERT_EQ(f->C_EncryptInit(s, &raw, pub), CKR_OK);
  Bytes ct(k);
  CK_ULONG n = k;
  ASSERT_EQ(f->C_Encrypt(s, block.data(), block.size(), ct.data(), &n), CKR_OK);
  // Raw RSA has no random part, so the two ciphertexts can be compared byte for byte. With the
  // padded encryptions that would not work, and they are checked by decrypting instead.
  EXPECT_EQ(ct, RsaRawPublic(rsa.get(), block));
  CK_RV rv = CKR_OK;
  EXPECT_EQ(Decrypt(raw, ct, &rv), block);
  EXPECT_EQ(rv, CKR_OK);
  // The modulus itself is no number below it; a block longer than the key is no block.
  ASSERT_EQ(f->C_SignInit(s, &raw, priv), CKR_OK);
  Bytes out(k);
  n = k;
  // The modulus has the right length but is one too large to be a valid number, so the error names
  // the data. The block of k + 1 zeros below would be a small number, yet it is refused for its
  // length.
  EXPECT_EQ(f->C_Sign(s, const_cast<uint8_t*>(modulus.data()), k, out.data(), &n), CKR_DATA_INVALID);
  ASSERT_EQ(f->C_SignInit(s, &raw, priv), CKR_OK);
  Bytes longer(k + 1, 0);
  n = k;
  EXPECT_EQ(f->C_Sign(s, longer.data(), longer.size(), out.data(), &n), CKR_DATA_LEN_RANGE);
}

TEST_P(P11Rsa, DecryptsOpenSslCiphertexts) {
  EXPECT_EQ(Attr(s, priv, CKA_DECRYPT), Bytes{CK_TRUE});
  EXPECT_EQ(Attr(s, pub, CKA_ENCRYPT), Bytes{CK_TRUE});
  const Bytes allowed = Attr(s, priv, CKA_ALLOWED_MECHANISMS);
  std::vector<CK_MECHANISM_TYPE> mechs(allowed.size() / sizeof(CK_MECHANISM_TYPE));
  // The attribute is an array of mechanism numbers delivered as bytes. It is copied into a vector
  // of the proper type, which avoids reading the byte buffer through a pointer of another type.
  std::memcpy(mechs.data(), allowed.data(), mechs.size() * sizeof(CK_MECHANISM_TYPE));
  for (CK_MECHANISM_TYPE m : {CKM_RSA_PKCS, CKM_RSA_PKCS_OAEP, CKM_RSA_X_509, CKM_SHA256_RSA_PKCS_PSS})
    EXPECT_NE(std::find(mechs.begin(), mechs.end(), m), mechs.end()) << std::hex << m;

  const Bytes msg = {'a', ' ', 's', 'e', 's', 's', 'i', 'o', 'n', ' ', 'k', 'e', 'y'};
  // PKCS#1 v1.5: the answer's room is the longest message; a smaller buffer keeps the operation.
  CK_MECHANISM pkcs{CKM_RSA_PKCS, nullptr, 0};
  const Bytes ct = RsaEncryptWith(rsa.get(), RSA_PKCS1_PADDING, msg);
  ASSERT_EQ(ct.size(), k);
  ASSERT_EQ(f->C_DecryptInit(s, &pkcs, priv), CKR_OK);
  CK_ULONG n = 0;
  ASSERT_EQ(f->C_Decrypt(s, const_cast<uint8_t*>(ct.data()), k, nullptr, &n), CKR_OK);
  // The query is answered with the longest message the block can hold, 117 bytes for a 128-byte
  // key, not with the 13 this message has. The true length therefore is not given away before the
  // plaintext is.
  EXPECT_EQ(n, k - 11);
  Bytes out(k);
  // These 13 bytes would be enough for the message, but the call must still be refused and name k
  // - 11: the room is measured against the longest message, so the answer does not depend on the
  // padding's content.
  n = msg.size();
  EXPECT_EQ(f->C_Decrypt(s, const_cast<uint8_t*>(ct.data()), k, out.data(), &n), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(n, k - 11);
  n = out.size();
  ASSERT_EQ(f->C_Decrypt(s, const_cast<uint8_t*>(ct.data()), k, out.data(), &n), CKR_OK);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + n), msg);
  // OAEP with SHA-1 and no label, and with SHA-256 and a label; the wrong label fails.
  CK_RSA_PKCS_OAEP_PARAMS sha1{CKM_SHA_1, CKG_MGF1_SHA1, CKZ_DATA_SPECIFIED, nullptr, 0};
  CK_RV rv = CKR_OK;
  // The ciphertext is made without a hash argument, so OpenSSL uses its OAEP default, which
  // matches the SHA-1 parameters with an empty label.
  EXPECT_EQ(
      Decrypt({CKM_RSA_PKCS_OAEP, &sha1, sizeof sha1}, RsaEncryptWith(rsa.get(), RSA_PKCS1_OAEP_PADDING, msg), &rv),
      msg);
  EXPECT_EQ(rv, CKR_OK);
  std::string label = "label of the message";
  // The structure points at the label's characters, so the string must live as long as the
  // mechanism is used; it is used again in the loop near the end of this test.
  CK_RSA_PKCS_OAEP_PARAMS sha256{CKM_SHA256, CKG_MGF1_SHA256, CKZ_DATA_SPECIFIED, label.data(), label.size()};
  const Bytes ct256 = RsaEncryptWith(rsa.get(), RSA_PKCS1_OAEP_PADDING, msg, EVP_sha256(), label);
  EXPECT_EQ(Decrypt({CKM_RSA_PKCS_OAEP, &sha256, sizeof sha256}, ct256, &rv), msg);
  EXPECT_EQ(rv, CKR_OK);
  std::string other = "another label";
  CK_RSA_PKCS_OAEP_PARAMS wrong{CKM_SHA256, CKG_MGF1_SHA256, CKZ_DATA_SPECIFIED, other.data(), other.size()};
  EXPECT_TRUE(Decrypt({CKM_RSA_PKCS_OAEP, &wrong, sizeof wrong}, ct256, &rv).empty());
  // A wrong label gets the same code as a damaged ciphertext, not one that says which check
  // failed.
  EXPECT_EQ(rv, CKR_ENCRYPTED_DATA_INVALID);
  // In pieces, as pkcs11-tool decrypts.
  ASSERT_EQ(f->C_DecryptInit(s, &pkcs, priv), CKR_OK);
  CK_ULONG part = 0;
  ASSERT_EQ(f->C_DecryptUpdate(s, const_cast<uint8_t*>(ct.data()), 10, out.data(), &part), CKR_OK);
  // The updates return no plaintext, since an RSA block can only be decrypted whole. The output
  // comes with C_DecryptFinal, when all k bytes have been collected.
  EXPECT_EQ(part, 0u);
  ASSERT_EQ(f->C_DecryptUpdate(s, const_cast<uint8_t*>(ct.data()) + 10, k - 10, out.data(), &part), CKR_OK);
  n = out.size();
  ASSERT_EQ(f->C_DecryptFinal(s, out.data(), &n), CKR_OK);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + n), msg);
  // Ciphertexts of the wrong length, or not below the modulus.
  EXPECT_TRUE(Decrypt(pkcs, Bytes(ct.begin(), ct.end() - 1), &rv).empty());
  EXPECT_EQ(rv, CKR_ENCRYPTED_DATA_LEN_RANGE);
  // A block of FF bytes has the right length but is the largest number of that length, so it is
  // not below any modulus of k bytes and is refused for its value.
  EXPECT_TRUE(Decrypt(pkcs, Bytes(k, 0xFF), &rv).empty());
  EXPECT_EQ(rv, CKR_ENCRYPTED_DATA_INVALID);
  // The module's own encryption comes back through the key.
  for (CK_MECHANISM m : {pkcs, CK_MECHANISM{CKM_RSA_PKCS_OAEP, &sha256, sizeof sha256}}) {
    ASSERT_EQ(f->C_EncryptInit(s, &m, pub), CKR_OK);
    Bytes c(k);
    n = k;
    ASSERT_EQ(f->C_Encrypt(s, const_cast<uint8_t*>(msg.data()), msg.size(), c.data(), &n), CKR_OK);
    EXPECT_EQ(Decrypt(m, c, &rv), msg) << std::hex << m.mechanism;
  }
  ASSERT_EQ(f->C_EncryptInit(s, &pkcs, pub), CKR_OK);
  // One byte more than the k - 11 that fit.
  Bytes tooLong(k - 10, 1), c(k);
  n = k;
  EXPECT_EQ(f->C_Encrypt(s, tooLong.data(), tooLong.size(), c.data(), &n), CKR_DATA_LEN_RANGE);
  CK_MECHANISM sm2{CKM_KORVEX_SM2_DECRYPT, nullptr, 0};
  EXPECT_EQ(f->C_DecryptInit(s, &sm2, priv), CKR_KEY_TYPE_INCONSISTENT);
}

// A bad padding is CKR_ENCRYPTED_DATA_INVALID whatever is wrong with it: the decrypted blocks
// are made with OpenSSL's bare public operation, so each reaches the key well formed as a number.
TEST_P(P11Rsa, MalformedPkcs1PaddingsAreAllTheSameError) {
  // Builds the layout 00 02, ps bytes of padding, 00, message. The padding bytes lie between 1 and
  // 255 and the message bytes between 0x40 and 0x7F, so no zero appears by accident. With k = 128
  // and ps = 8 the separator is at offset 10 and 117 bytes of message follow.
  auto type2 = [&](size_t ps, uint8_t first = 0x00, uint8_t type = 0x02) {
    Bytes b(k);
    b[0] = first;
    b[1] = type;
    for (size_t i = 2; i < 2 + ps && i < k; ++i) b[i] = static_cast<uint8_t>(1 + (i * 37) % 255);
    // With ps = k - 2 the padding runs to the end and no separator is written, which is the "no
    // zero separator" case. With ps = k - 3 the separator is the last byte, and the message is
    // empty.
    if (2 + ps < k) b[2 + ps] = 0x00;
    for (size_t i = 3 + ps; i < k; ++i) b[i] = static_cast<uint8_t>(0x40 + i % 64);
    return b;
  };
  Bytes zeroInPadding = type2(60);
  // Offsets 2 to 7 are padding, so the zero at 8 ends it after six bytes where eight are needed.
  // The original separator further on must not rescue the block.
  zeroInPadding[8] = 0x00;
  struct Case {
    const char* what;
    Bytes block;
    CK_RV rv;
    size_t len;
  };
  // The two good blocks mark the limits of what is accepted, and the rest break one rule at a
  // time. Their first byte is 00 or 01, below that of a full-length modulus, so the bare public
  // operation accepts them as numbers.
  const Case cases[] = {
      {"eight bytes of padding: the longest message", type2(8), CKR_OK, k - 11},
      {"padding up to the last byte: an empty message", type2(k - 3), CKR_OK, 0},
      {"first byte 01", type2(40, 0x01), CKR_ENCRYPTED_DATA_INVALID, 0},
      {"block type 01 (a signature block)", type2(40, 0x00, 0x01), CKR_ENCRYPTED_DATA_INVALID, 0},
      {"block type 00", type2(40, 0x00, 0x00), CKR_ENCRYPTED_DATA_INVALID, 0},
      {"block type 03", type2(40, 0x00, 0x03), CKR_ENCRYPTED_DATA_INVALID, 0},
      {"no zero separator", type2(k - 2), CKR_ENCRYPTED_DATA_INVALID, 0},
      {"separator too early: seven bytes of padding", type2(7), CKR_ENCRYPTED_DATA_INVALID, 0},
      {"a zero after six bytes of padding", zeroInPadding, CKR_ENCRYPTED_DATA_INVALID, 0},
      {"too long a message: no padding at all", type2(0), CKR_ENCRYPTED_DATA_INVALID, 0},
      {"too long a message: one byte of padding", type2(1), CKR_ENCRYPTED_DATA_INVALID, 0},
  };
  for (const Case& c : cases) {
    CK_RV rv = CKR_OK;
    // The public operation turns the block into a ciphertext, and the key's private operation
    // turns it back into exactly that block, so the module has to judge the padding chosen here.
    const Bytes plain = Decrypt({CKM_RSA_PKCS, nullptr, 0}, RsaRawPublic(rsa.get(), c.block), &rv);
    EXPECT_EQ(rv, c.rv) << c.what;
    if (c.rv == CKR_OK) {
      EXPECT_EQ(plain, Bytes(c.block.end() - c.len, c.block.end())) << c.what;
    }
    // Each failure ends the operation: nothing is left to probe.
    Bytes out(k);
    CK_ULONG n = k;
    // A call without a new C_DecryptInit shows that the operation has ended. This runs for the
    // good cases as well, since a completed decryption ends it too.
    EXPECT_EQ(f->C_Decrypt(s, out.data(), k, out.data(), &n), CKR_OPERATION_NOT_INITIALIZED) << c.what;
  }
}

// The signing pair decrypts unless its certificate keeps it to signatures.
TEST_P(P11Rsa, CertificateKeyUsageDecidesDecryption) {
  // Makes a certificate for the key in the module, signed by a throwaway CA key, with the key
  // usage given as OpenSSL's configuration text. It is imported under the pair's CKA_ID, and the
  // second import goes to the same pair, whose attributes must then follow the new usage.
  auto importCert = [&](const char* usage) {
    EVP_PKEY* ca = EVP_RSA_gen(1024);
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set_int64(X509_get_serialNumber(x), 7);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("Key Holder"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(X509_get_issuer_name(x), "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("Test CA"), -1, -1, 0);
    X509_set_pubkey(x, rsa.get());
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, nullptr, NID_key_usage, usage);
    // X509_add_ext stores a copy, so the extension made here still has to be freed.
    X509_add_ext(x, e, -1);
    X509_EXTENSION_free(e);
    X509_sign(x, ca, EVP_sha256());
    unsigned char* p = nullptr;
    const int len = i2d_X509(x, &p);
    Bytes cert(p, p + len);
    OPENSSL_free(p);
    X509_free(x);
    EVP_PKEY_free(ca);
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    const Bytes id = Attr(s, priv, CKA_ID);
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                        {CKA_ID, const_cast<uint8_t*>(id.data()), id.size()},
                        {CKA_VALUE, cert.data(), cert.size()}};
    CK_OBJECT_HANDLE h = 0;
    ASSERT_EQ(f->C_CreateObject(s, t, 3, &h), CKR_OK);
  };
  CK_MECHANISM pkcs{CKM_RSA_PKCS, nullptr, 0};
  importCert("critical,digitalSignature,nonRepudiation");
  // Neither usage in this certificate allows encryption, so both halves lose that ability while
  // signing stays. The attributes and the refusals of the two init calls must agree, as a program
  // may look at either.
  EXPECT_EQ(Attr(s, priv, CKA_DECRYPT), Bytes{CK_FALSE});
  EXPECT_EQ(Attr(s, pub, CKA_ENCRYPT), Bytes{CK_FALSE});
  EXPECT_EQ(Attr(s, priv, CKA_SIGN), Bytes{CK_TRUE});
  EXPECT_EQ(f->C_DecryptInit(s, &pkcs, priv), CKR_KEY_FUNCTION_NOT_PERMITTED);
  EXPECT_EQ(f->C_EncryptInit(s, &pkcs, pub), CKR_KEY_FUNCTION_NOT_PERMITTED);
  importCert("digitalSignature,keyEncipherment");
  // The new certificate names key encipherment, so the ability returns. The key itself never
  // changed, and the decryption that follows shows that it works again.
  EXPECT_EQ(Attr(s, priv, CKA_DECRYPT), Bytes{CK_TRUE});
  CK_RV rv = CKR_OK;
  const Bytes msg = {1, 2, 3, 4};
  EXPECT_EQ(Decrypt(pkcs, RsaEncryptWith(rsa.get(), RSA_PKCS1_PADDING, msg), &rv), msg);
  EXPECT_EQ(rv, CKR_OK);
}

INSTANTIATE_TEST_SUITE_P(BothFamilies, P11Rsa, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int>& i) { return "Family" + std::to_string(i.param); });

TEST_P(P11Family, Sm2SignaturesVerifyWithOpenSslUnderTheirIds) {
  AppKey key;
  const CK_SLOT_ID slot = FreshToken(GetParam(), key);
  const CK_SESSION_HANDLE s = Open(slot);
  ASSERT_EQ(Login(s, CKU_USER, key.userPin), CKR_OK);
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  GenSm2(s, "Sm2", pub, priv);
  EXPECT_EQ(Attr(s, pub, CKA_EC_PARAMS), kSm2Params);
  EXPECT_EQ(Attr(s, priv, CKA_EC_PARAMS), kSm2Params);
  PKey sm2 = Sm2Pub(s, pub);
  ASSERT_NE(sm2, nullptr);
  const Bytes msg = {'s', 'i', 'g', 'n', ' ', 'm', 'e'};

  // No parameter means the default ID. The check with OpenSSL shows which one that is, and the
  // check under another ID shows that the ID really enters the signature.
  const Bytes dflt = Sign(s, {CKM_KORVEX_SM2_SM3, nullptr, 0}, priv, msg);
  ASSERT_EQ(dflt.size(), 64u);
  EXPECT_TRUE(Sm2VerifyMessage(sm2.get(), "1234567812345678", msg, dflt));
  EXPECT_FALSE(Sm2VerifyMessage(sm2.get(), "alice@example.org", msg, dflt));
  std::string id = "alice@example.org";
  const Bytes alice = Sign(s, {CKM_KORVEX_SM2_SM3, id.data(), id.size()}, priv, msg);
  EXPECT_TRUE(Sm2VerifyMessage(sm2.get(), id, msg, alice));

  // The raw mechanism signs e itself: OpenSSL's e = SM3(Z || M).
  const Bytes point = Attr(s, pub, CKA_EC_POINT);
  Bytes zm =
      korvex::test::Sm2Z(Bytes(point.begin() + 3, point.begin() + 35), Bytes(point.begin() + 35, point.end()), id);
  zm.insert(zm.end(), msg.begin(), msg.end());
  // Z is put in front of the message and both are hashed with SM3, which is what the hashing
  // mechanism does by itself. Here the caller does it, so the raw mechanism gets a finished
  // 32-byte digest.
  const Bytes e = Digest(EVP_sm3(), zm);
  const Bytes raw = Sign(s, {CKM_KORVEX_SM2, nullptr, 0}, priv, e);
  EXPECT_TRUE(korvex::test::Sm2VerifyDigest(sm2.get(), e, raw));
  // The signature made over e must also pass as a signature of the message under the same ID,
  // which ties the raw mechanism and the hashing one to the same rules.
  EXPECT_TRUE(Sm2VerifyMessage(sm2.get(), id, msg, raw));
  CK_MECHANISM rawM{CKM_KORVEX_SM2, nullptr, 0};
  ASSERT_EQ(f->C_SignInit(s, &rawM, priv), CKR_OK);
  CK_ULONG n = 64;
  Bytes sig(64);
  // The first 20 bytes of the digest: the raw mechanism does no hashing, so input of another
  // length than 32 is refused instead of being padded.
  EXPECT_EQ(f->C_Sign(s, const_cast<uint8_t*>(e.data()), 20, sig.data(), &n), CKR_DATA_LEN_RANGE);
  CK_MECHANISM rsaM{CKM_SHA256_RSA_PKCS, nullptr, 0};
  EXPECT_EQ(f->C_SignInit(s, &rsaM, priv), CKR_KEY_TYPE_INCONSISTENT);

  // The module verifies them too, under the same ID; another ID or message fails.
  auto verify = [&](CK_MECHANISM m, const Bytes& data, const Bytes& signature) {
    CK_RV rv = f->C_VerifyInit(s, &m, pub);
    if (rv != CKR_OK) return rv;
    return f->C_Verify(s, const_cast<uint8_t*>(data.data()), data.size(), const_cast<uint8_t*>(signature.data()),
                       signature.size());
  };
  EXPECT_EQ(verify({CKM_KORVEX_SM2_SM3, id.data(), id.size()}, msg, alice), CKR_OK);
  EXPECT_EQ(verify({CKM_KORVEX_SM2_SM3, nullptr, 0}, msg, dflt), CKR_OK);
  // The signature is genuine but was made under the other ID, so Z, and with it the digest,
  // differs.
  EXPECT_EQ(verify({CKM_KORVEX_SM2_SM3, nullptr, 0}, msg, alice), CKR_SIGNATURE_INVALID);
  EXPECT_EQ(verify({CKM_KORVEX_SM2, nullptr, 0}, e, raw), CKR_OK);
  Bytes other = e;
  other[0] ^= 1;
  EXPECT_EQ(verify({CKM_KORVEX_SM2, nullptr, 0}, other, raw), CKR_SIGNATURE_INVALID);
  EXPECT_EQ(verify({CKM_KORVEX_SM2, nullptr, 0}, e, Bytes(raw.begin(), raw.end() - 1)), CKR_SIGNATURE_LEN_RANGE);
  EXPECT_EQ(verify({CKM_SHA256_RSA_PKCS, nullptr, 0}, msg, raw), CKR_KEY_TYPE_INCONSISTENT);
}

TEST_P(P11Family, Sm2DecryptionWithTheEncryptionKey) {
  AppKey key;
  const CK_SLOT_ID slot = FreshToken(GetParam(), key);
  const CK_SESSION_HANDLE s = Open(slot);
  ASSERT_EQ(Login(s, CKU_USER, key.userPin), CKR_OK);
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  GenSm2(s, "Both", pub, priv);
  PKey signPub = Sm2Pub(s, pub);
  // An outside encryption pair enters the container in an envelope (through the SKF library).
  Bytes x, y;
  PKey encKey(korvex::test::Sm2Generate(x, y), EVP_PKEY_free);
  BIGNUM* d = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(encKey.get(), OSSL_PKEY_PARAM_PRIV_KEY, &d), 1);
  // The private key goes into the last 32 bytes of a 64-byte field, with zeros before it.
  // BN_bn2binpad writes a fixed width; without it a number with a leading zero byte would come out
  // shorter and end up shifted.
  Bytes field(64, 0);
  BN_bn2binpad(d, field.data() + 32, 32);
  BN_clear_free(d);
  Bytes symKey(16);
  RAND_bytes(symKey.data(), 16);
  // The envelope ends in a cipher blob declared with one byte of ciphertext. The wrapped key has
  // 16, hence 15 bytes beyond the structure's size; the copy of the blob below adds the same 15.
  std::vector<uint8_t> buf(sizeof(ENVELOPEDKEYBLOB) + 15, 0);
  auto* env = reinterpret_cast<ENVELOPEDKEYBLOB*>(buf.data());
  env->Version = 1;
  env->ulSymmAlgID = SGD_SM4_ECB;
  env->ulBits = 256;
  // The 64-byte field is four SM4 blocks and stays 64 bytes, which is the length copied into the
  // envelope.
  const Bytes encPriv = Sm4Ecb(symKey, field);
  std::memcpy(env->cbEncryptedPriKey, encPriv.data(), 64);
  env->PubKey.BitLen = 256;
  // The coordinate fields of the blob are wider than this curve needs, so the 32 bytes are placed
  // from offset 32 on, right-aligned like the private key above.
  std::memcpy(env->PubKey.XCoordinate + 32, x.data(), 32);
  std::memcpy(env->PubKey.YCoordinate + 32, y.data(), 32);
  // The SM4 key is encrypted to the container's signing pair. Only that pair's private key can
  // open the envelope, so it must already exist and be the one from this container.
  const std::vector<uint8_t> cb = korvex::test::CipherBlob(korvex::test::Sm2EncryptRaw(signPub.get(), symKey));
  std::memcpy(&env->ECCCipherBlob, cb.data(), sizeof(ECCCIPHERBLOB) + 15);
  {
    AppKey direct;
    DEVHANDLE dev = nullptr;
    HAPPLICATION app = nullptr;
    HCONTAINER con = nullptr;
    // The SKF functions take non-const strings, hence local copies of the names and the PIN.
    std::string serial = key.serial, appName = key.appName, cname = "Both", pin = key.userPin;
    ULONG retry = 0;
    ASSERT_EQ(SKF_ConnectDev(serial.data(), &dev), SAR_OK);
    ASSERT_EQ(SKF_OpenApplication(dev, appName.data(), &app), SAR_OK);
    ASSERT_EQ(SKF_VerifyPIN(app, USER_TYPE, pin.data(), &retry), SAR_OK);
    ASSERT_EQ(SKF_OpenContainer(app, cname.data(), &con), SAR_OK);
    ASSERT_EQ(SKF_ImportECCKeyPair(con, env), SAR_OK);
    SKF_DisConnectDev(dev);
  }
  // The module shows the encryption pair under its own id; it decrypts, it does not sign.
  const std::vector<CK_OBJECT_HANDLE> privs = Find(s, CKO_PRIVATE_KEY);
  ASSERT_EQ(privs.size(), 2u);
  // The search gives both private keys in an order the test does not rely on; the one that is not
  // the signing key must be the imported one.
  const CK_OBJECT_HANDLE dec = privs[0] == priv ? privs[1] : privs[0];
  EXPECT_EQ(Attr(s, dec, CKA_DECRYPT), Bytes{CK_TRUE});
  EXPECT_EQ(Attr(s, dec, CKA_SIGN), Bytes{CK_FALSE});
  EXPECT_NE(Attr(s, dec, CKA_ID), Attr(s, priv, CKA_ID));
  CK_MECHANISM sm2{CKM_KORVEX_SM2_SM3, nullptr, 0};
  EXPECT_EQ(f->C_SignInit(s, &sm2, dec), CKR_KEY_FUNCTION_NOT_PERMITTED);

  const Bytes secret = {'s', 'e', 'a', 'l', 'e', 'd', ' ', 'b', 'y', ' ', 'O', 'p', 'e', 'n', 'S', 'S', 'L'};
  Bytes ct{0x04};
  const Bytes raw = korvex::test::Sm2EncryptRaw(encKey.get(), secret);  // x, y, C3, C2
  // OpenSSL's raw form lacks the 04 that marks an uncompressed point, and the module's ciphertexts
  // begin with it, so it is put in front here and taken off again when OpenSSL decrypts below.
  ct.insert(ct.end(), raw.begin(), raw.end());
  CK_MECHANISM m{CKM_KORVEX_SM2_DECRYPT, nullptr, 0};
  EXPECT_EQ(f->C_DecryptInit(s, &m, priv), CKR_KEY_FUNCTION_NOT_PERMITTED);
  ASSERT_EQ(f->C_DecryptInit(s, &m, dec), CKR_OK);
  CK_ULONG n = 0;
  ASSERT_EQ(f->C_Decrypt(s, ct.data(), ct.size(), nullptr, &n), CKR_OK);
  // Unlike with RSA, the length of the plaintext follows from that of the ciphertext, so the query
  // gives the exact 17 bytes.
  EXPECT_EQ(n, secret.size());
  Bytes plain(n + 8, 0);
  n = 3;
  EXPECT_EQ(f->C_Decrypt(s, ct.data(), ct.size(), plain.data(), &n), CKR_BUFFER_TOO_SMALL);
  n = plain.size();
  ASSERT_EQ(f->C_Decrypt(s, ct.data(), ct.size(), plain.data(), &n), CKR_OK);
  EXPECT_EQ(Bytes(plain.begin(), plain.begin() + n), secret);
  // Encryption to the encryption pair through the module: OpenSSL's private key reads it, and so
  // does the key. The signing pair's public key takes none.
  CK_MECHANISM enc{CKM_KORVEX_SM2_DECRYPT, nullptr, 0};
  const std::vector<CK_OBJECT_HANDLE> pubs = Find(s, CKO_PUBLIC_KEY);
  ASSERT_EQ(pubs.size(), 2u);
  const CK_OBJECT_HANDLE encPub = pubs[0] == pub ? pubs[1] : pubs[0];
  EXPECT_EQ(Attr(s, encPub, CKA_ENCRYPT), Bytes{CK_TRUE});
  EXPECT_EQ(f->C_EncryptInit(s, &enc, pub), CKR_KEY_FUNCTION_NOT_PERMITTED);
  ASSERT_EQ(f->C_EncryptInit(s, &enc, encPub), CKR_OK);
  CK_ULONG clen = 0;
  ASSERT_EQ(f->C_Encrypt(s, const_cast<uint8_t*>(secret.data()), secret.size(), nullptr, &clen), CKR_OK);
  // 1 byte of marker, 64 for the point and 32 for the hash make 97; the ciphertext proper is as
  // long as the message.
  EXPECT_EQ(clen, 97 + secret.size());
  Bytes mine(clen);
  ASSERT_EQ(f->C_Encrypt(s, const_cast<uint8_t*>(secret.data()), secret.size(), mine.data(), &clen), CKR_OK);
  EXPECT_EQ(mine[0], 0x04);
  EXPECT_EQ(korvex::test::Sm2DecryptRaw(encKey.get(), Bytes(mine.begin() + 1, mine.end())), secret);
  ASSERT_EQ(f->C_DecryptInit(s, &m, dec), CKR_OK);
  n = plain.size();
  ASSERT_EQ(f->C_Decrypt(s, mine.data(), mine.size(), plain.data(), &n), CKR_OK);
  EXPECT_EQ(Bytes(plain.begin(), plain.begin() + n), secret);
  // A damaged ciphertext decrypts to nothing.
  ct.back() ^= 1;
  ASSERT_EQ(f->C_DecryptInit(s, &m, dec), CKR_OK);
  n = plain.size();
  // The changed byte belongs to C2, so a wrong plaintext results and the hash C3 no longer fits
  // it. The test asks for a failure without fixing the code.
  EXPECT_NE(f->C_Decrypt(s, ct.data(), ct.size(), plain.data(), &n), CKR_OK);
}

TEST_F(P11, DigestsMatchOpenSsl) {
  AppKey key;
  // A read-only session without a login: hashing and random numbers use no private object and must
  // work for anyone.
  const CK_SESSION_HANDLE s = Open(FreshToken(1, key), false);
  const Bytes msg(3000, 'q');
  struct Row {
    CK_MECHANISM_TYPE mech;
    const EVP_MD* md;
  };
  for (Row r : {Row{CKM_SHA_1, EVP_sha1()}, Row{CKM_SHA256, EVP_sha256()}, Row{CKM_SHA384, EVP_sha384()},
                Row{CKM_SHA512, EVP_sha512()}, Row{CKM_KORVEX_SM3, EVP_sm3()}}) {
    const Bytes want = Digest(r.md, msg);
    CK_MECHANISM m{r.mech, nullptr, 0};
    ASSERT_EQ(f->C_DigestInit(s, &m), CKR_OK);
    EXPECT_EQ(f->C_DigestInit(s, &m), CKR_OPERATION_ACTIVE);
    CK_ULONG n = 0;
    ASSERT_EQ(f->C_Digest(s, const_cast<uint8_t*>(msg.data()), msg.size(), nullptr, &n), CKR_OK);
    ASSERT_EQ(n, want.size());
    Bytes out(n);
    // One byte of room for a whole digest. The refused call must keep the operation, because the
    // next one passes the message again without a new C_DigestInit.
    n = 1;
    EXPECT_EQ(f->C_Digest(s, const_cast<uint8_t*>(msg.data()), msg.size(), out.data(), &n), CKR_BUFFER_TOO_SMALL);
    n = out.size();
    ASSERT_EQ(f->C_Digest(s, const_cast<uint8_t*>(msg.data()), msg.size(), out.data(), &n), CKR_OK);
    EXPECT_EQ(out, want);
    ASSERT_EQ(f->C_DigestInit(s, &m), CKR_OK);
    // 3000 bytes in steps of 700 are four full pieces and a last one of 200, so the pieces do not
    // fall on the hash functions' block boundaries.
    for (size_t i = 0; i < msg.size(); i += 700)
      ASSERT_EQ(f->C_DigestUpdate(s, const_cast<uint8_t*>(msg.data()) + i, std::min<size_t>(700, msg.size() - i)),
                CKR_OK);
    n = out.size();
    ASSERT_EQ(f->C_DigestFinal(s, out.data(), &n), CKR_OK);
    EXPECT_EQ(out, want);
  }
  CK_MECHANISM md5{CKM_MD5, nullptr, 0};
  EXPECT_EQ(f->C_DigestInit(s, &md5), CKR_MECHANISM_INVALID);
  Bytes r1(300), r2(300);
  ASSERT_EQ(f->C_GenerateRandom(s, r1.data(), r1.size()), CKR_OK);
  ASSERT_EQ(f->C_GenerateRandom(s, r2.data(), r2.size()), CKR_OK);
  // Two equal results of 300 random bytes are as good as impossible, so equality would mean that
  // the generator repeats itself.
  EXPECT_NE(r1, r2);
  EXPECT_EQ(f->C_GenerateRandom(s, nullptr, 0), CKR_OK);
}

// ---- Sessions, threads, removal, fork ----

TEST_F(P11, EightThreadsSignOnOneToken) {
  AppKey key;
  const CK_SLOT_ID slot = FreshToken(1, key);
  const CK_SESSION_HANDLE s = Open(slot);
  ASSERT_EQ(Login(s, CKU_USER, key.userPin), CKR_OK);
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  GenRsa(s, 1024, "Shared", pub, priv);
  PKey rsa = RsaPublic(Attr(s, pub, CKA_MODULUS), Attr(s, pub, CKA_PUBLIC_EXPONENT));
  // The threads count results in atomics and leave the assertions to the main thread after the
  // joins, which gives one clear total instead of messages from eight threads.
  std::atomic<int> failures{0}, signatures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The thread number is captured by value because the loop goes on changing it. Everything else
    // is taken by reference, which is fine as the threads are joined before the test returns.
    threads.emplace_back([&, t] {
      CK_SESSION_HANDLE mine = 0;
      // Each thread has its own session, since a session carries one signature at a time. They
      // need no login of their own: the login made on s counts for the token, read-only sessions
      // included.
      if (f->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &mine) != CKR_OK) {
        ++failures;
        return;
      }
      for (int i = 0; i < 4; ++i) {
        const Bytes msg = {'t', static_cast<uint8_t>(t), static_cast<uint8_t>(i)};
        CK_MECHANISM m{CKM_SHA256_RSA_PKCS, nullptr, 0};
        Bytes sig(128);
        CK_ULONG n = sig.size();
        if (f->C_SignInit(mine, &m, priv) != CKR_OK ||
            f->C_Sign(mine, const_cast<uint8_t*>(msg.data()), msg.size(), sig.data(), &n) != CKR_OK ||
            !RsaVerify(rsa.get(), EVP_sha256(), msg, sig))
          ++failures;
        else
          ++signatures;
      }
      if (f->C_CloseSession(mine) != CKR_OK) ++failures;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  // Eight threads with four signatures each.
  EXPECT_EQ(signatures, 32);
  EXPECT_EQ(f->C_CloseAllSessions(slot), CKR_OK);
  CK_SESSION_INFO si{};
  // C_CloseAllSessions also closes the session this test opened first, so its handle must be
  // unknown afterwards.
  EXPECT_EQ(f->C_GetSessionInfo(s, &si), CKR_SESSION_HANDLE_INVALID);
}

TEST_F(P11, UnpluggedKeyEndsItsSessions) {
  AppKey key;
  const CK_SLOT_ID slot = FreshToken(2, key);
  const CK_SESSION_HANDLE a = Open(slot), b = Open(slot, false);
  ASSERT_EQ(Login(a, CKU_USER, key.userPin), CKR_OK);
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  GenSm2(a, "Gone", pub, priv);
  CK_MECHANISM m{CKM_KORVEX_SM2_SM3, nullptr, 0};
  // The signature is started before the key goes, so the loss shows up in the middle of an
  // operation, at C_Sign.
  ASSERT_EQ(f->C_SignInit(a, &m, priv), CKR_OK);
  const std::string file = VKeyLab::Get().Dir() + "/" + key.serial + ".vkey";
  VKeyLab::Get().Unplug(file, key.serial + ".vkey");
  Bytes sig(64);
  CK_ULONG n = sig.size();
  const Bytes msg = {'x'};
  // The first call after the loss names the cause. It also ends the session, so the same call
  // repeated finds no such handle.
  EXPECT_EQ(f->C_Sign(a, const_cast<uint8_t*>(msg.data()), 1, sig.data(), &n), CKR_DEVICE_REMOVED);
  EXPECT_EQ(f->C_Sign(a, const_cast<uint8_t*>(msg.data()), 1, sig.data(), &n), CKR_SESSION_HANDLE_INVALID);
  CK_SESSION_INFO si{};
  EXPECT_EQ(f->C_GetSessionInfo(a, &si), CKR_SESSION_HANDLE_INVALID);
  // The other session learns it at its next call.
  EXPECT_EQ(f->C_GetSessionInfo(b, &si), CKR_DEVICE_REMOVED);
  // Session b was told of the removal by the call just before and ended with that answer, so there
  // is nothing left to close.
  EXPECT_EQ(f->C_CloseSession(b), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(SlotOf(key.serial), CK_UNAVAILABLE_INFORMATION);
  // Plugged back, the key is its old slot again, with its objects.
  VKeyLab::Get().Replug(key.serial + ".vkey", file);
  const CK_SLOT_ID back = SlotOf(key.serial);
  ASSERT_NE(back, CK_UNAVAILABLE_INFORMATION);
  EXPECT_EQ(back, slot);
  const CK_SESSION_HANDLE c = Open(back);
  // No login has been made on the new session, so the search is for the public key, which anyone
  // may see.
  EXPECT_EQ(Find(c, CKO_PUBLIC_KEY).size(), 1u);
}

TEST_F(P11, SlotEventsForPlugAndRemoval) {
  Slots(false);
  CK_SLOT_ID ev = 0;
  EXPECT_EQ(f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &ev, nullptr), CKR_NO_EVENT);
  // The last argument is reserved by the standard and must be null.
  EXPECT_EQ(f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &ev, &ev), CKR_ARGUMENTS_BAD);
  AppKey key;
  key.Open(2);
  key.Close();
  // The plugged key must give exactly one event: the first wait names its slot, and a second one
  // finds nothing more.
  ASSERT_EQ(f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &ev, nullptr), CKR_OK);
  EXPECT_EQ(ev, SlotOf(key.serial));
  EXPECT_EQ(f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &ev, nullptr), CKR_NO_EVENT);

  // A blocking wait returns when a key goes. The library's watcher is started first (a first
  // wait, cancelled until it returns), so the removal cannot fall before it looks.
  {
    std::atomic<bool> started{false};
    std::thread first([&] {
      char name[64];
      ULONG len = sizeof name, kind = 0;
      SKF_WaitForDevEvent(name, &len, &kind);
      started = true;
    });
    // A cancel sent before the thread has begun to wait could be lost, so it is repeated every 20
    // milliseconds until the thread reports that its wait has returned.
    while (!started) {
      SKF_CancelWaitForDevEvent();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    first.join();
  }
  std::atomic<bool> done{false};
  // Plain variables, written by the waiting thread and read here only after it has been joined.
  // The starting value is an error, so a result that was never written cannot pass for success.
  CK_RV rv = CKR_GENERAL_ERROR;
  CK_SLOT_ID got = 0;
  // Read before the removal, because afterwards the serial leads to no slot any more.
  const CK_SLOT_ID expect = SlotOf(key.serial);
  std::thread waiter([&] {
    rv = f->C_WaitForSlotEvent(0, &got, nullptr);
    done = true;
  });
  std::filesystem::remove(VKeyLab::Get().Dir() + "/" + key.serial + ".vkey");
  const auto until = Clock::now() + std::chrono::seconds(60);
  while (!done && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // This path is taken only if no event came within 60 seconds. It cancels the wait and then
  // finalises the module until the thread returns, so that join cannot hang and the test fails
  // instead of blocking the whole run.
  if (!done) SKF_CancelWaitForDevEvent();
  while (!done) {
    f->C_Finalize(nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  waiter.join();
  EXPECT_EQ(rv, CKR_OK);
  EXPECT_EQ(got, expect);

  // C_Finalize ends a wait in progress.
  done = false;
  std::thread second([&] {
    rv = f->C_WaitForSlotEvent(0, &got, nullptr);
    done = true;
  });
  // This may run before or after the thread has entered its wait. Both orders end with the same
  // code, either from the interrupted wait or from a call into a module already finalised, so the
  // test needs no delay here.
  ASSERT_EQ(f->C_Finalize(nullptr), CKR_OK);
  second.join();
  EXPECT_EQ(rv, CKR_CRYPTOKI_NOT_INITIALIZED);
  ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
}

TEST_F(P11, ForkedChildInitialisesAfresh) {
  AppKey key;
  const CK_SLOT_ID slot = FreshToken(1, key);
  const CK_SESSION_HANDLE s = Open(slot);
  ASSERT_EQ(Login(s, CKU_USER, key.userPin), CKR_OK);
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  GenRsa(s, 1024, "Forked", pub, priv);
  PKey rsa = RsaPublic(Attr(s, pub, CKA_MODULUS), Attr(s, pub, CKA_PUBLIC_EXPONENT));
  const Bytes msg = {'c', 'h', 'i', 'l', 'd'};
  const std::string sigFile = VKeyLab::Get().Dir() + "/../child.sig";
  // A signature left by an earlier run must not be taken for the child's.
  std::filesystem::remove(sigFile);

  // The module is initialised and logged in at this moment, so the child inherits a copy of that
  // state. The standard has a forked child call C_Initialize for itself.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child: the parent's session is not its own; after C_Initialize it works on its own.
    int code = 0;
    CK_SESSION_INFO si{};
    // The child cannot report through GoogleTest, whose results live in its own copy of memory.
    // Each step has a number from 10 to 16 instead, and the exit status tells the parent which one
    // failed.
    if (f->C_Initialize(nullptr) != CKR_OK)
      code = 10;
    else if (f->C_GetSessionInfo(s, &si) != CKR_SESSION_HANDLE_INVALID)
      code = 11;
    else {
      const CK_SLOT_ID mine = SlotOf(key.serial);
      CK_SESSION_HANDLE cs = 0;
      CK_MECHANISM m{CKM_SHA256_RSA_PKCS, nullptr, 0};
      Bytes sig(128);
      CK_ULONG n = sig.size();
      CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
      CK_ATTRIBUTE t{CKA_CLASS, &cls, sizeof cls};
      CK_OBJECT_HANDLE k = 0;
      CK_ULONG found = 0;
      // From here the child does what any new program would: its own session, its own login and a
      // search for the private key instead of the parent's handle.
      if (f->C_OpenSession(mine, CKF_SERIAL_SESSION, nullptr, nullptr, &cs) != CKR_OK)
        code = 12;
      else if (Login(cs, CKU_USER, key.userPin) != CKR_OK)
        code = 13;
      else if (f->C_FindObjectsInit(cs, &t, 1) != CKR_OK || f->C_FindObjects(cs, &k, 1, &found) != CKR_OK || found != 1)
        code = 14;
      else if (f->C_SignInit(cs, &m, k) != CKR_OK ||
               f->C_Sign(cs, const_cast<uint8_t*>(msg.data()), msg.size(), sig.data(), &n) != CKR_OK)
        code = 15;
      else {
        FILE* out = std::fopen(sigFile.c_str(), "wb");
        if (out == nullptr || std::fwrite(sig.data(), 1, n, out) != n) code = 16;
        if (out != nullptr) std::fclose(out);
      }
      f->C_Finalize(nullptr);
    }
    // _exit skips the static destructors and the flushing of inherited output buffers. An ordinary
    // return would also let the child run the remaining tests a second time.
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::string childSig = korvex::test::ReadAll(sigFile);
  // The child signed with the same key on the token, so its signature must verify under the public
  // key the parent read before the fork.
  EXPECT_TRUE(RsaVerify(rsa.get(), EVP_sha256(), msg, Bytes(childSig.begin(), childSig.end())));
  // The parent goes on with its own session.
  EXPECT_TRUE(RsaVerify(rsa.get(), EVP_sha256(), msg, Sign(s, {CKM_SHA256_RSA_PKCS, nullptr, 0}, priv, msg)));
}

// ---- Slot ids, the caller's names, the attribute record, data objects ----

// The module's own file in each application (the attribute record), as README names it.
const char kRecordFile[] = ".korvex-p11-attrs";

// The key's application as the SKF library shows it beside the module, logged in as the user:
// the judge of what the module stored, and a second program that changes things behind it.
struct DirectApp {
  // The connection lasts as long as the object. The tests use app directly for SKF calls that have
  // no helper here.
  DEVHANDLE dev = nullptr;
  HAPPLICATION app = nullptr;
  // EXPECT is used because GoogleTest's ASSERT macros return from the function, which a
  // constructor does not allow. The strings are copied since the SKF calls take non-const
  // pointers.
  explicit DirectApp(const AppKey& k) {
    std::string serial = k.serial, name = k.appName, pin = k.userPin;
    ULONG retry = 0;
    EXPECT_EQ(SKF_ConnectDev(serial.data(), &dev), SAR_OK);
    EXPECT_EQ(SKF_OpenApplication(dev, name.data(), &app), SAR_OK);
    EXPECT_EQ(SKF_VerifyPIN(app, USER_TYPE, pin.data(), &retry), SAR_OK);
  }
  ~DirectApp() {
    if (dev != nullptr) SKF_DisConnectDev(dev);
  }
  std::vector<std::string> Containers() {
    ULONG n = 0;
    EXPECT_EQ(SKF_EnumContainer(app, nullptr, &n), SAR_OK);
    // The names come one after another, each ended by a zero, with an empty name at the end. The
    // two extra zero bytes guarantee that end even when there is no container at all and the
    // second call is left out.
    std::vector<char> buf(n + 2, 0);
    if (n > 0) {
      EXPECT_EQ(SKF_EnumContainer(app, buf.data(), &n), SAR_OK);
    }
    std::vector<std::string> out;
    // Each step skips the name just stored and its zero. For the names a and bc, i goes from 0 to
    // 2 and then to 5, where the zero ends the loop.
    for (size_t i = 0; i < buf.size() && buf[i] != 0; i += out.back().size() + 1) out.emplace_back(buf.data() + i);
    return out;
  }
  Bytes Read(const std::string& file, ULONG offset, ULONG size) {
    std::string f = file;
    Bytes out(size);
    ULONG n = size;
    EXPECT_EQ(SKF_ReadFile(app, f.data(), offset, size, out.data(), &n), SAR_OK);
    out.resize(n);
    return out;
  }
  // Returns the code instead of checking it, so the test can insist on success before it looks at
  // what the module makes of the change.
  ULONG Write(const std::string& file, ULONG offset, const Bytes& data) {
    std::string f = file;
    return SKF_WriteFile(app, f.data(), offset, const_cast<uint8_t*>(data.data()), static_cast<ULONG>(data.size()));
  }
};

// The characters without a terminator, which is how Cryptoki carries labels.
Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The attribute points into v and copies nothing, so v must live as long as the attribute is used.
// A temporary is fine within one call's argument list; templates kept in a variable need named
// Bytes.
CK_ATTRIBUTE A(CK_ATTRIBUTE_TYPE type, const Bytes& v) {
  return CK_ATTRIBUTE{type, const_cast<uint8_t*>(v.data()), v.size()};
}

// A certificate made by OpenSSL of a key of its own (the module only stores it).
Bytes Certificate(const std::string& cn) {
  EVP_PKEY* k = EVP_RSA_gen(1024);
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set_int64(X509_get_serialNumber(x), 7);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // Subject and issuer are the same name, and the certificate is signed with its own key, so no CA
  // is needed.
  X509_set_issuer_name(x, X509_get_subject_name(x));
  X509_set_pubkey(x, k);
  X509_sign(x, k, EVP_sha256());
  unsigned char* p = nullptr;
  const int n = i2d_X509(x, &p);
  Bytes der(p, p + n);
  OPENSSL_free(p);
  X509_free(x);
  EVP_PKEY_free(k);
  return der;
}

class P11Names : public P11 {
 protected:
  // The template is taken by value because the search wants a non-const array. An object must
  // match all its entries, and up to 64 handles are returned in the module's order, which several
  // tests compare as it is.
  std::vector<CK_OBJECT_HANDLE> FindBy(CK_SESSION_HANDLE s, std::vector<CK_ATTRIBUTE> t) {
    EXPECT_EQ(f->C_FindObjectsInit(s, t.data(), t.size()), CKR_OK);
    std::vector<CK_OBJECT_HANDLE> out(64);
    CK_ULONG n = 0;
    EXPECT_EQ(f->C_FindObjects(s, out.data(), out.size(), &n), CKR_OK);
    EXPECT_EQ(f->C_FindObjectsFinal(s), CKR_OK);
    out.resize(n);
    return out;
  }
  // An SM2 pair (quick to make) with the given CKA_LABEL and CKA_ID on both templates.
  CK_RV GenNamed(CK_SESSION_HANDLE s, const Bytes& label, const Bytes& id, CK_OBJECT_HANDLE& pub,
                 CK_OBJECT_HANDLE& priv) {
    // An empty label or id is left out of both templates. That way the tests get the names the
    // module chooses when an attribute is absent, not when it is present with length 0.
    CK_MECHANISM m{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
    std::vector<CK_ATTRIBUTE> pubT = {A(CKA_EC_PARAMS, kSm2Params)}, privT;
    for (auto* t : {&pubT, &privT}) {
      if (!label.empty()) t->push_back(A(CKA_LABEL, label));
      if (!id.empty()) t->push_back(A(CKA_ID, id));
    }
    return f->C_GenerateKeyPair(s, &m, pubT.data(), pubT.size(), privT.data(), privT.size(), &pub, &priv);
  }
  // Changes one attribute and returns the code, as about half of its uses expect a refusal.
  CK_RV Set(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type, const Bytes& v) {
    CK_ATTRIBUTE a = A(type, v);
    return f->C_SetAttributeValue(s, o, &a, 1);
  }
};

class P11NamesFamily : public P11Names, public ::testing::WithParamInterface<int> {};

TEST_F(P11Names, SlotIdsStayForTheLifeOfTheProcess) {
  AppKey k1, k2;
  const CK_SLOT_ID a = FreshToken(1, k1), b = FreshToken(2, k2);
  ASSERT_NE(a, CK_UNAVAILABLE_INFORMATION);
  ASSERT_NE(b, CK_UNAVAILABLE_INFORMATION);
  const std::vector<CK_SLOT_ID> before = Slots(false);
  // Finalising and initialising again must not renumber anything, so the whole list is compared as
  // well as the two slots by serial.
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(f->C_Finalize(nullptr), CKR_OK);
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    EXPECT_EQ(Slots(false), before) << "round " << round;
    EXPECT_EQ(SlotOf(k1.serial), a);
    EXPECT_EQ(SlotOf(k2.serial), b);
  }
  // Unplugged and plugged again, a key is its old slot; a new key takes no number given before.
  const std::string file = VKeyLab::Get().Dir() + "/" + k2.serial + ".vkey";
  VKeyLab::Get().Unplug(file, k2.serial + ".vkey");
  EXPECT_EQ(SlotOf(k2.serial), CK_UNAVAILABLE_INFORMATION);
  AppKey k3;
  // The third key arrives while k2 is unplugged. That is when its number might look free, so this
  // is the moment to show that it is kept for k2.
  const CK_SLOT_ID c = FreshToken(2, k3);
  EXPECT_NE(c, a);
  EXPECT_NE(c, b);
  VKeyLab::Get().Replug(k2.serial + ".vkey", file);
  EXPECT_EQ(SlotOf(k2.serial), b);
  // The id read before the rounds still opens its token.
  const CK_SESSION_HANDLE s = Open(b);
  EXPECT_EQ(Login(s, CKU_USER, k2.userPin), CKR_OK);
}

TEST_P(P11NamesFamily, CallersIdAndLabelNameTheKeyPairAndItsCertificate) {
  AppKey key;
  const CK_SLOT_ID slot = FreshToken(GetParam(), key);
  const CK_SESSION_HANDLE s = Open(slot);
  ASSERT_EQ(Login(s, CKU_USER, key.userPin), CKR_OK);
  // As pkcs11-tool --keypairgen --id 01 --label mykey asks for it (RSA, as the guides write it).
  const Bytes id = {0x01}, label = B("mykey");
  CK_ULONG bits = 1024;
  CK_MECHANISM m{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  CK_ATTRIBUTE pubT[] = {{CKA_MODULUS_BITS, &bits, sizeof bits}, A(CKA_ID, id), A(CKA_LABEL, label)};
  CK_ATTRIBUTE privT[] = {A(CKA_ID, id), A(CKA_LABEL, label)};
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  ASSERT_EQ(f->C_GenerateKeyPair(s, &m, pubT, 3, privT, 2, &pub, &priv), CKR_OK);
  DirectApp direct(key);
  EXPECT_EQ(direct.Containers(), std::vector<std::string>{"mykey"});  // the label names the container
  for (CK_OBJECT_HANDLE h : {pub, priv}) {
    EXPECT_EQ(Attr(s, h, CKA_ID), id);
    EXPECT_EQ(Attr(s, h, CKA_LABEL), label);
  }
  // The order, public key before private, is part of the comparison with the search results below,
  // as is the certificate's place after both.
  const std::vector<CK_OBJECT_HANDLE> pair = {pub, priv};
  EXPECT_EQ(FindBy(s, {A(CKA_ID, id)}), pair);
  EXPECT_EQ(FindBy(s, {A(CKA_LABEL, label)}), pair);

  // A certificate imported with the same CKA_ID (pkcs11-tool --write-object --type cert --id 01)
  // goes beside the pair and shows its id and label.
  const Bytes cert = Certificate("Korvex names");
  CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
  // The template holds no label on purpose, so the label read back must come from the pair and not
  // from the caller.
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, A(CKA_ID, id), A(CKA_VALUE, cert)};
  CK_OBJECT_HANDLE c = 0;
  ASSERT_EQ(f->C_CreateObject(s, t, 3, &c), CKR_OK);
  EXPECT_EQ(direct.Containers(), std::vector<std::string>{"mykey"});
  EXPECT_EQ(Attr(s, c, CKA_ID), id);
  EXPECT_EQ(Attr(s, c, CKA_LABEL), label);
  const std::vector<CK_OBJECT_HANDLE> all = {pub, priv, c};
  EXPECT_EQ(FindBy(s, {A(CKA_ID, id)}), all);
  EXPECT_EQ(FindBy(s, {A(CKA_LABEL, label)}), all);
  // Without the login the private key is not found by its id either.
  ASSERT_EQ(f->C_Logout(s), CKR_OK);
  EXPECT_EQ(FindBy(s, {A(CKA_ID, id)}), (std::vector<CK_OBJECT_HANDLE>{pub, c}));
  ASSERT_EQ(Login(s, CKU_USER, key.userPin), CKR_OK);

  // The id and label change afterwards (as NSS sets CKA_ID on a new pair): the id is the pair's,
  // so its three objects take it; the keys' label is theirs, the certificate's its own.
  const Bytes newId = {0xAB, 0xCD};
  EXPECT_EQ(Set(s, priv, CKA_ID, newId), CKR_OK);
  for (CK_OBJECT_HANDLE h : all) EXPECT_EQ(Attr(s, h, CKA_ID), newId);
  EXPECT_TRUE(FindBy(s, {A(CKA_ID, id)}).empty());
  EXPECT_EQ(Set(s, c, CKA_LABEL, B("my certificate")), CKR_OK);
  EXPECT_EQ(Attr(s, c, CKA_LABEL), B("my certificate"));
  EXPECT_EQ(Attr(s, pub, CKA_LABEL), label);
  // The modulus belongs to the key itself and cannot be set, whereas an id is the caller's to
  // choose but limited in length: 65 bytes are refused with another code.
  EXPECT_EQ(Set(s, pub, CKA_MODULUS, Bytes(128, 1)), CKR_ATTRIBUTE_READ_ONLY);
  EXPECT_EQ(Set(s, pub, CKA_ID, Bytes(65, 1)), CKR_ATTRIBUTE_VALUE_INVALID);
  const CK_SESSION_HANDLE ro = Open(slot, false);
  EXPECT_EQ(Set(ro, pub, CKA_ID, id), CKR_SESSION_READ_ONLY);
  // Back to the container's own name: nothing is left to keep.
  EXPECT_EQ(Set(s, priv, CKA_ID, label), CKR_OK);
  // The id is now the container's name, the value a pair has when nobody has given it one.
  EXPECT_EQ(Attr(s, pub, CKA_ID), label);
  // The pair goes with its container, and its entries leave the record (the current copy, the
  // one of the higher sequence number, holds no entries any more).
  EXPECT_EQ(Set(s, c, CKA_LABEL, B("kept until the end")), CKR_OK);
  ASSERT_EQ(f->C_DestroyObject(s, priv), CKR_OK);
  EXPECT_TRUE(FindBy(s, {A(CKA_LABEL, label)}).empty());
  // The record file is 4096 bytes: two copies of 2048, each with a sequence number at offset 8 and
  // a number of entries at offset 12.
  const Bytes file = direct.Read(kRecordFile, 0, 4096);
  ASSERT_EQ(file.size(), 4096u);
  // Reads n bytes at the offset as a big-endian number: each step shifts the value by 8 bits and
  // adds the next byte, so 00 00 01 02 gives 258.
  auto field = [&](size_t at, int n) {
    ULONG v = 0;
    for (int k = 0; k < n; ++k) v = v << 8 | file[at + k];
    return v;
  };
  const size_t current = field(2048 + 8, 4) > field(8, 4) ? 2048 : 0;
  EXPECT_EQ(field(current + 12, 2), 0u);
}

TEST_F(P11Names, NewPairsAreNamedByTheLabelOrTheId) {
  // One way of naming a pair and what must come of it. The record is needed exactly when the
  // container's name alone cannot give back both the label and the id.
  struct Row {
    std::string label;
    Bytes id;
    std::string container;  // ending in '-': a random name with that prefix
    bool record;            // the names need the module's record
  };
  const std::string umlaut = "Schl\xC3\xBCssel";  // UTF-8: no container name
  // In order: the label wins over the id; a binary id is written in hexadecimal, 01 02 giving
  // id-0102; a readable id is used as it is; a label that cannot be a container name gives a
  // random one; label and id alike need one name; nothing given means a random name.
  for (const Row& r :
       {Row{"mykey", {0x01}, "mykey", true}, Row{"", {0x01, 0x02}, "id-0102", true}, Row{"", B("kx7"), "kx7", false},
        Row{umlaut, {}, "key-", true}, Row{"same", B("same"), "same", false}, Row{"", {}, "key-", false}}) {
    SCOPED_TRACE(r.container);
    // A new key for each row, as an application on these keys has room for one container.
    AppKey key;
    const CK_SESSION_HANDLE s = Open(FreshToken(2, key));
    ASSERT_EQ(Login(s, CKU_USER, key.userPin), CKR_OK);
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    ASSERT_EQ(GenNamed(s, B(r.label), r.id, pub, priv), CKR_OK);
    DirectApp direct(key);
    const std::vector<std::string> names = direct.Containers();
    ASSERT_EQ(names.size(), 1u);
    // A random name cannot be compared as a whole, so only its prefix is checked: rfind with start
    // 0 gives 0 exactly when the name begins with it.
    if (r.container.back() == '-')
      EXPECT_EQ(names[0].rfind(r.container, 0), 0u) << names[0];
    else
      EXPECT_EQ(names[0], r.container);
    // What the caller did not name falls back to the container's name, random ones included, so
    // label and id are never empty.
    EXPECT_EQ(Attr(s, priv, CKA_LABEL), r.label.empty() ? B(names[0]) : B(r.label));
    EXPECT_EQ(Attr(s, pub, CKA_ID), r.id.empty() ? B(names[0]) : r.id);
    // Keys used as before get no file of the module's.
    FILEATTRIBUTE info{};
    std::string file = kRecordFile;
    EXPECT_EQ(SKF_GetFileInfo(direct.app, file.data(), &info), r.record ? SAR_OK : SAR_FILE_NOT_EXIST);
  }
  AppKey key;
  const CK_SESSION_HANDLE s = Open(FreshToken(2, key));
  ASSERT_EQ(Login(s, CKU_USER, key.userPin), CKR_OK);
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  // Another empty key, so that the refusals come from the lengths of 129 and 65 bytes and not from
  // a container already in place.
  EXPECT_EQ(GenNamed(s, Bytes(129, 'x'), {}, pub, priv), CKR_ATTRIBUTE_VALUE_INVALID);
  EXPECT_EQ(GenNamed(s, {}, Bytes(65, 1), pub, priv), CKR_ATTRIBUTE_VALUE_INVALID);
}

TEST_P(P11NamesFamily, AttributeRecordFallsBackAndSurvivesACutWrite) {
  AppKey key;
  const CK_SLOT_ID slot = FreshToken(GetParam(), key);
  const CK_SESSION_HANDLE s = Open(slot);
  ASSERT_EQ(Login(s, CKU_USER, key.userPin), CKR_OK);
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  ASSERT_EQ(GenNamed(s, B("rec"), {0x01}, pub, priv), CKR_OK);
  // The record is the module's: no data object, and its name is refused for one.
  CK_OBJECT_CLASS dataClass = CKO_DATA;
  const Bytes value = B("x"), reserved = B(kRecordFile);
  // The label would become the file's name, and this one is reserved for the record, so creating
  // the object must fail even before a file of that name could clash.
  CK_ATTRIBUTE d[] = {{CKA_CLASS, &dataClass, sizeof dataClass}, A(CKA_LABEL, reserved), A(CKA_VALUE, value)};
  CK_OBJECT_HANDLE h = 0;
  EXPECT_EQ(f->C_CreateObject(s, d, 3, &h), CKR_ATTRIBUTE_VALUE_INVALID);
  EXPECT_TRUE(Find(s, CKO_DATA).empty());
  DirectApp direct(key);
  FILEATTRIBUTE info{};
  std::string file = kRecordFile;
  ASSERT_EQ(SKF_GetFileInfo(direct.app, file.data(), &info), SAR_OK);
  EXPECT_EQ(info.FileSize, 4096u);
  EXPECT_EQ(info.ReadRights, static_cast<ULONG>(SECURE_ANYONE_ACCOUNT));
  EXPECT_EQ(info.WriteRights, static_cast<ULONG>(SECURE_USER_ACCOUNT));

  // A second change goes into the other copy. That copy damaged (a write cut short), the first
  // one is in force again.
  ASSERT_EQ(Set(s, priv, CKA_ID, {0x02}), CKR_OK);
  // Reads the four bytes of a copy's sequence number, highest byte first. Copy 0 starts at offset
  // 0 and copy 1 at 2048, so the numbers lie at 8 and 2056.
  auto sequence = [&](ULONG copy) {
    const Bytes b = direct.Read(kRecordFile, copy * 2048 + 8, 4);
    return b.size() == 4 ? (ULONG{b[0]} << 24 | ULONG{b[1]} << 16 | ULONG{b[2]} << 8 | b[3]) : 0;
  };
  // The copy with the higher number is in force. The change just made must have gone to the older
  // copy and be exactly one ahead, which leaves the previous state intact beside it.
  const ULONG current = sequence(1) > sequence(0) ? 1 : 0;
  EXPECT_EQ(sequence(current), sequence(1 - current) + 1);
  // Eight bytes past the header fields are overwritten, while the sequence number stays the higher
  // one. The module must therefore notice that the content is damaged and not go by the number
  // alone.
  ASSERT_EQ(direct.Write(kRecordFile, current * 2048 + 16, Bytes(8, 0x5A)), SAR_OK);
  EXPECT_EQ(FindBy(s, {A(CKA_ID, {0x01})}), (std::vector<CK_OBJECT_HANDLE>{pub, priv}));
  // Both damaged: the names are the container's again, and nothing fails.
  ASSERT_EQ(direct.Write(kRecordFile, (1 - current) * 2048 + 16, Bytes(8, 0x5A)), SAR_OK);
  EXPECT_EQ(FindBy(s, {A(CKA_ID, B("rec"))}), (std::vector<CK_OBJECT_HANDLE>{pub, priv}));
  EXPECT_EQ(Attr(s, priv, CKA_LABEL), B("rec"));
  // The next change writes a sound record.
  ASSERT_EQ(Set(s, priv, CKA_ID, {0x03}), CKR_OK);
  // Both copies were unusable, so this shows that a change builds on an empty record instead of
  // being refused.
  EXPECT_EQ(FindBy(s, {A(CKA_ID, {0x03})}), (std::vector<CK_OBJECT_HANDLE>{pub, priv}));

  // Another program removes the container and makes one of the same name with a new key: the
  // entry left behind is not that key's.
  std::string name = "rec";
  ASSERT_EQ(SKF_DeleteContainer(direct.app, name.data()), SAR_OK);
  HCONTAINER c = nullptr;
  ASSERT_EQ(SKF_CreateContainer(direct.app, name.data(), &c), SAR_OK);
  ECCPUBLICKEYBLOB blob{};
  // The container has its old name but holds a new signing pair. The id must be the container's
  // name and not the 03 set above, so an entry has to be tied to the key and not just to the name.
  ASSERT_EQ(SKF_GenECCKeyPair(c, SGD_SM2_1, &blob), SAR_OK);
  SKF_CloseContainer(c);
  const std::vector<CK_OBJECT_HANDLE> fresh = Find(s, CKO_PUBLIC_KEY);
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_EQ(Attr(s, fresh[0], CKA_ID), B("rec"));
  // A missing record: the same names, nothing fails.
  ASSERT_EQ(Set(s, fresh[0], CKA_ID, {0x04}), CKR_OK);
  EXPECT_EQ(Attr(s, fresh[0], CKA_ID), Bytes{0x04});
  ASSERT_EQ(SKF_DeleteFile(direct.app, file.data()), SAR_OK);
  // The public and the private key; the record can be lost at any time and costs the chosen names,
  // not the objects.
  EXPECT_EQ(FindBy(s, {A(CKA_ID, B("rec"))}).size(), 2u);
}

TEST_P(P11NamesFamily, DataObjectsAreTheApplicationsFiles) {
  AppKey key;
  const CK_SLOT_ID slot = FreshToken(GetParam(), key);
  const CK_SESSION_HANDLE s = Open(slot);
  ASSERT_EQ(Login(s, CKU_USER, key.userPin), CKR_OK);
  Bytes value(40000);  // more than one step of the file commands
  RAND_bytes(value.data(), static_cast<int>(value.size()));
  CK_OBJECT_CLASS data = CKO_DATA;
  CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
  const Bytes label = B("notes"), app = B("korvex test"), oid = {0x06, 0x03, 0x2A, 0x03, 0x04};
  CK_ATTRIBUTE t[] = {
      {CKA_CLASS, &data, sizeof data}, {CKA_TOKEN, &yes, 1},  {CKA_PRIVATE, &yes, 1}, A(CKA_LABEL, label),
      A(CKA_APPLICATION, app),         A(CKA_OBJECT_ID, oid), A(CKA_VALUE, value)};
  CK_OBJECT_HANDLE h = 0;
  // The user is logged in, so the refusal comes from the read-only session; it must happen before
  // anything is written, as the same template is used successfully next.
  EXPECT_EQ(f->C_CreateObject(Open(slot, false), t, 7, &h), CKR_SESSION_READ_ONLY);
  ASSERT_EQ(f->C_CreateObject(s, t, 7, &h), CKR_OK);
  EXPECT_EQ(Find(s, CKO_DATA), std::vector<CK_OBJECT_HANDLE>{h});
  EXPECT_EQ(Attr(s, h, CKA_VALUE), value);
  EXPECT_EQ(Attr(s, h, CKA_LABEL), label);
  EXPECT_EQ(Attr(s, h, CKA_APPLICATION), app);
  EXPECT_EQ(Attr(s, h, CKA_OBJECT_ID), oid);
  EXPECT_EQ(Attr(s, h, CKA_PRIVATE), Bytes{CK_TRUE});
  // On the key: a file named by the label, of the value's size, read by the user only.
  DirectApp direct(key);
  FILEATTRIBUTE info{};
  std::string file = "notes";
  ASSERT_EQ(SKF_GetFileInfo(direct.app, file.data(), &info), SAR_OK);
  EXPECT_EQ(info.FileSize, value.size());
  EXPECT_EQ(info.ReadRights, static_cast<ULONG>(SECURE_USER_ACCOUNT));
  // A piece from far inside the file, read by the other library, shows that the later steps of the
  // long write landed at the right offsets.
  EXPECT_EQ(direct.Read("notes", 33000, 100), Bytes(value.begin() + 33000, value.begin() + 33100));

  // Written in place up to the file's size; a shorter value reads back as it was given.
  const Bytes shorter(1000, 's');
  EXPECT_EQ(Set(s, h, CKA_VALUE, shorter), CKR_OK);
  EXPECT_EQ(Attr(s, h, CKA_VALUE), shorter);
  // The file keeps its size, so the module must remember the shorter length. The bytes behind the
  // new value are expected to be zero, since the old content would still be readable there.
  EXPECT_EQ(direct.Read("notes", 1000, 16), Bytes(16, 0));  // nothing of the old value stays
  // One byte more than the file was created with. The label is refused too, as it is the file's
  // name; the application is not part of the file and can be changed.
  EXPECT_EQ(Set(s, h, CKA_VALUE, Bytes(value.size() + 1, 1)), CKR_ATTRIBUTE_VALUE_INVALID);
  EXPECT_EQ(Set(s, h, CKA_LABEL, B("renamed")), CKR_ATTRIBUTE_READ_ONLY);
  EXPECT_EQ(Set(s, h, CKA_APPLICATION, B("another")), CKR_OK);
  EXPECT_EQ(Attr(s, h, CKA_APPLICATION), B("another"));
  // Changing the application must not bring back the file's full size as the value's length.
  EXPECT_EQ(Attr(s, h, CKA_VALUE), shorter);

  // A public one is seen without the login, the private one not.
  const Bytes hello = B("hello"), pubName = B("pub");
  CK_ATTRIBUTE pt[] = {
      {CKA_CLASS, &data, sizeof data}, {CKA_PRIVATE, &no, 1}, A(CKA_LABEL, pubName), A(CKA_VALUE, hello)};
  CK_OBJECT_HANDLE hp = 0;
  ASSERT_EQ(f->C_CreateObject(s, pt, 4, &hp), CKR_OK);
  ASSERT_EQ(f->C_Logout(s), CKR_OK);
  EXPECT_EQ(Find(s, CKO_DATA), std::vector<CK_OBJECT_HANDLE>{hp});
  EXPECT_EQ(Attr(s, hp, CKA_VALUE), hello);
  CK_ULONG n = 0;
  CK_ATTRIBUTE one{CKA_VALUE, nullptr, 0};
  EXPECT_EQ(f->C_GetAttributeValue(s, h, &one, 1), CKR_OBJECT_HANDLE_INVALID);
  ASSERT_EQ(Login(s, CKU_USER, key.userPin), CKR_OK);

  // A file made by another program is a data object with its whole content, found by its value.
  std::string outside = "outside";
  // The file is created with exactly the five bytes that are written to it, so its whole content
  // is the value searched for below.
  ASSERT_EQ(SKF_CreateFile(direct.app, outside.data(), 5, SECURE_ANYONE_ACCOUNT, SECURE_USER_ACCOUNT), SAR_OK);
  ASSERT_EQ(direct.Write("outside", 0, B("12345")), SAR_OK);
  const std::vector<CK_OBJECT_HANDLE> found = FindBy(s, {{CKA_CLASS, &data, sizeof data}, A(CKA_VALUE, B("12345"))});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(Attr(s, found[0], CKA_LABEL), B("outside"));
  // The module knows nothing of this file beyond what the key tells, so there is a label, from the
  // file's name, but no application.
  EXPECT_EQ(Attr(s, found[0], CKA_APPLICATION), Bytes());

  // Templates refused.
  struct Bad {
    std::vector<CK_ATTRIBUTE> t;
    CK_RV rv;
  };
  // The attributes in the list point at these values, so they are named variables that live
  // through the loop. The long name has 33 characters.
  const Bytes longName(33, 'n'), x = B("x"), empty;
  for (const Bad& b :
       {Bad{{{CKA_CLASS, &data, sizeof data}, A(CKA_LABEL, longName), A(CKA_VALUE, hello)},
            CKR_ATTRIBUTE_VALUE_INVALID},
        Bad{{{CKA_CLASS, &data, sizeof data}, A(CKA_LABEL, label), A(CKA_VALUE, hello)},
            CKR_ATTRIBUTE_VALUE_INVALID},  // the file is there already
        Bad{{{CKA_CLASS, &data, sizeof data}, A(CKA_LABEL, x)}, CKR_TEMPLATE_INCOMPLETE},
        Bad{{{CKA_CLASS, &data, sizeof data}, A(CKA_VALUE, empty)}, CKR_ATTRIBUTE_VALUE_INVALID},
        Bad{{{CKA_CLASS, &data, sizeof data}, {CKA_TOKEN, &no, 1}, A(CKA_VALUE, hello)}, CKR_TEMPLATE_INCONSISTENT}}) {
    // The list's elements are const, while C_CreateObject takes a non-const array, hence the copy.
    // The handle goes into n, which has the same underlying type and is not looked at, as each of
    // these calls must fail.
    std::vector<CK_ATTRIBUTE> tt = b.t;
    EXPECT_EQ(f->C_CreateObject(s, tt.data(), tt.size(), &n), b.rv);
  }
  // Destroyed: the file goes with it.
  ASSERT_EQ(f->C_DestroyObject(s, h), CKR_OK);
  EXPECT_EQ(SKF_GetFileInfo(direct.app, file.data(), &info), static_cast<ULONG>(SAR_FILE_NOT_EXIST));
  // The public object and the file made by the other program are left, so destroying one object
  // must not touch the others.
  EXPECT_EQ(Find(s, CKO_DATA).size(), 2u);
}

// P11Rsa, P11NamesFamily and P11Family are separate fixtures to GoogleTest, and each needs its own
// instantiation even where one derives from another. Without it the TEST_P bodies of that fixture
// would not run.
INSTANTIATE_TEST_SUITE_P(BothFamilies, P11NamesFamily, ::testing::Values(1, 2), korvex::test::FamilyName);

INSTANTIATE_TEST_SUITE_P(BothFamilies, P11Family, ::testing::Values(1, 2), korvex::test::FamilyName);

}  // namespace
