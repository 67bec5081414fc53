// What every export that reads a key pair or a certificate answers when the object is not
// there, on fresh virtual keys of both families: an empty container, one with only an SM2
// signing pair and one with only an RSA signing pair. "Not there" is SAR_KEYNOTFOUNTERR or
// SAR_CERTNOTFOUNTERR, told apart from a failure; absent names keep their own codes, and an
// empty container still answers its type.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "abi/apps_lab.h"
#include "sm2_oracle.h"

namespace korvex::test {
namespace {

enum Holds { kNothing, kSm2Sign, kRsaSign };

class AbsentObjectTest : public FamilyTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(key_.Open(GetParam()));
    ASSERT_NO_FATAL_FAILURE(key_.LogIn());
  }
  HCONTAINER Make(Holds holds) {
    std::string name = "absent";
    HCONTAINER c = nullptr;
    EXPECT_EQ(SKF_CreateContainer(key_.app, S(name), &c), SAR_OK);
    if (holds == kSm2Sign) {
      ECCPUBLICKEYBLOB pub{};
      EXPECT_EQ(SKF_GenECCKeyPair(c, SGD_SM2_1, &pub), SAR_OK);
      sm2_ = pub;
    } else if (holds == kRsaSign) {
      RSAPUBLICKEYBLOB pub{};
      EXPECT_EQ(SKF_GenRSAKeyPair(c, 1024, &pub), SAR_OK);
    }
    return c;
  }
  // A valid SM2 public key made by OpenSSL, for the calls that take a peer's key.
  static ECCPUBLICKEYBLOB Peer() {
    Bytes x, y;
    EVP_PKEY_free(Sm2Generate(x, y));
    ECCPUBLICKEYBLOB blob{};
    blob.BitLen = 256;
    std::memcpy(blob.XCoordinate + 32, x.data(), 32);
    std::memcpy(blob.YCoordinate + 32, y.data(), 32);
    return blob;
  }
  AppKey key_;
  ECCPUBLICKEYBLOB sm2_{};
};

using Call = std::function<ULONG(HCONTAINER, const ECCPUBLICKEYBLOB&)>;

ULONG ExportPublic(HCONTAINER c, BOOL flag, bool query) {
  BYTE blob[sizeof(RSAPUBLICKEYBLOB)] = {};
  ULONG len = sizeof blob;
  return SKF_ExportPublicKey(c, flag, query ? nullptr : blob, &len);
}

ULONG ExportCert(HCONTAINER c, BOOL flag, bool query) {
  std::vector<BYTE> buf(8192);
  ULONG len = static_cast<ULONG>(buf.size());
  return SKF_ExportCertificate(c, flag, query ? nullptr : buf.data(), &len);
}

ULONG EccSign(HCONTAINER c, const ECCPUBLICKEYBLOB&) {
  BYTE digest[32] = {1};
  ECCSIGNATUREBLOB sig{};
  return SKF_ECCSignData(c, digest, 32, &sig);
}

ULONG RsaSign(HCONTAINER c, const ECCPUBLICKEYBLOB&) {
  BYTE data[20] = {2};
  BYTE sig[256];
  ULONG len = sizeof sig;
  return SKF_RSASignData(c, data, sizeof data, sig, &len);
}

ULONG EccDecrypt(HCONTAINER c, const ECCPUBLICKEYBLOB&) {
  std::vector<uint8_t> blob = CipherBlob(std::vector<uint8_t>(112, 3));
  BYTE plain[64];
  ULONG len = sizeof plain;
  return SKF_ECCDecrypt(c, reinterpret_cast<PECCCIPHERBLOB>(blob.data()), plain, &len);
}

ULONG ImportSession(HCONTAINER c, const ECCPUBLICKEYBLOB&) {
  std::vector<uint8_t> blob = CipherBlob(std::vector<uint8_t>(112, 4));
  HANDLE h = nullptr;
  return SKF_ImportSessionKey(c, SGD_SM4_ECB, blob.data(), static_cast<ULONG>(blob.size()), &h);
}

