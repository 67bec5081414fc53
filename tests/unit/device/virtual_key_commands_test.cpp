// The command layer against the virtual key, for both families: every command family driven
// through CKXDev, results checked with OpenSSL, and the exchange sequences counted.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "config/settings.h"
#include "device/kx_dev_udk.h"
#include "fake_device.h"
#include "platform/virtual/virtual_backend.h"
#include "sm2_oracle.h"
#include "test_util.h"

namespace korvex {
namespace {

using test::Bytes;

// Counts and keeps the command blocks that reach the key.
class Recorder final : public platform::IDeviceBackend {
 public:
  explicit Recorder(std::unique_ptr<platform::IDeviceBackend> inner) : inner_(std::move(inner)) {}
  bool EnumerateDiskInterfaces(std::vector<std::string>& paths) override {
    return inner_->EnumerateDiskInterfaces(paths);
  }
  // Each opened device is wrapped in a Tap that writes into this recorder's vector through a raw
  // pointer, so the recorder must outlive the devices it hands out. A null from the inner backend
  // is passed on as null, so a failed open still looks like one to the command layer.
  std::unique_ptr<platform::IDevice> OpenDevice(const std::string& path) override {
    auto d = inner_->OpenDevice(path);
    if (d == nullptr) return nullptr;
    return std::make_unique<Tap>(std::move(d), &ins);
  }
  // One log for all devices opened through this backend. It grows from the first Open on, so a
  // test that compares exact sequences must clear it just before the call it measures.
  std::vector<uint8_t> ins;  // instruction byte of every exchange

 private:
  struct Tap final : platform::IDevice {
    Tap(std::unique_ptr<platform::IDevice> d, std::vector<uint8_t>* log) : inner(std::move(d)), log(log) {}
    bool Exchange(platform::PassThroughRequest& r) override {
      // Logged before the exchange runs, so a command that the key refuses or that fails on the
      // way is counted too. The refused first authentication shows up in the expected sequences
      // because of this.
      log->push_back(r.cdb[2]);
      return inner->Exchange(r);
    }
    std::unique_ptr<platform::IDevice> inner;
    std::vector<uint8_t>* log;
  };
  std::unique_ptr<platform::IDeviceBackend> inner_;
};

// Runs each test once per key family on a key file of its own. SetUp creates the file with the
// command-line tool, finds it through the recording backend and opens it, so PIN counters, labels
// and files left by one test cannot reach another.
class VKeyDeviceTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    const int family = GetParam();
    serial_ = family == 1 ? "KX000000000001" : "TL000000000002";
    // The model option is added for family 2 alone. The path is put in single quotes because the
    // string goes through the shell, and the tool's normal output is dropped while its errors stay
    // visible.
    std::string cmd = std::string(KORVEX_SKFTOOL) + " vkey create --family " + std::to_string(family) + " --serial " +
                      serial_ + (family == 2 ? " --model PLV-01" : "") + " '" + (dir_ / "k.vkey") + "' >/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    recorder_ = std::make_unique<Recorder>(platform::MakeVirtualBackend(dir_.path(), platform::LibraryDir()));
    std::vector<std::string> paths;
    ASSERT_TRUE(recorder_->EnumerateDiskInterfaces(paths));
    // The temporary directory holds just the one key file, so a count other than 1 means the
    // enumeration missed it or picked up something else, and paths[0] below would not be the key
    // under test.
    ASSERT_EQ(paths.size(), 1u);
    dev_ = std::make_unique<CKXDevUdk>(config::CurrentSettings(), recorder_.get());
    // Open takes the family and the path joined by two bars, for example "1||" followed by the
    // path of k.vkey.
    const std::string id = std::to_string(family) + "||" + paths[0];
    const uint32_t slot = 1;
    ASSERT_EQ(dev_->Open(id.c_str(), &slot), 0u);
    app_ = dev_->GetFirstAppIndex();
  }
  // Selects the application and logs the user in with the factory PIN.
  void Login() {
    // Selection has to come first, as the PIN is checked inside the selected application. On a new
    // key this call also goes through the re-provisioning exchanges, so a test that counts
    // exchanges should clear the log after Login.
    ASSERT_EQ(dev_->SelectAndAuthenticate(app_), 0u);
    ASSERT_EQ(dev_->VerifyPIN(config::CurrentSettings().defaultUserPin.c_str(), true), 0u);
  }
  std::vector<uint8_t>& Ins() { return recorder_->ins; }

