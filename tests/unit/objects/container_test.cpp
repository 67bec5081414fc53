// The key pairs of a container over a stub command set: a generated key is taken only from
// a public-key reply of the form and size asked for; anything else is no key.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "device/kx_dev.h"
#include "objects/application.h"
#include "objects/container.h"
#include "objects/token_link.h"

namespace korvex {
namespace {

using Bytes = std::vector<uint8_t>;

// A container "C" in slot 1 that answers its public key with `publicKey`.
class KeyPairDev : public CKXDev {
 public:
  KeyPairDev() : CKXDev(config::CurrentSettings()) {}
  uint32_t SendSCSI(const uint8_t*, const uint32_t*, const uint32_t*, uint8_t*, uint32_t*) override {
    return kHostIoFailed;
  }
  uint32_t SelectAndAuthenticate(uint16_t index, char*, size_t) override {
    selectedApp_ = index;
    return 0;
  }
  uint32_t SelectApplicationDir(uint16_t) override { return 0; }
  // Every read returns the same created container "C" in its initial state, whatever was written
  // before. Writes are merely counted, so tests judge them by number and not by content.
  uint32_t ReadContainerTable(uint8_t record[kContainerRecordSize]) override {
    std::memset(record, 0, kContainerRecordSize);
    record[0] = 'C';
    record[ContainerRecord::kState] = ContainerRecord::kStateCreated;
    return 0;
  }
  uint32_t WriteContainerTable(const uint8_t*) override {
    ++writes;
    return 0;
  }
  uint32_t GenKeyPair(uint8_t, uint8_t) override { return 0; }
  uint32_t ExportPublicKey(uint8_t, uint8_t* out, uint32_t* outLen) override {
    // A reply that does not fit is refused before the copy, so a test can use a key of any size
    // without overrunning the caller's buffer. On success the length is replaced by the actual
    // size.
    if (publicKey.size() > *outLen) return kHostReplyTooLong;
    std::memcpy(out, publicKey.data(), publicKey.size());
    *outLen = static_cast<uint32_t>(publicKey.size());
    return 0;
  }
  Bytes publicKey;
  int writes = 0;
};

class StubToken : public ITokenLink {
 public:
  explicit StubToken(CKXDev* dev) : dev_(dev) {}
  CKXDev* Device() override { return dev_; }
  uint32_t CloseApplication(HandleRecord*) override { return 0; }
  uint32_t CloseDigest(HandleRecord*) override { return 0; }

 private:
  CKXDev* dev_;
};

Bytes Rsa(size_t k) {
  // Builds a reply of k + 8 bytes: a tag and a length byte, k filler bytes for the modulus, then
  // 0x65, 0x04 and four more bytes. The length is kept modulo 256, so k = 128 gives 0x80 but k =
  // 256 gives 0.
  Bytes r(k + 8, 0x33);
  r[0] = 0x6E;
  r[1] = static_cast<uint8_t>(k % 256);
  r[k + 2] = 0x65;
  r[k + 3] = 0x04;
  return r;
}

Bytes Sm2(uint8_t first, uint8_t second) {
  Bytes k(68);
  // Each byte holds its own position, so a coordinate shows where in the reply it came from: the
  // first one starts with 2 and the second with 36.
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i);
  k[0] = first;
  k[1] = 0x20;
  k[34] = second;
  k[35] = 0x20;
  return k;
}

class ContainerKeyPairTest : public ::testing::Test {
 protected:
  KeyPairDev dev_;
  StubToken token_{&dev_};
  CHandlePool pool_{0};
  CApplication app_{&token_, 1, pool_};
  CContainer container_{&app_, "C", 1, pool_};
};

TEST_F(ContainerKeyPairTest, RsaKeysOnlyOfTheSizeAsked) {
  struct Case {
    ULONG bits;
    Bytes reply;
    uint32_t result;
  } cases[] = {{1024, Rsa(128), SAR_OK},
               {2048, Rsa(256), SAR_OK},
               {1024, Rsa(256), SAR_KEYNOTFOUNTERR},  // a 2048-bit key is no 1024-bit one
               {2048, Rsa(128), SAR_KEYNOTFOUNTERR},
               {1024, Sm2(0x58, 0x59), SAR_KEYNOTFOUNTERR}};
  for (const Case& c : cases) {
    dev_.publicKey = c.reply;
    dev_.writes = 0;
    RSAPUBLICKEYBLOB blob{};
    EXPECT_EQ(container_.GenRSAKeyPair(c.bits, &blob), c.result) << c.bits << "/" << c.reply.size();
    // One record write is expected for an accepted key and none for a refused one. The counter is
    // reset for each case, so an earlier success cannot hide a wrong write.
    EXPECT_EQ(dev_.writes, c.result == SAR_OK ? 1 : 0);  // the record marks only a key it got
    if (c.result == SAR_OK) {
      EXPECT_EQ(ULONG{blob.BitLen}, c.bits);
    }
  }
}

TEST_F(ContainerKeyPairTest, Sm2KeysOnlyInATaggedForm) {
  ECCPUBLICKEYBLOB blob{};
  dev_.publicKey = Sm2(0x59, 0x58);  // Y first: swapped back into place
  ASSERT_EQ(container_.GenECCKeyPair(SGD_SM2_1, &blob), SAR_OK);
  // Index 32 is the first used byte of a right-aligned 64-byte field. With the 0x59 tag in front,
  // the coordinate starting with 2 belongs to Y and the one starting with 36 to X; with the tags
  // the other way round, X gets the 2.
  EXPECT_EQ(blob.YCoordinate[32], 2);
  EXPECT_EQ(blob.XCoordinate[32], 36);
  dev_.publicKey = Sm2(0x58, 0x59);
  ASSERT_EQ(container_.GenECCKeyPair(SGD_SM2_1, &blob), SAR_OK);
  EXPECT_EQ(blob.XCoordinate[32], 2);
  // Two replies that must be refused: one in the RSA form, and one that has the right length of 68
  // bytes but no coordinate tags, so checking the size alone would not be enough.
  for (const Bytes& reply : {Rsa(128), Bytes(68, 0x30)}) {
    dev_.publicKey = reply;
    dev_.writes = 0;
    EXPECT_EQ(container_.GenECCKeyPair(SGD_SM2_1, &blob), SAR_KEYNOTFOUNTERR) << reply.size();
    EXPECT_EQ(dev_.writes, 0);
  }
}

}  // namespace
}  // namespace korvex