ULONG ImportRsaPair(HCONTAINER c, const ECCPUBLICKEYBLOB&) {
  std::vector<BYTE> wrapped(128, 5), data(32, 6);
  return SKF_ImportRSAKeyPair(c, SGD_SM4_ECB, wrapped.data(), static_cast<ULONG>(wrapped.size()), data.data(),
                              static_cast<ULONG>(data.size()));
}

ULONG ImportEccPair(HCONTAINER c, const ECCPUBLICKEYBLOB& peer) {
  std::vector<BYTE> buf(sizeof(ENVELOPEDKEYBLOB) + 64, 0);
  auto* env = reinterpret_cast<ENVELOPEDKEYBLOB*>(buf.data());
  env->Version = 1;
  env->ulSymmAlgID = SGD_SM4_ECB;
  env->ulBits = 256;
  env->PubKey = peer;
  env->ECCCipherBlob.CipherLen = 16;
  return SKF_ImportECCKeyPair(c, env);
}

// The responder's side of an agreement: the container's encryption pair takes part.
ULONG AgreeAndKey(HCONTAINER c, const ECCPUBLICKEYBLOB& peer) {
  ECCPUBLICKEYBLOB temp{};
  BYTE id[] = "responder", sponsor[] = "sponsor";
  HANDLE h = nullptr;
  ECCPUBLICKEYBLOB sponsorKey = peer, sponsorTemp = peer;
  return SKF_GenerateAgreementDataAndKeyWithECC(c, SGD_SM4_ECB, &sponsorKey, &sponsorTemp, &temp, id, 9, sponsor, 7,
                                                &h);
}

// The initiator's side: the agreement data first (no key pair needed), then the key.
ULONG AgreementKey(HCONTAINER c, const ECCPUBLICKEYBLOB& peer) {
  ECCPUBLICKEYBLOB temp{};
  BYTE id[] = "sponsor", other[] = "responder";
  HANDLE agreement = nullptr;
  const ULONG rv = SKF_GenerateAgreementDataWithECC(c, SGD_SM4_ECB, &temp, id, 7, &agreement);
  if (rv != SAR_OK) return 0xFFFFFFFF;  // the first step must pass: it needs no key pair
  ECCPUBLICKEYBLOB responder = peer, responderTemp = peer;
  HANDLE h = nullptr;
  const ULONG key = SKF_GenerateKeyWithECC(agreement, &responder, &responderTemp, other, 9, &h);
  SKF_CloseHandle(agreement);
  return key;
}