  // Members are destroyed in reverse order: the device goes first, then the recorder it points to,
  // then the directory with the key file. Moving dev_ above recorder_ would leave the device with
  // a dangling backend pointer during its destruction.
  test::TempDir dir_;
  std::string serial_;
  std::unique_ptr<Recorder> recorder_;
  std::unique_ptr<CKXDevUdk> dev_;
  uint16_t app_ = 0;
};

TEST_P(VKeyDeviceTest, SerialAndFirstAuthenticationReprovisions) {
  EXPECT_EQ(dev_->Serial(), serial_);
  EXPECT_EQ(dev_->Family(), static_cast<uint32_t>(GetParam()));
  EXPECT_EQ(dev_->GetAppIndexLimit() - dev_->GetFirstAppIndex(), 1);
  Ins().clear();
  ASSERT_EQ(dev_->SelectAndAuthenticate(app_), 0u);
  // select, then: challenge, authentication (refused 63Cx), challenge, re-provisioning,
  // challenge, authentication.
  EXPECT_EQ(Ins(), (std::vector<uint8_t>{0x01, 0x04, 0x05, 0x04, 0x06, 0x04, 0x05}));
  Ins().clear();
  // The first selection installed the authentication key, so the second one needs just three
  // exchanges: select (01), challenge (04) and authentication (05), with no refusal and no 06.
  ASSERT_EQ(dev_->SelectAndAuthenticate(app_), 0u);
  EXPECT_EQ(Ins(), (std::vector<uint8_t>{0x01, 0x04, 0x05}));
  // A wrong key is refused and not installed.
  uint8_t wrong[16] = {1};
  EXPECT_TRUE(IsWrongPinStatus(dev_->InternalAuth(wrong)));
  EXPECT_EQ(dev_->SelectAndAuthenticate(app_), 0u);
}

TEST_P(VKeyDeviceTest, TokenInformationLabelAndRandom) {
  ASSERT_EQ(dev_->SelectAndAuthenticate(app_), 0u);
  TokenInfo info{};
  const uint32_t kind0 = 0, kind1 = 1, kind2 = 2;
  ASSERT_EQ(dev_->GetTokenInfo(info.bytes, &kind0), 0u);
  EXPECT_TRUE(info.Flags() & kTokenInitialized);
  // Both serials are exactly 14 characters long (two letters and twelve digits), so the comparison
  // covers the whole serial and leaves out the string's terminator.
  EXPECT_EQ(0, std::memcmp(info.bytes + TokenInfo::kSerial, serial_.data(), 14));
  uint8_t record[kAppRecordSize];
  ASSERT_EQ(dev_->GetTokenInfo(record, &kind2), 0u);
  EXPECT_EQ(record[0], 0xFF);  // a fresh slot
  EXPECT_EQ(dev_->GetTokenInfo(record, &kind1), kHostUnsupportedKind);

  EXPECT_EQ(dev_->SetLabel("first"), kSwNotLoggedIn);  // the record write is protected
  Login();
  // A label of 32 characters fills the field completely and leaves no room for a terminator. That
  // is why the label read back is turned into a string with an explicit length.
  ASSERT_EQ(dev_->SetLabel(std::string(32, 'L').c_str()), 0u);
  uint8_t label[32];
  ASSERT_EQ(dev_->GetLabel(label), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(label), 32), std::string(32, 'L'));
  ASSERT_EQ(dev_->SetLabel("short"), 0u);
  ASSERT_EQ(dev_->GetLabel(label), 0u);
  // Six bytes are compared, the five letters and a zero. The previous label was 32 times 'L', so
  // without the zero in byte 5 the old text would show through after "short".
  EXPECT_EQ(std::string(reinterpret_cast<char*>(label), 6), std::string("short\0", 6));

  std::vector<uint8_t> a(600), b(600);
  const uint32_t n = 600;
  ASSERT_EQ(dev_->GenRandomLong(a.data(), &n), 0u);
  ASSERT_EQ(dev_->GenRandomLong(b.data(), &n), 0u);
  EXPECT_NE(a, b);
  uint32_t space = 0;
  EXPECT_EQ(dev_->GetFreeSpace(&space), 0u);
}

