// The session key's host side over a stub command set that enciphers with OpenSSL's SM4: how
// runs are cut into the key's pieces, CBC chaining across them, in-place use, failures of the
// key (passed on unchanged, the operation reset) and the key's release when the object goes;
// and host-held keys, which never reach the command set.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

#include "device/kx_dev.h"
#include "objects/application.h"
#include "objects/container.h"
#include "objects/session_key.h"
#include "objects/token_link.h"

namespace korvex {
namespace {

using Bytes = std::vector<uint8_t>;

// Drives CKey over a command set replaced by CipherDev, which does the key's work with OpenSSL and
// logs each command's data length. Calls go from CKey through the container, application and
// StubToken to that device, and the expected bytes come from this same helper run over the whole
// input at once. A test therefore checks how the host cuts, chains and reassembles runs, not the
// cipher itself. The log and the failure switches in the device are shared by all steps of a test,
// so a step that counts pieces clears the log first.
Bytes OpenSslSm4(bool encrypt, bool cbc, const Bytes& key, const Bytes& iv, const Bytes& in) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(ctx, cbc ? EVP_sm4_cbc() : EVP_sm4_ecb(), nullptr, key.data(), cbc ? iv.data() : nullptr,
                    encrypt ? 1 : 0);
  // Without padding the result is as long as the input, which the piece lengths and the
  // one-byte-short reply rely on. Input must then be whole 16-byte blocks.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  // EVP_CipherUpdate may write up to one block more than it was given, so there is room for 16
  // extra bytes until the resize to n + m.
  Bytes out(in.size() + 16);
  int n = 0, m = 0;
  EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
  EVP_CipherFinal_ex(ctx, out.data() + n, &m);
  out.resize(static_cast<size_t>(n + m));
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

// Enciphers as the key does: mode 0 ECB, mode 1 CBC with the chaining value first.
class CipherDev : public CKXDev {
 public:
  CipherDev() : CKXDev(config::CurrentSettings()) {}
  // The raw transport fails outright, so only the commands overridden below can succeed.
  uint32_t SendSCSI(const uint8_t*, const uint32_t*, const uint32_t*, uint8_t*, uint32_t*) override {
    return kHostIoFailed;
  }
  uint32_t SelectAndAuthenticate(uint16_t index, char*, size_t) override {
    selectedApp_ = index;
    return 0;
  }
  uint32_t EncryptData(uint8_t mode, const uint8_t* data, uint32_t length, uint16_t keyId, uint8_t* out,
                       uint32_t* outLen) override {
    return Cipher(true, mode, data, length, keyId, out, outLen);
  }
  uint32_t DecryptData(uint8_t mode, const uint8_t* data, uint32_t length, uint16_t keyId, uint8_t* out,
                       uint32_t* outLen) override {
    return Cipher(false, mode, data, length, keyId, out, outLen);
  }
  // Keeps the ids in order of release, repeats included, so a test can tell one release from two
  // or none.
  uint32_t DestroySessionKey(uint16_t keyId) override {
    destroyed.push_back(keyId);
    return 0;
  }

  Bytes key = Bytes(16, 0x5A);
  std::vector<uint32_t> pieces;  // command data lengths
  std::vector<uint16_t> destroyed;
  int failAt = -1;  // the piece that fails (0-based), -1 none
  uint32_t failure = 0x80106A80;
  bool shortReply = false;

 private:
  // In CBC mode the first 16 bytes of the command data are the chaining value and only the rest is
  // text: a 48-byte command yields 32 bytes. The result is built apart and copied at the end, so
  // data and out may overlap.
  uint32_t Cipher(bool encrypt, uint8_t mode, const uint8_t* data, uint32_t length, uint16_t keyId, uint8_t* out,
                  uint32_t* outLen) {
    // Each device-held key in these tests is built with id 7, so another value means the id was
    // changed on its way down.
    EXPECT_EQ(keyId, 7u);
    // Logged before the failure check, so the failing piece counts too: with failAt at 1, the call
    // that brings the log to two entries fails. Clearing the log restarts that count.
    pieces.push_back(length);
    if (failAt >= 0 && pieces.size() == static_cast<size_t>(failAt) + 1) return failure;
    const bool cbc = mode == 1;
    const Bytes iv = cbc ? Bytes(data, data + 16) : Bytes();
    const Bytes in(data + (cbc ? 16 : 0), data + length);
    Bytes res = OpenSslSm4(encrypt, cbc, key, iv, in);
    if (shortReply) res.pop_back();
    // On entry outLen holds the room in out, and a longer result is refused before anything is
    // copied.
    if (res.size() > *outLen) return kHostReplyTooLong;
    std::memcpy(out, res.data(), res.size());
    *outLen = static_cast<uint32_t>(res.size());
    return 0;
  }
};

// Hands the object tree its device without owning it. Both close calls report success and do
// nothing.
class StubToken : public ITokenLink {
 public:
  explicit StubToken(CKXDev* dev) : dev_(dev) {}
  CKXDev* Device() override { return dev_; }
  uint32_t CloseApplication(HandleRecord*) override { return 0; }
  uint32_t CloseDigest(HandleRecord*) override { return 0; }

