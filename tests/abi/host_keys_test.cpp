// Session keys set on a device handle: kept on the host and enciphered with the library's own
// SM4, checked against OpenSSL; the device-authentication cryptogram made through the exports
// as a standard client makes it; their handles end with SKF_CloseHandle and with the device;
// the key bytes never reach the trace.
#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "abi/apps_lab.h"
#include "fake_device.h"

namespace korvex::test {
namespace {

Bytes Pattern(size_t n, uint8_t seed = 1) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 11);
  return b;
}

Bytes Pad(Bytes b) {
  const uint8_t p = static_cast<uint8_t>(16 - b.size() % 16);
  b.insert(b.end(), p, p);
  return b;
}

BLOCKCIPHERPARAM Param(const Bytes& iv, ULONG padding) {
  BLOCKCIPHERPARAM p{};
  if (!iv.empty()) std::memcpy(p.IV, iv.data(), iv.size());
  p.IVLen = static_cast<ULONG>(iv.size());
  p.PaddingType = padding;
  return p;
}

// The input cut into pieces of the given lengths, the last piece taking what is left.
std::vector<Bytes> Cut(const Bytes& in, const std::vector<size_t>& lengths) {
  std::vector<Bytes> pieces;
  size_t at = 0;
  for (size_t i = 0; at < in.size(); ++i) {
    const size_t n = i + 1 < lengths.size() ? std::min(lengths[i], in.size() - at) : in.size() - at;
    pieces.emplace_back(in.begin() + static_cast<std::ptrdiff_t>(at), in.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
  }
  return pieces;
}

class HostKeyTest : public FamilyTest {
 protected:
  void SetUp() override {
    // A fresh key each run: the trace checks cannot be misled by an earlier run's files.
    ASSERT_EQ(RAND_bytes(key_.data(), static_cast<int>(key_.size())), 1);
    serial_ = NextSerial(static_cast<char>('0' + GetParam()));
    VKeyLab::Get().CreateKey(GetParam(), serial_);
    ASSERT_EQ(SKF_ConnectDev(S(serial_), &dev_), SAR_OK);
  }
  void TearDown() override {
    if (dev_ != nullptr) SKF_DisConnectDev(dev_);
  }
  HANDLE SetKey(ULONG alg, const Bytes& key) {
    HANDLE h = nullptr;
    EXPECT_EQ(SKF_SetSymmKey(dev_, const_cast<BYTE*>(key.data()), alg, &h), SAR_OK);
    return h;
  }
  // Update calls over the pieces, then the final call; empty on any failure.
  static Bytes Stream(bool encrypt, HANDLE h, const std::vector<Bytes>& pieces) {
    Bytes all;
    for (const Bytes& piece : pieces) {
      Bytes out(piece.size() + 16);
      ULONG n = static_cast<ULONG>(out.size());
      const ULONG rv =
          encrypt
              ? SKF_EncryptUpdate(h, const_cast<BYTE*>(piece.data()), static_cast<ULONG>(piece.size()), out.data(), &n)
              : SKF_DecryptUpdate(h, const_cast<BYTE*>(piece.data()), static_cast<ULONG>(piece.size()), out.data(), &n);
      if (rv != SAR_OK) return {};
      all.insert(all.end(), out.begin(), out.begin() + n);
    }
    Bytes last(16);
    ULONG n = 16;
    if ((encrypt ? SKF_EncryptFinal(h, last.data(), &n) : SKF_DecryptFinal(h, last.data(), &n)) != SAR_OK) return {};
    all.insert(all.end(), last.begin(), last.begin() + n);
    return all;
  }

  std::string serial_;
  DEVHANDLE dev_ = nullptr;
  Bytes key_ = Bytes(16);
  const Bytes iv_ = Pattern(16, 0x40);
};

// The opening sequence of a standard client: the device-authentication cryptogram comes from
// SKF_Encrypt on a key set on the device handle.
TEST_P(HostKeyTest, StandardClientAuthenticatesTheDeviceThroughTheExports) {
  char names[4096];
  ULONG size = sizeof names;
  ASSERT_EQ(SKF_EnumDev(TRUE, names, &size), SAR_OK);
  DEVINFO info;
  ASSERT_EQ(SKF_GetDevInfo(dev_, &info), SAR_OK);
  ASSERT_EQ(static_cast<ULONG>(info.DevAuthAlgId), static_cast<ULONG>(SGD_SM4_ECB));
  const bool locked = SKF_LockDev(dev_, 5000) == SAR_OK;  // the lock itself is tested elsewhere

  const std::string& authKey = LabSettings::Get().devAuthKey;
  const Bytes authBytes(authKey.begin(), authKey.end());
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    BYTE challenge[16];
    ASSERT_EQ(SKF_GenRandom(dev_, challenge, 16), SAR_OK);
    HANDLE h = SetKey(SGD_SM4_ECB, authBytes);
    ASSERT_EQ(SKF_EncryptInit(h, Param({}, 0)), SAR_OK);
    BYTE crypt[16];
    ULONG n = sizeof crypt;
    ASSERT_EQ(SKF_Encrypt(h, challenge, 16, crypt, &n), SAR_OK);
    ASSERT_EQ(n, 16u);
    EXPECT_EQ(Bytes(crypt, crypt + 16), Sm4(true, "SM4-ECB", authBytes, {}, Bytes(challenge, challenge + 16)));
    EXPECT_EQ(SKF_DevAuth(dev_, crypt, 16), SAR_OK);
    EXPECT_EQ(SKF_CloseHandle(h), SAR_OK);
  }
  // A cryptogram under another key is refused by the key.
  BYTE challenge[16];
  ASSERT_EQ(SKF_GenRandom(dev_, challenge, 16), SAR_OK);
  HANDLE wrong = SetKey(SGD_SM4_ECB, key_);
  ASSERT_EQ(SKF_EncryptInit(wrong, Param({}, 0)), SAR_OK);
  BYTE crypt[16];
  ULONG n = sizeof crypt;
  ASSERT_EQ(SKF_Encrypt(wrong, challenge, 16, crypt, &n), SAR_OK);
  EXPECT_NE(SKF_DevAuth(dev_, crypt, 16), SAR_OK);
  EXPECT_EQ(SKF_CloseHandle(wrong), SAR_OK);
  if (locked) {
    EXPECT_EQ(SKF_UnlockDev(dev_), SAR_OK);
  }

  EXPECT_TRUE(TraceFilesHolding(authKey).empty());
  EXPECT_TRUE(TraceFilesHolding(std::string(key_.begin(), key_.end())).empty());
}

