// The device exports as an application uses them, against fresh virtual keys of both
// families: listing, connecting, device information, authentication, verification and
// encryption with outside keys checked by OpenSSL, unplugging, the table's limit and threads.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "config/settings.h"
#include "fake_device.h"
#include "korvex/skf.h"
#include "sm2_oracle.h"
#include "vkey_lab.h"

namespace {

using korvex::test::Bytes;
using korvex::test::VKeyLab;

// Drives the exported C calls against two virtual keys, one of each family, and checks return
// codes as well as the bytes that come back. The fixture empties the shared key folder and
// recreates the pair before each test, so one test may change a device key, unplug a key or fill
// the folder without disturbing the next. A device handle from SKF_ConnectDev leads to the device
// calls and to SKF_OpenApplication, whose own handle serves the PIN and close calls. The library
// keeps a table of keys; a connect to a serial it cannot find makes it rescan, which some tests
// use on purpose.
const char* kS1 = "KX000000000001";
const char* kS2 = "TL000000000002";

// Splits a list of zero-terminated names, stopping at an empty name or at `size`. With the
// fixture's two 14-character serials the names start at 0 and 15, and the zero at 30 ends the
// loop. Each name needs its own terminator, since strlen does not look at `size`.
std::vector<std::string> Names(const char* list, ULONG size) {
  std::vector<std::string> out;
  for (ULONG i = 0; i < size && list[i] != 0; i += static_cast<ULONG>(std::strlen(list + i)) + 1)
    out.emplace_back(list + i);
  return out;
}

class AbiDevices : public ::testing::Test {
 protected:
  void SetUp() override {
    // The lab is one object shared by the whole process, so keys left by an earlier test have to
    // go before the two known ones are made.
    VKeyLab::Get().RemoveAll();
    VKeyLab::Get().CreateKey(1, kS1, "a.vkey");
    VKeyLab::Get().CreateKey(2, kS2, "b.vkey");
  }
  // Uses EXPECT because a fatal assertion cannot stand in a function that returns a value. After a
  // failure the test goes on with whatever handle came back, possibly null.
  DEVHANDLE Connect(const char* serial) {
    DEVHANDLE h = nullptr;
    EXPECT_EQ(SKF_ConnectDev(const_cast<LPSTR>(serial), &h), SAR_OK) << serial;
    return h;
  }
};

TEST_F(AbiDevices, EnumDevBufferCases) {
  ULONG size = 0;
  EXPECT_EQ(SKF_EnumDev(TRUE, nullptr, nullptr), SAR_INVALIDPARAMERR);
  // A null list asks for a size. The answer is a fixed 133120, not the 32 bytes these two keys
  // need.
  ASSERT_EQ(SKF_EnumDev(TRUE, nullptr, &size), SAR_OK);
  EXPECT_EQ(size, 133120u);
  char list[4096];
  size = sizeof list;
  ASSERT_EQ(SKF_EnumDev(TRUE, list, &size), SAR_OK);
  EXPECT_EQ(size, 15u + 15u + 2u);
  EXPECT_EQ(Names(list, size), (std::vector<std::string>{kS1, kS2}));
  // The filler keeps the previous call's output from satisfying the next comparison, and shows how
  // far the library wrote.
  std::memset(list, 'x', sizeof list);
  size = 32;
  ASSERT_EQ(SKF_EnumDev(TRUE, list, &size), SAR_OK);  // exactly the list
  EXPECT_EQ(0, std::memcmp(list, (std::string(kS1) + '\0' + kS2 + '\0' + '\0' + '\0').data(), 32));
  std::memset(list, 'x', sizeof list);
  // The second name would need all 32 bytes, so the list is cut at a whole name: 15 bytes for the
  // first and one closing zero make 16. Byte 16 must keep its filler.
  size = 31;
  ASSERT_EQ(SKF_EnumDev(TRUE, list, &size), SAR_OK);  // room for the first key only
  EXPECT_EQ(size, 16u);
  EXPECT_EQ(0, std::memcmp(list, (std::string(kS1) + '\0' + '\0').data(), 16));
  EXPECT_EQ(list[16], 'x');
  // One name and the closing zero need 16 bytes, so at 15 not even the first key fits. The call
  // then fails and reports the same size as the null query.
  size = 15;
  EXPECT_EQ(SKF_EnumDev(TRUE, list, &size), SAR_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 133120u);
}

TEST_F(AbiDevices, ConnectionsAreSharedAndCounted) {
  // Two connects to one serial give the same handle but count as two connections, so the handle
  // stays valid until the second disconnect.
  DEVHANDLE a = Connect(kS1);
  DEVHANDLE b = Connect(kS1);
  EXPECT_EQ(a, b);
  DEVHANDLE none = reinterpret_cast<DEVHANDLE>(1);
  EXPECT_EQ(SKF_ConnectDev(const_cast<LPSTR>("KX999999999999"), &none), SAR_FAIL);
  EXPECT_EQ(SKF_ConnectDev(nullptr, &none), SAR_INVALIDPARAMERR);
  // A name of 33 characters is refused as a bad parameter, while a well-formed serial that is not
  // plugged in gives SAR_FAIL.
  EXPECT_EQ(SKF_ConnectDev(const_cast<LPSTR>(std::string(33, 'K').c_str()), &none), SAR_INVALIDPARAMERR);
  DEVINFO info;
  EXPECT_EQ(SKF_DisConnectDev(a), SAR_OK);
  EXPECT_EQ(SKF_GetDevInfo(b, &info), SAR_OK);  // one connection left
  EXPECT_EQ(SKF_DisConnectDev(b), SAR_OK);
  EXPECT_EQ(SKF_GetDevInfo(b, &info), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(SKF_DisConnectDev(b), SAR_INVALIDHANDLEERR);
  // The address of a local variable is readable memory but no handle of the library's.
  // SKF_Transmit refuses it as a handle, yet answers "not supported" for a real one, so the handle
  // is checked first.
  int forged = 0;
  EXPECT_EQ(SKF_GetDevInfo(&forged, &info), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(SKF_Transmit(&forged, nullptr, 0, nullptr, nullptr), SAR_INVALIDHANDLEERR);
  DEVHANDLE c = Connect(kS2);
  EXPECT_EQ(SKF_Transmit(c, nullptr, 0, nullptr, nullptr), SAR_NOTSUPPORTYETERR);
  // Not 0 ms: a test process beside this one may be using a key of the same serial.
  EXPECT_EQ(SKF_LockDev(c, 5000), SAR_OK);
  EXPECT_EQ(SKF_LockDev(c, 0), SAR_OK);  // the holder may take it again
  EXPECT_EQ(SKF_UnlockDev(c), SAR_OK);
  EXPECT_EQ(SKF_LockDev(&forged, 0), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(SKF_DisConnectDev(c), SAR_OK);
}

TEST_F(AbiDevices, DevInfoLabelRandomAndApplications) {
  for (const char* serial : {kS1, kS2}) {
    SCOPED_TRACE(serial);
    DEVHANDLE h = Connect(serial);
    DEVINFO info;
    ASSERT_EQ(SKF_GetDevInfo(h, &info), SAR_OK);
    EXPECT_EQ(info.Version.major, 1);
    EXPECT_EQ(info.Version.minor, 0);
    EXPECT_STREQ(info.SerialNumber, serial);
    EXPECT_STREQ(info.Issuer, "Dalmix");
    // Compares the first eight characters and nothing after them, unlike the issuer, which is
    // compared up to its terminator.
    EXPECT_EQ(std::string(info.Manufacturer, 8), "Ostrevan");
    EXPECT_EQ(info.HWVersion.major, 1);
    EXPECT_EQ(info.HWVersion.minor, 1);
    EXPECT_EQ(static_cast<ULONG>(info.TotalSpace), 1048577u);
    EXPECT_EQ(static_cast<ULONG>(info.MaxBufferSize), 65537u);
    EXPECT_EQ(static_cast<ULONG>(info.MaxECCBufferSize), 160u);
    EXPECT_EQ(static_cast<ULONG>(info.DevAuthAlgId), static_cast<ULONG>(SGD_SM4_ECB));
    // Values a client chooses its requests by: SM4 ECB/CBC/MAC (0x401, 0x402, 0x410), SM2
    // signing, exchange and encryption plus RSA (0x20100, 0x20200, 0x20400, 0x10000), SM3,
    // SHA-1 and SHA-256 (1, 2, 4).
    EXPECT_EQ(static_cast<ULONG>(info.AlgSymCap), 0x413u);
    // The capability is the OR of the identifiers, not their sum: the three SM2 values share
    // 0x20000, so 0x20100, 0x20200, 0x20400 and 0x10000 give 0x30700.
    EXPECT_EQ(static_cast<ULONG>(info.AlgAsymCap), 0x30700u);
    EXPECT_EQ(static_cast<ULONG>(info.AlgHashCap), 7u);
    EXPECT_EQ(info.FirmwareVersion.major, 1);
    EXPECT_EQ(info.FirmwareVersion.minor, 0);
    EXPECT_EQ(SKF_GetDevInfo(h, nullptr), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_SetLabel(h, const_cast<LPSTR>(std::string(33, 'l').c_str())), SAR_INDATALENERR);
    EXPECT_EQ(SKF_SetLabel(h, nullptr), SAR_INVALIDPARAMERR);

    // Two draws of 300 bytes cannot plausibly be equal, so a match would mean a repeated or
    // unwritten answer.
    BYTE r1[300], r2[300];
    ASSERT_EQ(SKF_GenRandom(h, r1, sizeof r1), SAR_OK);
    ASSERT_EQ(SKF_GenRandom(h, r2, sizeof r2), SAR_OK);
    EXPECT_NE(0, std::memcmp(r1, r2, sizeof r1));

    char apps[64];
    ULONG size = sizeof apps;
    ASSERT_EQ(SKF_EnumApplication(h, apps, &size), SAR_OK);
    // Comparing pointers is enough here, because the loop goes over these same two pointers.
    if (serial == kS1) {
      EXPECT_EQ(size, 0u);  // family 1: its one slot is free
    } else {
      // Four letters, their terminator and the closing zero make 6. An empty list is reported as 0
      // bytes, with no closing zero counted.
      EXPECT_EQ(size, 6u);  // family 2: the fixed "APP0"
      EXPECT_EQ(0, std::memcmp(apps, "APP0\0\0", 6));
      HAPPLICATION app = nullptr;
      // Application names are matched with their case.
      EXPECT_EQ(SKF_OpenApplication(h, const_cast<LPSTR>("app0"), &app), SAR_APPLICATION_NOT_EXISTS);
      ASSERT_EQ(SKF_OpenApplication(h, const_cast<LPSTR>("APP0"), &app), SAR_OK);
      EXPECT_EQ(SKF_CloseApplication(app), SAR_OK);
      EXPECT_EQ(SKF_CloseApplication(app), SAR_INVALIDHANDLEERR);
    }
    size = 0;
    EXPECT_EQ(SKF_EnumApplication(h, nullptr, &size), SAR_OK);
    EXPECT_EQ(SKF_DeleteApplication(h, const_cast<LPSTR>("NOPE")), SAR_APPLICATION_NOT_EXISTS);
    EXPECT_EQ(SKF_DisConnectDev(h), SAR_OK);
  }
}

TEST_F(AbiDevices, DeviceAuthenticationWithOutsideCryptogram) {
  const std::string& key = korvex::config::CurrentSettings().defaultDevAuthKey;
  DEVHANDLE h = Connect(kS1);
  BYTE challenge[16];
  ASSERT_EQ(SKF_GenRandom(h, challenge, 16), SAR_OK);
  // The caller proves it knows the device key by encrypting the 16 random bytes the key has just
  // given. OpenSSL does the encryption, so the library is not checked against its own cipher.
  Bytes crypt = korvex::test::Sm4(true, "SM4-ECB", Bytes(key.begin(), key.end()), {}, Bytes(challenge, challenge + 16));
  ASSERT_EQ(SKF_DevAuth(h, crypt.data(), 16), SAR_OK);

  ASSERT_EQ(SKF_GenRandom(h, challenge, 16), SAR_OK);
  // The challenge is the right one and the key is wrong, so the refusal can come from the key
  // alone.
  Bytes wrong = korvex::test::Sm4(true, "SM4-ECB", Bytes(16, 0x11), {}, Bytes(challenge, challenge + 16));
  EXPECT_EQ(SKF_DevAuth(h, wrong.data(), 16), SAR_FAIL);
  EXPECT_EQ(SKF_DevAuth(h, nullptr, 16), SAR_INVALIDPARAMERR);

  // Sixteen key characters; the seventeenth byte holds the literal's terminator and is not passed
  // on.
  BYTE fresh[17] = "0123456789ABCDEF";
  DEVINFO info;
  ASSERT_EQ(SKF_GetDevInfo(h, &info), SAR_OK);  // the library has authenticated itself to the key
  // SKF_DevAuthEx takes the key itself instead of a cryptogram. It comes before the change of key,
  // and later shows that the new key is accepted and the old one no longer is.
  ASSERT_EQ(SKF_DevAuthEx(h, reinterpret_cast<BYTE*>(const_cast<char*>(key.data())), 16), SAR_OK);
  EXPECT_EQ(SKF_ChangeDevAuthKey(h, fresh, 15), SAR_FAIL);
  ASSERT_EQ(SKF_ChangeDevAuthKey(h, fresh, 16), SAR_OK);
  EXPECT_EQ(SKF_DevAuthEx(h, fresh, 16), SAR_OK);
  EXPECT_EQ(SKF_DevAuthEx(h, reinterpret_cast<BYTE*>(const_cast<char*>(key.data())), 16), SAR_FAIL);
  SKF_DisConnectDev(h);
}

TEST_F(AbiDevices, VerifiesSignaturesMadeByOpenSsl) {
  DEVHANDLE h = Connect(kS2);
  // SM2 over a 32-byte digest.
  Bytes x, y;
  EVP_PKEY* sm2 = korvex::test::Sm2Generate(x, y);
  ECCPUBLICKEYBLOB pub{};
  pub.BitLen = 256;
  // Coordinates are 64-byte big-endian fields. A 256-bit value goes in the last 32 bytes, and the
  // blob's zero initialisation supplies the leading zeros.
  std::memcpy(pub.XCoordinate + 32, x.data(), 32);
  std::memcpy(pub.YCoordinate + 32, y.data(), 32);
  Bytes e(32, 0x5C);
  Bytes rs = korvex::test::Sm2SignDigest(sm2, e);
  ECCSIGNATUREBLOB sig{};
  std::memcpy(sig.r + 32, rs.data(), 32);
  std::memcpy(sig.s + 32, rs.data() + 32, 32);
  EXPECT_EQ(SKF_ECCVerify(h, &pub, e.data(), 32, &sig), SAR_OK);
  // Flips the lowest bit of s. The signature stays wrong from here on, so the next two calls must
  // return their own length and parameter codes rather than a plain verification failure.
  sig.s[63] ^= 1;
  EXPECT_NE(SKF_ECCVerify(h, &pub, e.data(), 32, &sig), SAR_OK);
  EXPECT_EQ(SKF_ECCVerify(h, &pub, Bytes(33).data(), 33, &sig), SAR_INDATALENERR);
  pub.BitLen = 512;
  EXPECT_EQ(SKF_ECCVerify(h, &pub, e.data(), 32, &sig), SAR_INVALIDPARAMERR);

  // RSA over a block of data (a DigestInfo, say), PKCS#1 v1.5 type 1 padding.
  for (int bits : {1024, 2048}) {
    EVP_PKEY* rsa = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits));
    BIGNUM *n = nullptr, *ex = nullptr;
    EVP_PKEY_get_bn_param(rsa, "n", &n);
    EVP_PKEY_get_bn_param(rsa, "e", &ex);
    RSAPUBLICKEYBLOB blob{};
    blob.AlgID = SGD_RSA;
    blob.BitLen = static_cast<ULONG>(bits);
    // The modulus is right-aligned in its 256-byte field: 1024 bits fill 128 bytes from offset
    // 128, and 2048 bits fill the field from offset 0.
    BN_bn2binpad(n, blob.Modulus + 256 - bits / 8, bits / 8);
    BN_bn2binpad(ex, blob.PublicExponent, 4);
    Bytes data(35, 0x42);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(rsa, nullptr);
    EVP_PKEY_sign_init(ctx);
    // No digest is set on the context, so OpenSSL pads the 35 bytes as they are and adds no
    // DigestInfo, which matches a verify over the raw block.
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
    size_t len = 0;
    // The first call has no output buffer and reports the signature's length; the second one
    // signs.
    EVP_PKEY_sign(ctx, nullptr, &len, data.data(), data.size());
    Bytes s(len);
    EVP_PKEY_sign(ctx, s.data(), &len, data.data(), data.size());
    EXPECT_EQ(SKF_RSAVerify(h, &blob, data.data(), 35, s.data(), static_cast<ULONG>(len)), SAR_OK) << bits;
    s[10] ^= 1;
    EXPECT_NE(SKF_RSAVerify(h, &blob, data.data(), 35, s.data(), static_cast<ULONG>(len)), SAR_OK) << bits;
    // This padding takes at least 11 bytes, so 1024 bits leave room for 117 and the 118 given here
    // is one too many. `data` holds just 35 bytes, so the case relies on the length being refused
    // before the data is read.
    EXPECT_EQ(
        SKF_RSAVerify(h, &blob, data.data(), static_cast<ULONG>(bits / 8 - 10), s.data(), static_cast<ULONG>(len)),
        SAR_INVALIDPARAMERR);
    EVP_PKEY_CTX_free(ctx);
    BN_free(n);
    BN_free(ex);
    EVP_PKEY_free(rsa);
  }

  EVP_PKEY_free(sm2);
  SKF_DisConnectDev(h);
}

TEST_F(AbiDevices, EncryptsToAnOutsideKeyForOpenSsl) {
  // The command travels protected: a user must be logged in to an application of the key.
  DEVHANDLE h = Connect(kS2);
  HAPPLICATION app = nullptr;
  ASSERT_EQ(SKF_OpenApplication(h, const_cast<LPSTR>("APP0"), &app), SAR_OK);
  ULONG tries = 0;
  ASSERT_EQ(SKF_VerifyPIN(app, USER_TYPE, const_cast<LPSTR>(korvex::config::CurrentSettings().defaultUserPin.c_str()),
                          &tries),
            SAR_OK);
  Bytes x, y;
  EVP_PKEY* sm2 = korvex::test::Sm2Generate(x, y);
  ECCPUBLICKEYBLOB pub{};
  std::memcpy(pub.XCoordinate + 32, x.data(), 32);
  std::memcpy(pub.YCoordinate + 32, y.data(), 32);
  // Encryption to an outside SM2 key: OpenSSL decrypts it, up to the longest plaintext taken.
  pub.BitLen = 256;
  Bytes msg;
  std::vector<uint8_t> buf;
  ECCCIPHERBLOB* ct = nullptr;
  for (size_t size : {size_t{17}, size_t{1953}, size_t{1980}}) {
    SCOPED_TRACE(size);
    msg.assign(size, 0);
    // The pattern repeats only after 256 bytes, so a lost or shifted piece of the message shows up
    // in the comparison.
    for (size_t i = 0; i < size; ++i) msg[i] = static_cast<uint8_t>(i * 7 + 1);
    // The cipher text is written in place at the end of the blob and is as long as the plaintext,
    // so the caller allocates the struct plus the message length.
    buf.assign(sizeof(ECCCIPHERBLOB) + msg.size(), 0);
    ct = reinterpret_cast<ECCCIPHERBLOB*>(buf.data());
    ASSERT_EQ(SKF_ExtECCEncrypt(h, &pub, const_cast<BYTE*>(msg.data()), static_cast<ULONG>(msg.size()), ct), SAR_OK);
    ASSERT_EQ(static_cast<size_t>(ct->CipherLen), msg.size());
    // Rebuilds the raw order X, Y, hash, cipher text, taking the low 32 bytes of each coordinate.
    // A 17-byte message gives 32 + 32 + 32 + 17 = 113 bytes.
    Bytes raw(ct->XCoordinate + 32, ct->XCoordinate + 64);
    raw.insert(raw.end(), ct->YCoordinate + 32, ct->YCoordinate + 64);
    raw.insert(raw.end(), ct->HASH, ct->HASH + 32);
    raw.insert(raw.end(), ct->Cipher, ct->Cipher + ct->CipherLen);
    EXPECT_EQ(korvex::test::Sm2DecryptRaw(sm2, raw), msg);
  }
  // One byte past the longest plaintext taken. `ct` still points into the buffer of the last
  // round, which was sized for 1980.
  msg.resize(1981);
  EXPECT_EQ(SKF_ExtECCEncrypt(h, &pub, const_cast<BYTE*>(msg.data()), 1981, ct), SAR_INVALIDPARAMERR);
  EVP_PKEY_free(sm2);
  SKF_CloseApplication(app);
  SKF_DisConnectDev(h);
}

TEST_F(AbiDevices, UnpluggedKeyFailsIsDroppedAndComesBack) {
  DEVHANDLE h = Connect(kS1);
  HAPPLICATION app = nullptr;
  DEVHANDLE other = Connect(kS2);
  ASSERT_EQ(SKF_OpenApplication(other, const_cast<LPSTR>("APP0"), &app), SAR_OK);
  DEVINFO info;
  ASSERT_EQ(SKF_GetDevInfo(h, &info), SAR_OK);

  VKeyLab::Get().Unplug(VKeyLab::Get().Dir() + "/a.vkey", "a.vkey");
  VKeyLab::Get().Unplug(VKeyLab::Get().Dir() + "/b.vkey", "b.vkey");
  // Before a rescan any failure code will do; SAR_DEVICE_REMOVED is expected once the key has been
  // dropped from the table.
  EXPECT_NE(SKF_GetDevInfo(h, &info), SAR_OK);  // the key is gone: the call fails with a code
  DEVHANDLE again = nullptr;
  EXPECT_EQ(SKF_ConnectDev(const_cast<LPSTR>(kS1), &again), SAR_FAIL);  // this rescans
  // Dropped: its handles are refused, and say why while their caller still holds them.
  EXPECT_EQ(SKF_GetDevInfo(h, &info), SAR_DEVICE_REMOVED);
  // The rescan was caused by a connect to the first key, yet it dropped the second one too, along
  // with the application opened on it.
  EXPECT_EQ(SKF_CloseApplication(app), SAR_DEVICE_REMOVED);
  EXPECT_EQ(SKF_DisConnectDev(h), SAR_OK);  // the connection ends once
  EXPECT_EQ(SKF_DisConnectDev(h), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(SKF_DisConnectDev(other), SAR_OK);

  VKeyLab::Get().Replug("a.vkey", VKeyLab::Get().Dir() + "/a.vkey");
  VKeyLab::Get().Replug("b.vkey", VKeyLab::Get().Dir() + "/b.vkey");
  DEVHANDLE back = Connect(kS1);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(SKF_GetDevInfo(back, &info), SAR_OK);
  EXPECT_STREQ(info.SerialNumber, kS1);
  EXPECT_EQ(SKF_DisConnectDev(back), SAR_OK);
}

TEST_F(AbiDevices, OnlyTheFirst512KeysAreKept) {
  // Removes the fixture's own two keys, so that exactly 513 are present, one over the limit.
  VKeyLab::Get().RemoveAll();
  // With `set -e` a failed create ends the script with a nonzero status, so the assertion below
  // catches an incomplete set.
  std::string script = "set -e; cd '" + VKeyLab::Get().Dir() + "'; for i in $(seq 1 513); do " + KORVEX_SKFTOOL +
                       " vkey create --family 1 --serial KX$(printf %012d $i) k$(printf %04d $i).vkey >/dev/null; done";
  ASSERT_EQ(std::system(script.c_str()), 0);
  DEVHANDLE none = nullptr;
  EXPECT_EQ(SKF_ConnectDev(const_cast<LPSTR>("KX999999999999"), &none), SAR_FAIL);  // a rescan
  std::vector<char> list(133120);
  ULONG size = static_cast<ULONG>(list.size());
  ASSERT_EQ(SKF_EnumDev(TRUE, list.data(), &size), SAR_OK);
  EXPECT_EQ(Names(list.data(), size).size(), 512u);
  // 512 names of 15 bytes and two closing zeros: 7682 bytes.
  EXPECT_EQ(size, 512u * 15u + 2u);
}

TEST_F(AbiDevices, EightThreadsEachOnItsOwnKey) {
  VKeyLab::Get().RemoveAll();
  std::vector<std::string> serials;
  for (int i = 0; i < 8; ++i) {
    char s[16];
    std::snprintf(s, sizeof s, "KX0000000001%02d", i);
    serials.emplace_back(s);
    // Families alternate, although all eight serials begin with KX.
    VKeyLab::Get().CreateKey(1 + i % 2, s);
  }
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // `t` is captured by value because the loop changes it while the thread runs. The serials are
    // shared by reference and are not modified after this point.
    threads.emplace_back([&, t] {
      DEVHANDLE h = nullptr;
      if (SKF_ConnectDev(const_cast<LPSTR>(serials[t].c_str()), &h) != SAR_OK) {
        ++failures;
        return;
      }
      DEVINFO info;
      BYTE r[32];
      ULONG size = 0;
      for (int i = 0; i < 300; ++i) {
        if (SKF_GenRandom(h, r, sizeof r) != SAR_OK) ++failures;
        // Comparing the serial catches an answer that belongs to another thread's key. In 300
        // rounds this runs 30 times and the application listing 6 times, mixed in with the random
        // draws.
        if (i % 10 == 0 && (SKF_GetDevInfo(h, &info) != SAR_OK || serials[t] != info.SerialNumber)) ++failures;
        if (i % 50 == 0 && SKF_EnumApplication(h, nullptr, &size) != SAR_OK) ++failures;
      }
      if (SKF_DisConnectDev(h) != SAR_OK) ++failures;
    });
  }
  // The joins come before the count is read and before the vectors the threads refer to go away.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
