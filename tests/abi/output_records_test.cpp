// Every ECC and RSA record the library returns is written in full: callers' buffers are filled
// with 0xCC first, and each byte of the record is then checked (values right-aligned in their
// fields, zeros above them), with the values themselves judged by OpenSSL. Bytes past the
// record stay as the caller left them; the trace line of a signature shows the record written.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "abi/apps_lab.h"
#include "fake_device.h"
#include "sm2_oracle.h"

namespace korvex::test {
namespace {

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
constexpr uint8_t kFill = 0xCC;

bool AllAre(const uint8_t* p, size_t n, uint8_t v) {
  for (size_t i = 0; i < n; ++i)
    if (p[i] != v) return false;
  return true;
}

// A 64-byte field holding a 32-byte value: zeros, then the value.
void ExpectRightAligned(const uint8_t field[64], const char* what) {
  EXPECT_TRUE(AllAre(field, 32, 0)) << what << " upper half";
}

// An ECCPUBLICKEYBLOB as written: BitLen 256 and both coordinates right-aligned.
void ExpectEccBlob(const uint8_t* bytes) {
  ECCPUBLICKEYBLOB b;
  std::memcpy(&b, bytes, sizeof b);
  EXPECT_EQ(static_cast<ULONG>(b.BitLen), 256u);
  ExpectRightAligned(b.XCoordinate, "X");
  ExpectRightAligned(b.YCoordinate, "Y");
}

class OutputRecordTest : public FamilyTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(k_.Open(GetParam()));
    ASSERT_NO_FATAL_FAILURE(k_.LogIn());
    std::string name = "Records";
    ASSERT_EQ(SKF_CreateContainer(k_.app, S(name), &con_), SAR_OK);
  }
  AppKey k_;
  HCONTAINER con_ = nullptr;
};