TEST_P(HostKeyTest, CiphersMatchOpenSslOneShotAndInUnevenPieces) {
  struct Case {
    ULONG alg;
    ULONG padding;
    size_t length;
  };
  const Case cases[] = {
      {SGD_SM4_ECB, 0, 16}, {SGD_SM4_ECB, 0, 528}, {SGD_SM4_ECB, 1, 15}, {SGD_SM4_ECB, 1, 16},  {SGD_SM4_ECB, 1, 301},
      {SGD_SM4_CBC, 0, 32}, {SGD_SM4_CBC, 0, 496}, {SGD_SM4_CBC, 1, 1},  {SGD_SM4_CBC, 1, 240}, {SGD_SM4_CBC, 1, 1003},
  };
  const std::vector<size_t> cuts = {1, 15, 16, 17, 255, 7, 300, 10};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.alg << " padding " << c.padding << " length " << std::dec
                                    << c.length);
    const bool cbc = c.alg == SGD_SM4_CBC;
    const Bytes iv = cbc ? iv_ : Bytes{};
    const BLOCKCIPHERPARAM p = Param(iv, c.padding);
    const Bytes plain = Pattern(c.length, static_cast<uint8_t>(c.length));
    const Bytes expect = Sm4(true, cbc ? "SM4-CBC" : "SM4-ECB", key_, iv, c.padding ? Pad(plain) : plain);
    HANDLE h = SetKey(c.alg, key_);

    // One call each way, with the length query first.
    ASSERT_EQ(SKF_EncryptInit(h, p), SAR_OK);
    ULONG n = 0;
    ASSERT_EQ(SKF_Encrypt(h, const_cast<BYTE*>(plain.data()), static_cast<ULONG>(plain.size()), nullptr, &n), SAR_OK);
    ASSERT_EQ(n, expect.size());
    Bytes ct(n);
    ASSERT_EQ(SKF_Encrypt(h, const_cast<BYTE*>(plain.data()), static_cast<ULONG>(plain.size()), ct.data(), &n), SAR_OK);
    EXPECT_EQ(ct, expect);
    ASSERT_EQ(SKF_DecryptInit(h, p), SAR_OK);
    Bytes back(ct.size());
    n = static_cast<ULONG>(back.size());
    ASSERT_EQ(SKF_Decrypt(h, ct.data(), static_cast<ULONG>(ct.size()), back.data(), &n), SAR_OK);
    back.resize(n);
    EXPECT_EQ(back, plain);

    // Updates in uneven pieces, and back in other pieces.
    ASSERT_EQ(SKF_EncryptInit(h, p), SAR_OK);
    EXPECT_EQ(Stream(true, h, Cut(plain, cuts)), expect);
    ASSERT_EQ(SKF_DecryptInit(h, p), SAR_OK);
    EXPECT_EQ(Stream(false, h, Cut(expect, {7, 250, 33, 400})), plain);
    EXPECT_EQ(SKF_CloseHandle(h), SAR_OK);
  }
  // A bad padding is found on the host as on the key.
  HANDLE h = SetKey(SGD_SM4_ECB, key_);
  Bytes bad = Pattern(16);
  bad[15] = 0x11;
  const Bytes badCt = Sm4(true, "SM4-ECB", key_, {}, bad);
  ASSERT_EQ(SKF_DecryptInit(h, Param({}, 1)), SAR_OK);
  Bytes out(16);
  ULONG n = 16;
  EXPECT_EQ(SKF_Decrypt(h, const_cast<BYTE*>(badCt.data()), 16, out.data(), &n), SAR_DECRYPTPADERR);
  EXPECT_EQ(SKF_Decrypt(h, const_cast<BYTE*>(badCt.data()), 16, out.data(), &n), SAR_NOTINITIALIZEERR);
  EXPECT_TRUE(TraceFilesHolding(std::string(key_.begin(), key_.end())).empty());
}