TEST_P(VKeyDeviceTest, PinsCountDownBlockAndUnblock) {
  const config::Settings& s = config::CurrentSettings();
  ASSERT_EQ(dev_->SelectAndAuthenticate(app_), 0u);
  uint32_t tries = 0;
  ASSERT_EQ(dev_->GetPinRetryCount(true, &tries), 0u);
  // No PIN has been tried on this new key yet, so the tries left equal the maximum, and the
  // expected words below are derived from it instead of being fixed.
  const uint32_t max = tries;
  ASSERT_GT(max, 1u);
  // Each wrong PIN must lower the low digit by one. With a maximum of 3 the loop expects
  // 0x801063C2 and then 0x801063C1; the last try, which blocks the PIN, is checked separately
  // after it.
  for (uint32_t left = max - 1; left > 0; --left) EXPECT_EQ(dev_->VerifyPIN("00000000", true), 0x801063C0u + left);
  EXPECT_EQ(dev_->VerifyPIN("00000000", true), kSwWrongPinNoTries);
  EXPECT_EQ(dev_->VerifyPIN(s.defaultUserPin.c_str(), true), kSwWrongPinNoTries);  // blocked: 6983
  TokenInfo info{};
  const uint32_t kind0 = 0;
  ASSERT_EQ(dev_->GetTokenInfo(info.bytes, &kind0), 0u);
  EXPECT_TRUE(info.Flags() & kUserPinLocked);

  // A wrong admin PIN must not unblock anything. It also uses up an admin try, yet the right admin
  // PIN has to work straight afterwards.
  EXPECT_TRUE(IsWrongPinStatus(dev_->UnblockPIN("99999999", "13572468")));
  ASSERT_EQ(dev_->UnblockPIN(s.defaultAdminPin.c_str(), "13572468"), 0u);
  EXPECT_TRUE(dev_->HasCachedPin());
  ASSERT_EQ(dev_->GetTokenInfo(info.bytes, &kind0), 0u);
  EXPECT_FALSE(info.Flags() & kUserPinLocked);
  EXPECT_TRUE(info.Flags() & kUserPinChanged);
  EXPECT_EQ(dev_->VerifyPIN("13572468", true), 0u);

  ASSERT_EQ(dev_->ChangePIN("13572468", "24681357", true), 0u);
  EXPECT_EQ(dev_->VerifyPIN("24681357", true), 0u);
  // "13572468" was replaced two calls earlier, so it is now a wrong old PIN. The successful
  // verification just before reset the counter, which is why exactly one try is gone: max - 1 are
  // left. The failed change must also drop the cached PIN.
  EXPECT_EQ(dev_->ChangePIN("13572468", "11112222", true), 0x801063C0u + max - 1);
  EXPECT_FALSE(dev_->HasCachedPin());
  EXPECT_EQ(dev_->VerifyPIN(s.defaultAdminPin.c_str(), false), 0u);
}

TEST_P(VKeyDeviceTest, DeviceAuthenticationAndKeyChange) {
  const std::string& key = config::CurrentSettings().defaultDevAuthKey;
  ASSERT_EQ(dev_->SelectAndAuthenticate(app_), 0u);
  EXPECT_EQ(dev_->DevAuthWithKey(reinterpret_cast<const uint8_t*>(key.data()), 16), 0u);
  // The cryptogram made outside, with OpenSSL, over the key's challenge.
  uint8_t challenge[16] = {};
  // The manual form of what DevAuthWithKey does in one call: fetch 16 random bytes from the key,
  // encrypt them as a single SM4 block under the shared key, and send the result back. No other
  // challenge may be requested in between, since the cryptogram answers this one.
  ASSERT_EQ(dev_->GenRandom(challenge, 16), 0u);
  Bytes crypt = test::Sm4(true, "SM4-ECB", Bytes(key.begin(), key.end()), {}, Bytes(challenge, challenge + 16));
  EXPECT_EQ(dev_->DevAuth(crypt.data(), 16), 0u);
  EXPECT_EQ(dev_->DevAuth(crypt.data(), 15), kSwConditions);
  const uint8_t wrong[16] = {};
  EXPECT_NE(dev_->DevAuthWithKey(wrong, 16), 0u);

  const uint8_t fresh[16] = {'n', 'e', 'w', '-', 'd', 'e', 'v', '-', 'a', 'u', 't', 'h', '-', 'k', 'e', 'y'};
  const uint32_t sixteen = 16, fifteen = 15;
  EXPECT_EQ(dev_->ChangeDevAuthKey(nullptr, &sixteen, fresh, &fifteen), kSwConditions);
  // The latest authentication attempt failed, so the key refuses to replace its authentication key
  // even though earlier attempts succeeded. Once the right key has been presented again, the same
  // call goes through.
  EXPECT_EQ(dev_->ChangeDevAuthKey(nullptr, &sixteen, fresh, &sixteen), kSwNotLoggedIn);  // authenticate first
  ASSERT_EQ(dev_->DevAuthWithKey(reinterpret_cast<const uint8_t*>(key.data()), 16), 0u);
  ASSERT_EQ(dev_->ChangeDevAuthKey(nullptr, &sixteen, fresh, &sixteen), 0u);
  // After the change the new key must authenticate and the old one must fail, which shows that the
  // key was replaced and not merely added.
  EXPECT_EQ(dev_->DevAuthWithKey(fresh, 16), 0u);
  EXPECT_NE(dev_->DevAuthWithKey(reinterpret_cast<const uint8_t*>(key.data()), 16), 0u);
}