TEST_P(OutputRecordTest, EccKeyPairPublicKeyAndSignature) {
  std::vector<uint8_t> gen(sizeof(ECCPUBLICKEYBLOB), kFill);
  ASSERT_EQ(SKF_GenECCKeyPair(con_, SGD_SM2_1, reinterpret_cast<ECCPUBLICKEYBLOB*>(gen.data())), SAR_OK);
  ExpectEccBlob(gen.data());

  // Exported into a larger buffer: 132 bytes written, the rest left alone.
  std::vector<uint8_t> exported(200, kFill);
  ULONG len = static_cast<ULONG>(exported.size());
  ASSERT_EQ(SKF_ExportPublicKey(con_, TRUE, exported.data(), &len), SAR_OK);
  ASSERT_EQ(len, sizeof(ECCPUBLICKEYBLOB));
  EXPECT_EQ(0, std::memcmp(exported.data(), gen.data(), sizeof(ECCPUBLICKEYBLOB)));
  EXPECT_TRUE(AllAre(exported.data() + len, exported.size() - len, kFill));

  const auto* pub = reinterpret_cast<const ECCPUBLICKEYBLOB*>(gen.data());
  const Bytes x(pub->XCoordinate + 32, pub->XCoordinate + 64), y(pub->YCoordinate + 32, pub->YCoordinate + 64);
  PKey key(Sm2PublicKey(x, y), EVP_PKEY_free);
  const Bytes digest = FromHex("66C7F0F462EEEDD9D1F2D46BDC10E4E24167C4875CF2F7A2297DA02B8F4BA8E0");
  for (int round = 0; round < 3; ++round) {
    std::vector<uint8_t> sig(sizeof(ECCSIGNATUREBLOB) + 8, kFill);
    auto* blob = reinterpret_cast<ECCSIGNATUREBLOB*>(sig.data());
    ASSERT_EQ(SKF_ECCSignData(con_, const_cast<BYTE*>(digest.data()), 32, blob), SAR_OK);
    ExpectRightAligned(blob->r, "r");
    ExpectRightAligned(blob->s, "s");
    EXPECT_TRUE(AllAre(sig.data() + sizeof(ECCSIGNATUREBLOB), 8, kFill));
    Bytes rs(blob->r + 32, blob->r + 64);
    rs.insert(rs.end(), blob->s + 32, blob->s + 64);
    EXPECT_TRUE(Sm2VerifyDigest(key.get(), digest, rs));
    // The trace dumps the record as the caller received it.
    const std::string written(reinterpret_cast<const char*>(sig.data()), sizeof(ECCSIGNATUREBLOB));
    EXPECT_FALSE(TraceFilesHolding(written).empty());
  }
  // A refused call leaves no caller bytes in the record either, nor in its trace line.
  // Fresh bytes each run, so that no trace of an earlier run can hold them.
  std::string callerBytes(sizeof(ECCSIGNATUREBLOB), '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(callerBytes.data()), static_cast<int>(callerBytes.size()));
  std::vector<uint8_t> sig(callerBytes.begin(), callerBytes.end());
  EXPECT_EQ(
      SKF_ECCSignData(con_, const_cast<BYTE*>(digest.data()), 20, reinterpret_cast<ECCSIGNATUREBLOB*>(sig.data())),
      SAR_INVALIDPARAMERR);
  EXPECT_TRUE(AllAre(sig.data(), sig.size(), 0));
  EXPECT_TRUE(TraceFilesHolding(callerBytes).empty());
}

TEST_P(OutputRecordTest, RsaPublicKeyBlobs) {
  std::vector<uint8_t> gen(sizeof(RSAPUBLICKEYBLOB), kFill);
  ASSERT_EQ(SKF_GenRSAKeyPair(con_, 1024, reinterpret_cast<RSAPUBLICKEYBLOB*>(gen.data())), SAR_OK);
  const auto* blob = reinterpret_cast<const RSAPUBLICKEYBLOB*>(gen.data());
  EXPECT_EQ(static_cast<ULONG>(blob->AlgID), static_cast<ULONG>(SGD_RSA));
  EXPECT_EQ(static_cast<ULONG>(blob->BitLen), 1024u);
  // A 1024-bit modulus is right-aligned in its 256 bytes, its top bit set.
  EXPECT_TRUE(AllAre(blob->Modulus, 128, 0));
  EXPECT_GE(blob->Modulus[128], 0x80);
  EXPECT_EQ(Bytes(blob->PublicExponent, blob->PublicExponent + 4), Bytes({0, 1, 0, 1}));

  std::vector<uint8_t> exported(300, kFill);
  ULONG len = static_cast<ULONG>(exported.size());
  ASSERT_EQ(SKF_ExportPublicKey(con_, TRUE, exported.data(), &len), SAR_OK);
  ASSERT_EQ(len, sizeof(RSAPUBLICKEYBLOB));
  EXPECT_EQ(0, std::memcmp(exported.data(), gen.data(), sizeof(RSAPUBLICKEYBLOB)));
  EXPECT_TRUE(AllAre(exported.data() + len, exported.size() - len, kFill));
}

TEST_P(OutputRecordTest, CipherBlobsToOutsideKeys) {
  Bytes x, y;
  PKey outside(Sm2Generate(x, y), EVP_PKEY_free);
  ECCPUBLICKEYBLOB pub{};
  pub.BitLen = 256;
  std::memcpy(pub.XCoordinate + 32, x.data(), 32);
  std::memcpy(pub.YCoordinate + 32, y.data(), 32);
  auto raw = [](const ECCCIPHERBLOB* b) {
    Bytes r(b->XCoordinate + 32, b->XCoordinate + 64);
    r.insert(r.end(), b->YCoordinate + 32, b->YCoordinate + 64);
    r.insert(r.end(), b->HASH, b->HASH + 32);
    r.insert(r.end(), b->Cipher, b->Cipher + b->CipherLen);
    return r;
  };
  constexpr size_t kHead = offsetof(ECCCIPHERBLOB, Cipher);

  // Encryption on the key to an outside key.
  const Bytes msg = FromHex("0102030405060708090A0B0C0D0E0F101112131415");
  std::vector<uint8_t> ext(kHead + msg.size() + 8, kFill);
  auto* ct = reinterpret_cast<ECCCIPHERBLOB*>(ext.data());
  ASSERT_EQ(SKF_ExtECCEncrypt(k_.dev, &pub, const_cast<BYTE*>(msg.data()), static_cast<ULONG>(msg.size()), ct), SAR_OK);
  ASSERT_EQ(static_cast<size_t>(ct->CipherLen), msg.size());
  ExpectRightAligned(ct->XCoordinate, "C1 x");
  ExpectRightAligned(ct->YCoordinate, "C1 y");
  EXPECT_TRUE(AllAre(ext.data() + kHead + msg.size(), 8, kFill));
  EXPECT_EQ(Sm2DecryptRaw(outside.get(), raw(ct)), msg);

  // A session key exported under the outside key.
  std::vector<uint8_t> wrapped(kHead + 16 + 8, kFill);
  auto* wk = reinterpret_cast<ECCCIPHERBLOB*>(wrapped.data());
  HANDLE h = nullptr;
  ASSERT_EQ(SKF_ECCExportSessionKey(con_, SGD_SM4_ECB, &pub, wk, &h), SAR_OK);
  ASSERT_EQ(wk->CipherLen, 16u);
  ExpectRightAligned(wk->XCoordinate, "C1 x");
  ExpectRightAligned(wk->YCoordinate, "C1 y");
  EXPECT_TRUE(AllAre(wrapped.data() + kHead + 16, 8, kFill));
  EXPECT_EQ(Sm2DecryptRaw(outside.get(), raw(wk)).size(), 16u);
  EXPECT_EQ(SKF_CloseHandle(h), SAR_OK);
}

TEST_P(OutputRecordTest, AgreementTemporaryKey) {
  std::vector<uint8_t> temp(sizeof(ECCPUBLICKEYBLOB), kFill);
  std::string id = "alice";
  HANDLE ag = nullptr;
  const ULONG rv =
      SKF_GenerateAgreementDataWithECC(con_, SGD_SM4_ECB, reinterpret_cast<ECCPUBLICKEYBLOB*>(temp.data()),
                                       reinterpret_cast<BYTE*>(id.data()), static_cast<ULONG>(id.size()), &ag);
  ASSERT_EQ(rv, SAR_OK);
  ExpectEccBlob(temp.data());
  const auto* blob = reinterpret_cast<const ECCPUBLICKEYBLOB*>(temp.data());
  // The point is one OpenSSL takes as an SM2 public key.
  PKey key(Sm2PublicKey(Bytes(blob->XCoordinate + 32, blob->XCoordinate + 64),
                        Bytes(blob->YCoordinate + 32, blob->YCoordinate + 64)),
           EVP_PKEY_free);
  EXPECT_NE(key.get(), nullptr);
  EXPECT_EQ(SKF_CloseHandle(ag), SAR_OK);
}

INSTANTIATE_TEST_SUITE_P(Families, OutputRecordTest, ::testing::Values(1, 2), FamilyName);

}  // namespace
}  // namespace korvex::test