 private:
  CKXDev* dev_;
};

class KeyTest : public ::testing::Test {
 protected:
  // The chaining value is filled in for ECB runs as well. Padding type 0 leaves lengths alone,
  // while type 1 fills up the last block.
  BLOCKCIPHERPARAM Param(ULONG padding) {
    BLOCKCIPHERPARAM p{};
    std::memcpy(p.IV, iv_.data(), 16);
    p.IVLen = 16;
    p.PaddingType = padding;
    return p;
  }
  // The bytes repeat only after 256, because 13 is odd, so the 16 blocks in such a stretch all
  // differ and a swapped or repeated block shows.
  Bytes Data(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 13 + 1);
    return b;
  }
  // Declaration order matters: each object below takes the address of an earlier one, and
  // destruction runs in reverse, so the device outlives the token, application and container that
  // lead to it.
  CipherDev dev_;
  StubToken token_{&dev_};
  CHandlePool pool_{0};
  CApplication app_{&token_, 1, pool_};
  CContainer container_{&app_, "C", 1, pool_};
  Bytes iv_ = Bytes(16, 0x21);
};

TEST_F(KeyTest, RunsAreCutIntoTheKeysPiecesAndChained) {
  const Bytes plain = Data(1000);
  for (bool cbc : {false, true}) {
    SCOPED_TRACE(cbc ? "CBC" : "ECB");
    CKey key(&container_, 7, cbc ? SGD_SM4_CBC : SGD_SM4_ECB);
    dev_.pieces.clear();
    ASSERT_EQ(key.EncryptInit(Param(0)), SAR_OK);
    Bytes out(992);
    ULONG n = static_cast<ULONG>(out.size());
    ASSERT_EQ(key.Encrypt(plain.data(), 992, out.data(), &n), SAR_OK);
    EXPECT_EQ(out, OpenSslSm4(true, cbc, dev_.key, iv_, Bytes(plain.begin(), plain.begin() + 992)));
    // A command carries at most 256 bytes. For 992 bytes ECB sends 3 x 256 + 224. CBC spends 16 of
    // each command on the chaining value, so it sends 4 x 240 bytes of text and then 32, logged as
    // 256 four times and 48.
    const std::vector<uint32_t> expect =
        cbc ? std::vector<uint32_t>{256, 256, 256, 256, 48} : std::vector<uint32_t>{256, 256, 256, 224};
    EXPECT_EQ(dev_.pieces, expect);
    // In place, across pieces, and back.
    Bytes buf = out;
    // In-place CBC decryption is the hard case: the next piece chains on the last ciphertext block
    // of this one, which the output overwrites, so it has to be kept beforehand.
    ASSERT_EQ(key.DecryptInit(Param(0)), SAR_OK);
    n = static_cast<ULONG>(buf.size());
    ASSERT_EQ(key.Decrypt(buf.data(), 992, buf.data(), &n), SAR_OK);
    EXPECT_EQ(buf, Bytes(plain.begin(), plain.begin() + 992));
  }
}

TEST_F(KeyTest, FailuresOfTheKeyPassUnchangedAndResetTheOperation) {
  CKey key(&container_, 7, SGD_SM4_CBC);
  const Bytes plain = Data(600);
  Bytes out(616);
  ULONG n = static_cast<ULONG>(out.size());
  dev_.failAt = 1;
  ASSERT_EQ(key.EncryptInit(Param(1)), SAR_OK);
  EXPECT_EQ(key.Encrypt(plain.data(), 600, out.data(), &n), 0x80106A80u);
  // The failed run ended the operation, so a second call needs a new EncryptInit, although the
  // arguments are the same.
  EXPECT_EQ(key.Encrypt(plain.data(), 600, out.data(), &n), SAR_NOTINITIALIZEERR);
  // Restarts the piece count, so the decryption below again gets through its first piece and fails
  // on the second.
  dev_.pieces.clear();
  ASSERT_EQ(key.DecryptInit(Param(0)), SAR_OK);
  n = static_cast<ULONG>(out.size());
  EXPECT_EQ(key.DecryptUpdate(plain.data(), 592, out.data(), &n), 0x80106A80u);
  EXPECT_EQ(key.DecryptFinal(out.data(), &n), SAR_NOTINITIALIZEERR);
  // A piece that comes back at another length is a failure, not a shorter result.
  dev_.failAt = -1;
  dev_.shortReply = true;
  ASSERT_EQ(key.EncryptInit(Param(0)), SAR_OK);
  n = static_cast<ULONG>(out.size());
  // 32 bytes fit one command, whose reply is 31 bytes long. The caller's length stays at 616, as
  // the next check shows.
  EXPECT_EQ(key.Encrypt(plain.data(), 32, out.data(), &n), SAR_FAIL);
  EXPECT_EQ(n, out.size());
}

TEST_F(KeyTest, StreamedRunsMatchOneShotRuns) {
  dev_.shortReply = false;
  CKey key(&container_, 7, SGD_SM4_CBC);
  const Bytes plain = Data(777);
  ASSERT_EQ(key.EncryptInit(Param(1)), SAR_OK);
  Bytes whole(800);
  ULONG n = static_cast<ULONG>(whole.size());
  ASSERT_EQ(key.Encrypt(plain.data(), 777, whole.data(), &n), SAR_OK);
  whole.resize(n);
  ASSERT_EQ(whole.size(), 784u);
  ASSERT_EQ(key.EncryptInit(Param(1)), SAR_OK);
  Bytes streamed;
  // Steps grow as 1, 4, 13, 40, 121, 364 and a last 234, which makes 777. Runs thus end inside
  // blocks, on both sides of a block edge and beyond one command.
  for (size_t at = 0, step = 1; at < plain.size(); at += step, step = step * 3 + 1) {
    const size_t len = std::min(step, plain.size() - at);
    // Up to 15 bytes held back from earlier calls can complete a block in this one, hence 16 bytes
    // more than the input.
    Bytes out(len + 16);
    n = static_cast<ULONG>(out.size());
    ASSERT_EQ(key.EncryptUpdate(plain.data() + at, static_cast<ULONG>(len), out.data(), &n), SAR_OK);
    streamed.insert(streamed.end(), out.begin(), out.begin() + n);
  }
  // 777 is 48 blocks and 9 bytes. Those 9 are padded to one last block, which gives the 784 bytes
  // of the one-shot run.
  Bytes last(16);
  n = 16;
  ASSERT_EQ(key.EncryptFinal(last.data(), &n), SAR_OK);
  streamed.insert(streamed.end(), last.begin(), last.begin() + n);
  EXPECT_EQ(streamed, whole);
}

TEST_F(KeyTest, TheKeyIsReleasedWhenTheObjectGoes) {
  { CKey key(&container_, 7, SGD_SM4_ECB); }
  EXPECT_EQ(dev_.destroyed, std::vector<uint16_t>{7});
}

TEST_F(KeyTest, HostKeysEncipherOnTheHostAndReleaseNothingOnTheKey) {
  const Bytes hostKey(16, 0x3C);
  const Bytes plain = Data(512);
  for (bool cbc : {false, true}) {
    CKey key(&token_, pool_, hostKey.data(), cbc ? SGD_SM4_CBC : SGD_SM4_ECB);
    EXPECT_TRUE(key.OnHost());
    ASSERT_EQ(key.EncryptInit(Param(0)), SAR_OK);
    Bytes out(plain.size());
    ULONG n = static_cast<ULONG>(out.size());
    ASSERT_EQ(key.Encrypt(plain.data(), 512, out.data(), &n), SAR_OK);
    // The expected value uses the host key, whose bytes differ from the device's, so a run sent to
    // the device would not match either.
    EXPECT_EQ(out, OpenSslSm4(true, cbc, hostKey, iv_, plain));
  }
  // A wiped key (its key unplugged) enciphers nothing more.
  CKey gone(&token_, pool_, hostKey.data(), SGD_SM4_ECB);
  gone.WipeHostKey();
  // Init still succeeds after the wipe. The missing key is reported by the first call that needs
  // it.
  ASSERT_EQ(gone.EncryptInit(Param(0)), SAR_OK);
  Bytes out(16);
  ULONG n = 16;
  EXPECT_EQ(gone.Encrypt(plain.data(), 16, out.data(), &n), SAR_KEYNOTFOUNTERR);
  EXPECT_EQ(CKey::CheckHostAlgorithm(SGD_SM4_MAC), SAR_OK);
  EXPECT_EQ(CKey::CheckHostAlgorithm(SGD_SM1_CBC), SAR_NOTSUPPORTYETERR);
  EXPECT_EQ(CKey::CheckHostAlgorithm(0x404), SAR_KEYINFOTYPEERR);
  // Neither the runs nor the objects' end reached the command set.
  EXPECT_TRUE(dev_.pieces.empty());
  // Covers the two keys of the loop, which have ended by now. The wiped key is still alive here.
  EXPECT_TRUE(dev_.destroyed.empty());
}

TEST(SymmAlg, ClassesAndModes) {
  EXPECT_EQ(SymmAlg::ClassCode(SGD_SM4_CBC), 1);
  EXPECT_EQ(SymmAlg::ClassCode(SGD_SSF33_ECB), 2);
  EXPECT_EQ(SymmAlg::ClassCode(SGD_SM1_MAC), 3);
  // A value that belongs to no class gives 0. The last check below passes the same number, 0x801,
  // and it is refused there too.
  EXPECT_EQ(SymmAlg::ClassCode(0x801), 0);
  EXPECT_TRUE(SymmAlg::Accepted(SGD_SM4_MAC, true));
  // The flag decides only whether a MAC algorithm may pass; it does not let unknown values
  // through.
  EXPECT_FALSE(SymmAlg::Accepted(SGD_SM4_MAC, false));
  EXPECT_FALSE(SymmAlg::Accepted(0x403, true));
  EXPECT_FALSE(SymmAlg::Accepted(0x800 | 0x01, true));
}

}  // namespace
}  // namespace korvex