TEST_P(HostKeyTest, MacMatchesOpenSslCbcMac) {
  HANDLE key = SetKey(SGD_SM4_MAC, key_);
  auto cbcMac = [&](const Bytes& data) {
    const Bytes c = Sm4(true, "SM4-CBC", key_, iv_, data);
    return Bytes(c.end() - 16, c.end());
  };
  BLOCKCIPHERPARAM p = Param(iv_, 0);
  HANDLE mac = nullptr;
  ASSERT_EQ(SKF_MacInit(key, &p, &mac), SAR_OK);
  const Bytes d32 = Pattern(32), d512 = Pattern(512, 9);
  Bytes out(16);
  ULONG n = 16;
  ASSERT_EQ(SKF_Mac(mac, const_cast<BYTE*>(d32.data()), 32, out.data(), &n), SAR_OK);
  EXPECT_EQ(out, cbcMac(d32));
  EXPECT_EQ(SKF_CloseHandle(mac), SAR_OK);

  ASSERT_EQ(SKF_MacInit(key, &p, &mac), SAR_OK);
  size_t at = 0;
  for (size_t c : {7u, 9u, 300u, 1u, 195u}) {
    ASSERT_EQ(SKF_MacUpdate(mac, const_cast<BYTE*>(d512.data() + at), static_cast<ULONG>(c)), SAR_OK);
    at += c;
  }
  ASSERT_EQ(SKF_MacFinal(mac, out.data(), &n), SAR_OK);
  EXPECT_EQ(out, cbcMac(d512));
  EXPECT_EQ(SKF_CloseHandle(mac), SAR_OK);

  // A MAC key does not encipher; a cipher key does not MAC.
  EXPECT_EQ(SKF_EncryptInit(key, Param(iv_, 0)), SAR_KEYINFOTYPEERR);
  HANDLE ecb = SetKey(SGD_SM4_ECB, key_);
  EXPECT_EQ(SKF_MacInit(ecb, &p, &mac), SAR_OBJERR);
}