TEST_P(VKeyDeviceTest, Files) {
  ASSERT_EQ(dev_->SelectAndAuthenticate(app_), 0u);
  uint32_t cap = 64;
  uint8_t list[64];
  ASSERT_EQ(dev_->EnumFiles(list, &cap), 0u);  // none yet
  EXPECT_EQ(cap, 0u);
  EXPECT_EQ(dev_->CreateFile("doc", 600, 0xFF, 0xFF), kSwNotLoggedIn);
  Login();
  ASSERT_EQ(dev_->CreateFile("doc", 600, 0xFF, 0xFF), 0u);
  ASSERT_EQ(dev_->CreateFile(std::string(32, 'n').c_str(), 1, 0x10, 0x10), 0u);
  cap = sizeof list;
  ASSERT_EQ(dev_->EnumFiles(list, &cap), 0u);
  // The list is a run of zero-terminated names closed by one more zero: "doc" takes 4 bytes, the
  // 32-letter name takes 33, and the end mark 1, together 38. The capacity passed in is
  // overwritten with this length, so it must be set again before every call.
  EXPECT_EQ(cap, 4u + 33u + 1u);
  uint32_t size = 0, rr = 0, wr = 0;
  ASSERT_EQ(dev_->GetFileInfo("doc", &size, &rr, &wr), 0u);
  EXPECT_EQ(size, 600u);
  EXPECT_EQ(rr, 0xFFu);

  Bytes data(600);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 3);
  ASSERT_EQ(dev_->WriteFile("doc", 0, data.data(), 600), 0u);
  const Bytes patch(7, 0xEE);
  ASSERT_EQ(dev_->WriteFile("doc", 261, patch.data(), 7), 0u);  // between two 256-byte steps
  // The same patch is applied to the local copy, so reading back all 600 bytes proves both that
  // bytes 261 to 267 changed and that their neighbours did not.
  std::copy(patch.begin(), patch.end(), data.begin() + 261);
  uint8_t out[600];
  uint32_t len = sizeof out;
  ASSERT_EQ(dev_->ReadFile("doc", 0, 600, out, &len), 0u);
  EXPECT_EQ(Bytes(out, out + len), data);
  len = 100;
  // Bytes 250 to 349 straddle the 256-byte step, so the read has to be put together correctly at
  // an offset that is not a multiple of the step.
  ASSERT_EQ(dev_->ReadFile("doc", 250, 100, out, &len), 0u);
  EXPECT_EQ(Bytes(out, out + len), Bytes(data.begin() + 250, data.begin() + 350));
  len = 100;
  ASSERT_EQ(dev_->ReadFile("doc", 550, 100, out, &len), 0u);  // past the end: what there is
  // The file has 600 bytes and the read starts at 550, so 50 of the 100 bytes asked for exist. The
  // call succeeds and reports the shorter length.
  EXPECT_EQ(len, 50u);

  EXPECT_NE(dev_->GetFileInfo("none", &size, &rr, &wr), 0u);
  ASSERT_EQ(dev_->DeleteFile("doc"), 0u);
  EXPECT_NE(dev_->GetFileInfo("doc", &size, &rr, &wr), 0u);
}