TEST_P(AbsentObjectTest, EveryReadOfAnAbsentPairOrCertificate) {
  const ULONG kKey = SAR_KEYNOTFOUNTERR, kCert = SAR_CERTNOTFOUNTERR;
  const struct {
    const char* what;
    Holds holds;
    Call call;
    ULONG want;
  } cases[] = {
      {"ExportPublicKey(TRUE), empty", kNothing, [](HCONTAINER c, auto&) { return ExportPublic(c, TRUE, false); },
       kKey},
      {"ExportPublicKey(TRUE) length, empty", kNothing, [](HCONTAINER c, auto&) { return ExportPublic(c, TRUE, true); },
       kKey},
      {"ExportPublicKey(FALSE), empty", kNothing, [](HCONTAINER c, auto&) { return ExportPublic(c, FALSE, false); },
       kKey},
      {"ExportPublicKey(FALSE), SM2 signing only", kSm2Sign,
       [](HCONTAINER c, auto&) { return ExportPublic(c, FALSE, false); }, kKey},
      {"ExportPublicKey(FALSE) length, SM2 signing only", kSm2Sign,
       [](HCONTAINER c, auto&) { return ExportPublic(c, FALSE, true); }, kKey},
      {"ExportPublicKey(FALSE), RSA signing only", kRsaSign,
       [](HCONTAINER c, auto&) { return ExportPublic(c, FALSE, false); }, kKey},
      {"ExportCertificate(TRUE), empty", kNothing, [](HCONTAINER c, auto&) { return ExportCert(c, TRUE, false); },
       kCert},
      {"ExportCertificate(TRUE) length, empty", kNothing, [](HCONTAINER c, auto&) { return ExportCert(c, TRUE, true); },
       kCert},
      {"ExportCertificate(FALSE), SM2 signing only", kSm2Sign,
       [](HCONTAINER c, auto&) { return ExportCert(c, FALSE, false); }, kCert},
      {"ExportCACertificate, empty", kNothing,
       [](HCONTAINER c, auto&) {
         BYTE buf[8192];
         ULONG len = sizeof buf;
         return SKF_ExportCACertificate(c, buf, &len);
       },
       kCert},
      {"ECCSignData, empty", kNothing, EccSign, kKey},
      {"RSASignData, empty", kNothing, RsaSign, kKey},
      {"RSASignData, SM2 signing only", kSm2Sign, RsaSign, kKey},
      {"ECCDecrypt, empty", kNothing, EccDecrypt, kKey},
      {"ECCDecrypt, SM2 signing only", kSm2Sign, EccDecrypt, kKey},
      {"ImportSessionKey, empty", kNothing, ImportSession, kKey},
      {"ImportSessionKey, SM2 signing only", kSm2Sign, ImportSession, kKey},
      {"ImportRSAKeyPair, empty (no pair to unwrap with)", kNothing, ImportRsaPair, kKey},
      {"ImportECCKeyPair, empty (no pair to unwrap with)", kNothing, ImportEccPair, kKey},
      {"GenerateAgreementDataAndKeyWithECC, SM2 signing only", kSm2Sign, AgreeAndKey, kKey},
      {"GenerateKeyWithECC, SM2 signing only", kSm2Sign, AgreementKey, kKey},
      // A pair of the other kind is there: not an absent one.
      {"ECCSignData, RSA signing only", kRsaSign, EccSign, SAR_FAIL},
      // An empty container answers its type, not an error.
      {"GetContainerType, empty", kNothing,
       [](HCONTAINER c, auto&) {
         ULONG type = 99;
         const ULONG rv = SKF_GetContainerType(c, &type);
         return rv == SAR_OK && type == 0 ? SAR_OK : SAR_FAIL;
       },
       SAR_OK},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.what);
    sm2_ = ECCPUBLICKEYBLOB{};
    HCONTAINER c = Make(t.holds);
    ASSERT_NE(c, nullptr);
    // A valid peer key, so that only the absent pair can be what is refused.
    EXPECT_EQ(t.call(c, sm2_.BitLen != 0 ? sm2_ : Peer()), t.want);
    std::string name = "absent";
    ASSERT_EQ(SKF_DeleteContainer(key_.app, S(name)), SAR_OK);
  }
}

TEST_P(AbsentObjectTest, AbsentNamesKeepTheirOwnCodes) {
  std::string none = "no-such", app = "NOAPP";
  HCONTAINER c = nullptr;
  EXPECT_EQ(SKF_OpenContainer(key_.app, S(none), &c), SAR_FILE_NOT_EXIST);
  HAPPLICATION a = nullptr;
  EXPECT_EQ(SKF_OpenApplication(key_.dev, S(app), &a), SAR_APPLICATION_NOT_EXISTS);
  BYTE buf[16];
  ULONG len = sizeof buf;
  EXPECT_EQ(SKF_ReadFile(key_.app, S(none), 0, sizeof buf, buf, &len), SAR_FILE_NOT_EXIST);
  FILEATTRIBUTE info{};
  EXPECT_EQ(SKF_GetFileInfo(key_.app, S(none), &info), SAR_FILE_NOT_EXIST);
}

INSTANTIATE_TEST_SUITE_P(BothFamilies, AbsentObjectTest, ::testing::Values(1, 2), FamilyName);

}  // namespace
}  // namespace korvex::test