// The device information's symmetric capabilities are exactly the identifiers SKF_SetSymmKey
// accepts: a client choosing by them is never refused, and is not kept from any it could use.
TEST_P(HostKeyTest, SymmetricCapabilitiesAreWhatSetSymmKeyAccepts) {
  DEVINFO info{};
  ASSERT_EQ(SKF_GetDevInfo(dev_, &info), SAR_OK);
  BYTE key[16] = {7};
  for (ULONG alg : {SGD_SM1_ECB, SGD_SM1_CBC, SGD_SM1_MAC, SGD_SSF33_ECB, SGD_SSF33_CBC, SGD_SSF33_MAC, SGD_SM4_ECB,
                    SGD_SM4_CBC, SGD_SM4_MAC}) {
    SCOPED_TRACE(alg);
    HANDLE h = nullptr;
    const ULONG rv = SKF_SetSymmKey(dev_, key, alg, &h);
    EXPECT_EQ(rv == SAR_OK, (info.AlgSymCap & alg) == alg);
    if (h != nullptr) {
      EXPECT_EQ(SKF_CloseHandle(h), SAR_OK);
    }
  }
}

TEST_P(HostKeyTest, AlgorithmAndArgumentChecks) {
  HANDLE h = nullptr;
  BYTE key[16] = {1, 2, 3};
  EXPECT_EQ(SKF_SetSymmKey(dev_, key, 0x403, &h), SAR_KEYINFOTYPEERR);
  EXPECT_EQ(SKF_SetSymmKey(dev_, key, 0x801, &h), SAR_KEYINFOTYPEERR);
  // Known algorithms the host does not run.
  EXPECT_EQ(SKF_SetSymmKey(dev_, key, SGD_SM1_ECB, &h), SAR_NOTSUPPORTYETERR);
  EXPECT_EQ(SKF_SetSymmKey(dev_, key, SGD_SSF33_CBC, &h), SAR_NOTSUPPORTYETERR);
  EXPECT_EQ(SKF_SetSymmKey(dev_, nullptr, SGD_SM4_ECB, &h), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_SetSymmKey(dev_, key, SGD_SM4_ECB, nullptr), SAR_INVALIDPARAMERR);
  int forged = 0;
  EXPECT_EQ(SKF_SetSymmKey(&forged, key, SGD_SM4_ECB, &h), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(SKF_SetSymmKey(nullptr, key, SGD_SM4_ECB, &h), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(h, nullptr);

  HANDLE cbc = SetKey(SGD_SM4_CBC, key_);
  BLOCKCIPHERPARAM p = Param(iv_, 2);
  EXPECT_EQ(SKF_EncryptInit(cbc, p), SAR_INVALIDPARAMERR);
  p = Param(Bytes(8, 1), 0);
  EXPECT_EQ(SKF_EncryptInit(cbc, p), SAR_INVALIDPARAMERR);
  p.IVLen = 33;
  EXPECT_EQ(SKF_DecryptInit(cbc, p), SAR_INVALIDPARAMERR);
  ASSERT_EQ(SKF_EncryptInit(cbc, Param(iv_, 0)), SAR_OK);
  const Bytes b15 = Pattern(15);
  Bytes out(16);
  ULONG n = 16;
  EXPECT_EQ(SKF_Encrypt(cbc, const_cast<BYTE*>(b15.data()), 15, out.data(), &n), SAR_INDATALENERR);
  // A session key is not a device: device calls refuse it.
  DEVINFO info;
  EXPECT_EQ(SKF_GetDevInfo(cbc, &info), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(SKF_SetSymmKey(cbc, key, SGD_SM4_ECB, &h), SAR_INVALIDHANDLEERR);
}

TEST_P(HostKeyTest, CloseHandleAndTheDevicesEndTheKey) {
  HANDLE h = SetKey(SGD_SM4_ECB, key_);
  HANDLE macKey = SetKey(SGD_SM4_MAC, key_);
  BLOCKCIPHERPARAM p = Param(iv_, 0);
  HANDLE mac = nullptr;
  ASSERT_EQ(SKF_MacInit(macKey, &p, &mac), SAR_OK);
  ASSERT_EQ(SKF_CloseHandle(h), SAR_OK);
  EXPECT_EQ(SKF_EncryptInit(h, Param({}, 0)), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(SKF_CloseHandle(h), SAR_INVALIDHANDLEERR);
  // A MAC goes with its key.
  ASSERT_EQ(SKF_CloseHandle(macKey), SAR_OK);
  Bytes out(16);
  ULONG n = 16;
  EXPECT_EQ(SKF_MacFinal(mac, out.data(), &n), SAR_INVALIDHANDLEERR);

  // A second connection shares the device: its keys live until the last disconnection.
  DEVHANDLE again = nullptr;
  ASSERT_EQ(SKF_ConnectDev(S(serial_), &again), SAR_OK);
  ASSERT_EQ(again, dev_);
  h = SetKey(SGD_SM4_ECB, key_);
  macKey = SetKey(SGD_SM4_MAC, key_);
  ASSERT_EQ(SKF_MacInit(macKey, &p, &mac), SAR_OK);
  ASSERT_EQ(SKF_DisConnectDev(again), SAR_OK);
  EXPECT_EQ(SKF_EncryptInit(h, Param({}, 0)), SAR_OK);
  ASSERT_EQ(SKF_DisConnectDev(dev_), SAR_OK);
  dev_ = nullptr;
  EXPECT_EQ(SKF_EncryptInit(h, Param({}, 0)), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(SKF_MacFinal(mac, out.data(), &n), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(SKF_CloseHandle(h), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(SKF_CloseHandle(mac), SAR_INVALIDHANDLEERR);

  // Host keys take none of the key's 64 session-key slots.
  ASSERT_EQ(SKF_ConnectDev(S(serial_), &dev_), SAR_OK);
  std::vector<HANDLE> keys;
  for (int i = 0; i < 70; ++i) {
    keys.push_back(SetKey(SGD_SM4_CBC, key_));
    ASSERT_NE(keys.back(), nullptr) << i;
  }
  for (HANDLE k : keys) EXPECT_EQ(SKF_CloseHandle(k), SAR_OK);
}

TEST_P(HostKeyTest, UnpluggingTheKeyEndsItsHostKeys) {
  HANDLE h = SetKey(SGD_SM4_ECB, key_);
  const std::string file = VKeyLab::Get().Dir() + "/" + serial_ + ".vkey";
  VKeyLab::Get().Unplug(file, serial_ + ".vkey");
  DEVHANDLE none = nullptr;
  std::string absent = "KX999999999998";
  EXPECT_EQ(SKF_ConnectDev(S(absent), &none), SAR_FAIL);  // a rescan finds the key gone
  EXPECT_EQ(SKF_EncryptInit(h, Param({}, 0)), SAR_DEVICE_REMOVED);
  EXPECT_EQ(SKF_CloseHandle(h), SAR_DEVICE_REMOVED);
  VKeyLab::Get().Replug(serial_ + ".vkey", file);
  dev_ = nullptr;  // its connection went with the key
}

INSTANTIATE_TEST_SUITE_P(Families, HostKeyTest, ::testing::Values(1, 2), FamilyName);

}  // namespace
}  // namespace korvex::test