TEST_P(VKeyDeviceTest, SignVerifyAndAsymmetricEncryption) {
  Login();
  ASSERT_EQ(dev_->SelectApplicationDir(1), 0u);
  uint8_t record[kContainerRecordSize];
  ASSERT_EQ(dev_->ReadContainerTable(record), 0u);
  std::memset(record, 0, sizeof record);
  std::memcpy(record, "C1", 2);
  record[64] = 1;
  ASSERT_EQ(dev_->WriteContainerTable(record), 0u);
  uint8_t back[kContainerRecordSize];
  ASSERT_EQ(dev_->ReadContainerTable(back), 0u);
  EXPECT_EQ(0, std::memcmp(back, record, sizeof record));

  ASSERT_EQ(dev_->GenKeyPair(0, 0x41), 0u);
  uint8_t pub[2048];
  uint32_t n = sizeof pub;
  ASSERT_EQ(dev_->ExportPublicKey(0, pub, &n), 0u);
  ASSERT_EQ(n, kTaggedEccKeySize);
  ASSERT_EQ(pub[0], 0x58);
  // The exported key is two tagged coordinates: tag and length in bytes 0 and 1, X in 2 to 33,
  // another tag and length in 34 and 35, Y in 36 to 67. The tag 0x58 checked above is what makes
  // the first one X.
  const Bytes x(pub + 2, pub + 34), y(pub + 36, pub + 68);
  EVP_PKEY* key = test::Sm2PublicKey(x, y);
  ASSERT_NE(key, nullptr);

  // The key signs a digest as given; OpenSSL verifies it.
  Bytes e(32);
  for (size_t i = 0; i < 32; ++i) e[i] = static_cast<uint8_t>(i + 1);
  Bytes cmd{0x81};
  cmd.insert(cmd.end(), e.begin(), e.end());
  uint8_t sig[2048];
  n = sizeof sig;
  ASSERT_EQ(dev_->Sign(0, 0, cmd.data(), 33, sig, &n), 0u);
  ASSERT_EQ(n, 64u);
  EXPECT_TRUE(test::Sm2VerifyDigest(key, e, Bytes(sig, sig + 64)));
  // ... and verifies it itself; a changed digest is refused.
  Bytes v(pub, pub + kTaggedEccKeySize);
  // Verify takes everything in one block, in this order: the tagged public key, the 64-byte
  // signature, then 0x81 and the 32-byte digest, the same form that Sign was given.
  v.insert(v.end(), sig, sig + 64);
  v.push_back(0x81);
  v.insert(v.end(), e.begin(), e.end());
  EXPECT_EQ(dev_->Verify(0x10, 0, v.data(), static_cast<uint32_t>(v.size())), 0u);
  // Flips the lowest bit of the last digest byte, from 32 to 33. Key and signature stay as they
  // were, so a refusal can come only from the digest.
  v.back() ^= 1;
  EXPECT_NE(dev_->Verify(0x10, 0, v.data(), static_cast<uint32_t>(v.size())), 0u);

  // The Z value of the key and an identity, as an independent computation gives it.
  uint8_t blob[132] = {};
  // Each coordinate field of the blob is 64 bytes wide and holds its 32 bytes at the right end.
  // After the 4-byte bit length, X therefore starts at 4 + 32 = 36 and Y at 68 + 32 = 100.
  std::memcpy(blob + 36, x.data(), 32);
  std::memcpy(blob + 100, y.data(), 32);
  uint8_t z[260];
  n = sizeof z;
  ASSERT_EQ(dev_->PrepareSm2Digest(blob, reinterpret_cast<const uint8_t*>("1234567812345678"), 16, z, &n), 0u);
  EXPECT_EQ(Bytes(z, z + n), test::Sm2Z(x, y, "1234567812345678"));

  // Encryption to an outside key by the key: OpenSSL cannot decrypt without the private key,
  // so encrypt to the container's own encryption key and let the key decrypt it.
  ASSERT_EQ(dev_->GenKeyPair(1, 0x41), 0u);
  n = sizeof pub;
  ASSERT_EQ(dev_->ExportPublicKey(1, pub, &n), 0u);
  EVP_PKEY* enc = test::Sm2PublicKey(Bytes(pub + 2, pub + 34), Bytes(pub + 36, pub + 68));
  const Bytes secret = {'a', 't', ' ', 'r', 'e', 's', 't', ' ', 'a', 'n', 'd',
                        ' ', 'i', 'n', ' ', 't', 'r', 'a', 'n', 's', 'i', 't'};
  Bytes ct = test::Sm2EncryptRaw(enc, secret);
  uint8_t plain[256];
  n = sizeof plain;
  ASSERT_EQ(dev_->ECCDecrypt(1, ct.data(), static_cast<uint32_t>(ct.size()), plain, &n), 0u);
  EXPECT_EQ(Bytes(plain, plain + n), secret);
  n = 4;
  // With room for 4 bytes the call must fail, but it still reports the 22 bytes needed, so a
  // caller can learn the size and try again.
  EXPECT_EQ(dev_->ECCDecrypt(1, ct.data(), static_cast<uint32_t>(ct.size()), plain, &n), kHostReplyTooLong);
  EXPECT_EQ(n, secret.size());
  // The key's own encryption to that public key decrypts on the key again.
  Bytes ext(pub, pub + kTaggedEccKeySize);
  ext.insert(ext.end(), secret.begin(), secret.end());
  uint8_t c2[2048];
  n = sizeof c2;
  ASSERT_EQ(dev_->ExtECCEncrypt(2, ext.data(), static_cast<uint32_t>(ext.size()), c2, &n), 0u);
  // SM2 ciphertext is 96 bytes longer than its plaintext: 64 for the curve point and 32 for the
  // hash. The 22-byte secret thus gives 118 bytes.
  ASSERT_EQ(n, 96 + secret.size());
  uint32_t m = sizeof plain;
  ASSERT_EQ(dev_->ECCDecrypt(1, c2, n, plain, &m), 0u);
  EXPECT_EQ(Bytes(plain, plain + m), secret);
  EVP_PKEY_free(enc);
  EVP_PKEY_free(key);
}

TEST_P(VKeyDeviceTest, SessionKeysCipherAsOpenSslDoes) {
  Login();
  ASSERT_EQ(dev_->SelectApplicationDir(1), 0u);
  uint8_t record[kContainerRecordSize] = {'C'};
  record[64] = 1;
  ASSERT_EQ(dev_->WriteContainerTable(record), 0u);
  Bytes key(16);
  for (size_t i = 0; i < 16; ++i) key[i] = static_cast<uint8_t>(0x10 + i);
  uint16_t id = 0;
  ASSERT_EQ(dev_->ImportSessionKey(1, false, key.data(), 16, &id), 0u);
  Bytes data(48);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
  uint8_t out[256];
  uint32_t n = sizeof out;
  ASSERT_EQ(dev_->EncryptData(0, data.data(), 48, id, out, &n), 0u);
  EXPECT_EQ(Bytes(out, out + n), test::Sm4(true, "SM4-ECB", key, {}, data));
  // CBC pieces carry the chaining value first.
  Bytes iv(16, 0x77), piece = iv;
  // The chaining value travels in front of the data, so 16 + 48 = 64 bytes go in. The result is
  // compared with OpenSSL's ciphertext alone, so the key must not echo the chaining value.
  piece.insert(piece.end(), data.begin(), data.end());
  n = sizeof out;
  ASSERT_EQ(dev_->EncryptData(1, piece.data(), static_cast<uint32_t>(piece.size()), id, out, &n), 0u);
  const Bytes cbc = test::Sm4(true, "SM4-CBC", key, iv, data);
  EXPECT_EQ(Bytes(out, out + n), cbc);
  Bytes back = iv;
  back.insert(back.end(), cbc.begin(), cbc.end());
  n = sizeof out;
  ASSERT_EQ(dev_->DecryptData(1, back.data(), static_cast<uint32_t>(back.size()), id, out, &n), 0u);
  EXPECT_EQ(Bytes(out, out + n), data);
  ASSERT_EQ(dev_->DestroySessionKey(id), 0u);
  n = sizeof out;
  // A destroyed session key must not stay usable under its old id, even for a single valid block.
  EXPECT_NE(dev_->EncryptData(0, data.data(), 16, id, out, &n), 0u);
  EXPECT_NE(dev_->ImportSessionKey(3, false, key.data(), 16, &id), 0u);  // SM1 is refused
}

// Runs every test above for family 1 and family 2. The name generator puts "Family1" or "Family2"
// at the end of the test name, so a failure report shows which one broke.
INSTANTIATE_TEST_SUITE_P(Families, VKeyDeviceTest, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int>& i) { return "Family" + std::to_string(i.param); });

}  // namespace
}  // namespace korvex
