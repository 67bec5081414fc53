// Framing, device, authentication, PIN, record and file commands of the virtual key, driven
// with raw command blocks.
#include <gtest/gtest.h>

#include <cstring>

#include "raw_client.h"

using namespace vkeytest;

namespace {
// The serial is also an input to Derive, so a test that authenticates must pass the same string to
// the client and to Derive.
constexpr char kSerial[] = "KX123456789012";
}

// One client serves all the rows in order. The rows expecting 0x6985 depend on no earlier row
// having selected an application or left output pending, so a row that succeeds must not be put in
// front of them.
TEST(VKeyFraming, RefusesMalformedBlocksWithTheirStatus) {
  RawClient k(1, kSerial, true);
  struct Case {
    const char* what;
    Bytes cdb;
    bool read;
    uint16_t sw;
  } cases[] = {
      {"wrong operation code",
       [] {
         // Cdb builds a well-formed block and the lambda then spoils one byte, so the status can
         // be put down to that byte alone.
         Bytes c = Cdb(0x02);
         c[0] = 0x12;
         return c;
       }(),
       true, 0x2000},
      {"unknown class", Cdb(0x02, 0, 0, 0, 0, 0x70), true, 0x6E00},
      {"family-2 serial class on family 1", Cdb(0x06, 0, 0, 0, 0, 0x6E), true, 0x6E00},
      {"unknown instruction", Cdb(0x99), true, 0x6D00},
      {"read command sent as write", Cdb(0x02), false, 0x6700},
      {"write command sent as read", Cdb(0x05), true, 0x6700},
      {"reserved byte 9 set",
       [] {
         Bytes c = Cdb(0x02);
         c[9] = 1;
         return c;
       }(),
       true, 0x6A86},
      {"MAC on a plain command",
       [] {
         Bytes c = Cdb(0x02);
         c[12] = 1;
         return c;
       }(),
       true, 0x6A86},
      {"length bytes on a command without length", Cdb(0x02, 0, 0, 0, 4), true, 0x6A86},
      {"probe with P1", Cdb(0x02, 1), true, 0x6A86},
      {"get-response with nothing pending", Cdb(0x03), true, 0x6985},
      {"select of a missing application", Cdb(0x01, 2), true, 0x6A82},
      {"record read without selection", Cdb(0x0B, 0, 0, 0, 36), true, 0x6985},
  };
  for (const Case& c : cases) {
    // A write goes out with no data, so the read command sent as a write differs from a good one
    // in its direction alone.
    Result r = c.read ? k.Read(c.cdb) : k.Write(c.cdb, {});
    EXPECT_EQ(r.sw, c.sw) << c.what;
  }
}

TEST(VKeyFraming, SerialReadsSelectAndRandom) {
  RawClient f1(1, kSerial, false), f2(2, "KX000000000077", false);
  EXPECT_EQ(f1.Read(Cdb(0x02, 0x05, 0, 0, 0, 0x7F)).data, Str(kSerial));
  // This differs from the accepted read above in P1 alone, 0x04 for 0x05, which shows that P1 is
  // checked and not ignored.
  EXPECT_EQ(f1.Read(Cdb(0x02, 0x04, 0, 0, 0, 0x7F)).sw, 0x6A86);
  EXPECT_EQ(f2.Read(Cdb(0x06, 0, 0, 0, 0, 0x6E)).data, Str("KX000000000077"));
  EXPECT_EQ(f2.Read(Cdb(0x02, 0x05, 0, 0, 0, 0x7F)).sw, 0x6E00);
  EXPECT_EQ(f1.Read(Cdb(0x1E, 1)).data, Str(kSerial));
  EXPECT_EQ(f1.Read(Cdb(0x01, 1)).data, Str(kSerial));
  EXPECT_EQ(f1.Read(Cdb(0x01, 0)).sw, 0x9000);
  EXPECT_EQ(f2.Read(Cdb(0x01, 1)).sw, 0x6A82);  // family 2 has index 0 only
  // P1 is the number of random bytes wanted. Zero is a valid request that succeeds with an empty
  // reply, and 255 is the largest count one byte can hold.
  for (uint8_t n : {0, 1, 16, 255}) {
    Result r = f1.Read(Cdb(0x04, n));
    EXPECT_EQ(r.sw, 0x9000);
    EXPECT_EQ(r.data.size(), n);
  }
}

TEST(VKeyFraming, OutputOfAWriteWaitsForOneGetResponse) {
  RawClient k(1, kSerial, true);
  // The 64 zero bytes are the point (0, 0) and the two after them a zero identity length. The
  // curve equation has a non-zero constant term, so this point cannot lie on it.
  Bytes z = k.WriteFetch(Cdb(0x30), Cat({Bytes(64, 0), {0, 0}})).data;  // off-curve point
  EXPECT_TRUE(z.empty());
  // Z of a valid point: compute with a generated key's public point.
  k.ReadyApp(1);
  k.CreateContainer(1, "c");
  Bytes pub = k.Read(Cdb(0x1C, 0, 0x41)).data;
  ASSERT_EQ(pub.size(), 68u);
  // The 68-byte public key is two tag bytes, 32 bytes of x, two tag bytes and 32 bytes of y, hence
  // the cuts at 2, 34 and 36. The command wants the bare coordinates, then a two-byte big-endian
  // identity length, here 16, and the identity.
  Bytes data = Cat(
      {Bytes(pub.begin() + 2, pub.begin() + 34), Bytes(pub.begin() + 36, pub.end()), {0, 16}, Str("1234567812345678")});
  EXPECT_EQ(k.Write(Cdb(0x30), data).sw, 0x9000);
  Result z1 = k.GetResponse();
  EXPECT_EQ(z1.sw, 0x9000);
  EXPECT_EQ(z1.data.size(), 32u);
  EXPECT_EQ(k.GetResponse().sw, 0x6985);  // fetched once
  // The output is produced again because the fetch above used it up. Without this write the last
  // check would pass even if other commands kept pending output.
  EXPECT_EQ(k.Write(Cdb(0x30), data).sw, 0x9000);
  EXPECT_EQ(k.Read(Cdb(0x02)).sw, 0x9000);  // any other command drops the pending output
  EXPECT_EQ(k.GetResponse().sw, 0x6985);
}

TEST(VKeyInternalAuth, FactoryKeyNeedsReprovisioningWithTheProvisioningKey) {
  RawClient k(1, kSerial, false);
  Bytes derived = Derive(kSerial, TestSettings());
  ASSERT_EQ(k.Select(1), 0x9000);
  EXPECT_EQ(k.InternalAuth(derived), 0x63CE);  // 14 tries left of 15
  Bytes wrongProv = Str("Wrong-Prov-Key!!");
  // The refused re-provisioning neither costs a try nor restores one: the count stands at 14
  // before it and the next failed authentication reports 13.
  EXPECT_EQ(k.Reprovision(wrongProv, derived), 0x6988);
  // A re-provisioning with a challenge already consumed is refused.
  Bytes chal = k.Random(16);
  // An unrelated command between the challenge and its use is enough to drop it, so the write
  // below gets 0x6985 whatever its 36 bytes hold.
  EXPECT_EQ(k.Read(Cdb(0x02)).sw, 0x9000);
  (void)chal;
  EXPECT_EQ(k.Write(Cdb(0x06), Bytes(36, 0)).sw, 0x6985);
  EXPECT_EQ(k.InternalAuth(derived), 0x63CD);
  EXPECT_EQ(k.Reprovision(Str(TestSettings().provisioningKey), derived), 0x9000);
  EXPECT_EQ(k.InternalAuth(derived), 0x9000);
  EXPECT_EQ(k.Key().State().internalAuthLeft, 15);  // the counter is back at its maximum
  EXPECT_EQ(k.Write(Cdb(0x05), Bytes(15, 0)).sw, 0x6700);
}

TEST(VKeyInternalAuth, WrongKeyCountsDownToBlocked) {
  RawClient k(2, "KX000000000002", true);
  ASSERT_EQ(k.Select(0), 0x9000);
  Bytes wrong(16, 0x33);
  // The low digit of 0x63Cx is the number of tries left. Fifteen wrong keys run it from 0x63CE
  // down to 0x63C0, and after that even the right key gets 0x6983.
  for (int left = 14; left >= 0; --left) EXPECT_EQ(k.InternalAuth(wrong), 0x63C0 + left);
  EXPECT_EQ(k.InternalAuth(Derive("KX000000000002", TestSettings())), 0x6983);
}

TEST(VKeyPin, VerifyCountsDownBlocksAndUnblocks) {
  RawClient k(1, kSerial, true);
  k.ReadyApp(1);
  // The reply is the tries left followed by the maximum. P1 chooses the PIN: 1 is the user's and 2
  // the administrator's.
  EXPECT_EQ(k.Read(Cdb(0x09, 1)).data, (Bytes{6, 6}));
  for (int left = 5; left >= 0; --left) EXPECT_EQ(k.Verify(1, "99999999"), 0x63C0 + left);
  EXPECT_EQ(k.Verify(1, k.userPin()), 0x6983);
  EXPECT_EQ(k.Read(Cdb(0x09, 1)).data, (Bytes{0, 6}));
  // A new PIN travels as a length byte followed by its characters.
  Bytes newPin = {8, '1', '2', '3', '4', '5', '6', '7', '8'};
  // A wrong administrator PIN on the unblock command costs one of that PIN's own 15 tries, so the
  // status is 0x63CE.
  EXPECT_EQ(k.Protected(Cdb(0x0A), newPin, "00000000").sw, 0x63CE);
  EXPECT_EQ(k.Protected(Cdb(0x0A), newPin, k.adminPin()).sw, 0x9000);
  EXPECT_EQ(k.Read(Cdb(0x09, 2)).data, (Bytes{15, 15}));  // right PIN resets the counter
  EXPECT_EQ(k.Verify(1, "12345678"), 0x9000);
  EXPECT_EQ(k.Read(Cdb(0x09, 1)).data, (Bytes{6, 6}));
}

TEST(VKeyPin, ChangeLengthsLoginAndMessageChecks) {
  RawClient k(2, "KX000000000003", true);
  k.ReadyApp(0);
  struct Case {
    const char* what;
    Bytes data;
    uint16_t sw;
  } cases[] = {
      {"too short", {5, '1', '2', '3', '4', '5'}, 0x6A80},
      {"too long", Cat({{17}, Bytes(17, '7')}), 0x6A80},
      {"length byte disagrees", {8, '1', '2', '3'}, 0x6A80},
      {"zero byte inside", {6, '1', '2', 0, '4', '5', '6'}, 0x6A80},
  };
  // Each row is sent under the right current PIN, so the refusal comes from the new PIN's format.
  // The PIN must also stay unchanged through all four rows, or the change after the loop would
  // fail.
  for (const Case& c : cases) EXPECT_EQ(k.Protected(Cdb(0x08, 1), c.data, k.userPin()).sw, c.sw) << c.what;
  EXPECT_EQ(k.Protected(Cdb(0x08, 1), {6, 'a', 'b', 'c', 'd', 'e', 'f'}, k.userPin()).sw, 0x9000);
  // The old PIN now counts as a wrong one and leaves 5 of 6 tries.
  EXPECT_EQ(k.Verify(1, k.userPin()), 0x63C5);
  EXPECT_EQ(k.Verify(1, "abcdef"), 0x9000);

  // Protected record write: login, MAC, stale challenge, length.
  Bytes label(36, 0);
  memcpy(label.data(), "LBL", 3);
  EXPECT_EQ(k.Protected(Cdb(0x0C, 0, 0, 0, 36), label, "abcdef").sw, 0x9000);
  EXPECT_EQ(k.Read(Cdb(0x0B, 0, 0, 0, 3)).data, Str("LBL"));
  EXPECT_EQ(k.Protected(Cdb(0x0C, 0, 0, 0, 36), label, "zzzzzz").sw, 0x6988);  // bad MAC
  Bytes cdb = Cdb(0x0C, 0, 0, 0, 36), data = label;
  // The challenge is kept in a variable so that it can be used twice. Wrap changes both the block
  // and the data in place, which is why they are rebuilt before the second use.
  Bytes chal = k.Random(8);
  k.Wrap(cdb, data, "abcdef", chal);
  data[3] ^= 1;  // tampered ciphertext
  EXPECT_EQ(k.Write(cdb, data).sw, 0x6988);
  cdb = Cdb(0x0C, 0, 0, 0, 36);
  data = label;
  k.Wrap(cdb, data, "abcdef", chal);  // challenge already used
  EXPECT_EQ(k.Write(cdb, data).sw, 0x6985);
  // The block announces 37 bytes while the label has 36.
  EXPECT_EQ(k.Protected(Cdb(0x0C, 0, 0, 0, 37), label, "abcdef").sw, 0x6700);
  // P1 and P2 form the offset. 0x24 is 36, the first byte behind the 36-byte label.
  EXPECT_EQ(k.Protected(Cdb(0x0C, 0, 0x24, 0, 16), Bytes(16, 0), "abcdef").sw, 0x6B00);
  EXPECT_EQ(k.Read(Cdb(0x2F)).sw, 0x9000);  // clear the security state
  // The PIN behind the MAC is still right, but a correct MAC does not stand in for a login.
  EXPECT_EQ(k.Protected(Cdb(0x0C, 0, 0, 0, 36), label, "abcdef").sw, 0x6982);
}

TEST(VKeyApplication, InitialisationNeedsDeviceAuthAndResetsTheSlot) {
  RawClient k(1, kSerial, true);
  ASSERT_EQ(k.Select(1), 0x9000);
  // The first two bytes are try limits. Zero is refused for the first one below, and after
  // initialisation the administrator counter reads 8 of 8.
  Bytes init = {8, 8, 0, 0, 0, 0x10};
  EXPECT_EQ(k.Write(Cdb(0x2E, 1), init).sw, 0x6982);  // no internal authentication yet
  ASSERT_EQ(k.InternalAuth(Derive(kSerial, TestSettings())), 0x9000);
  EXPECT_EQ(k.Write(Cdb(0x2E, 1), init).sw, 0x6982);  // no device authentication
  EXPECT_EQ(k.DevAuth(Bytes(16, 1)), 0x63C9);
  ASSERT_EQ(k.DevAuth(Str(TestSettings().defaultDevAuthKey)), 0x9000);
  // The index in P1 has to name the application selected at the top, which is 1.
  EXPECT_EQ(k.Write(Cdb(0x2E, 0), init).sw, 0x6985);  // not the selected index
  EXPECT_EQ(k.Write(Cdb(0x2E, 1), {0, 8, 0, 0, 0, 0x10}).sw, 0x6A80);
  EXPECT_EQ(k.Write(Cdb(0x2E, 1), {8, 8, 0}).sw, 0x6700);
  ASSERT_EQ(k.Verify(2, k.adminPin()), 0x9000);
  // This 44-byte record at offset 0x2E is a marker: it is written and read back first, so that its
  // return to 0xFF proves the initialisation erased it.
  Bytes rec(44, 0);
  memcpy(rec.data(), "APP", 3);
  ASSERT_EQ(k.Protected(Cdb(0x0C, 0, 0x2E, 0, 44), rec, k.adminPin()).sw, 0x9000);
  EXPECT_EQ(k.Read(Cdb(0x0B, 0, 0x2E, 0, 44)).data, rec);
  ASSERT_EQ(k.Write(Cdb(0x2E, 1), init).sw, 0x9000);
  EXPECT_EQ(k.Read(Cdb(0x0B, 0, 0x2E, 0, 44)).data, Bytes(44, 0xFF));  // free again
  EXPECT_EQ(k.Read(Cdb(0x09, 2)).data, (Bytes{8, 8}));
  // Initialisation ends the logins of the slot.
  EXPECT_EQ(k.Protected(Cdb(0x0C, 0, 0x2E, 0, 44), rec, k.adminPin()).sw, 0x6982);
}

TEST(VKeyFiles, CreateReadWriteRightsAndDelete) {
  RawClient k(1, kSerial, true);
  k.ReadyApp(1);
  std::string pin = k.userPin();
  // The record holds the name from byte 0, then three four-byte big-endian fields at 32, 36 and 40
  // for size, read right and write right. A size of 300 puts 0x01 in byte 34 and 0x2C in byte 35.
  // The lambda fills two size bytes, so sizes must stay below 65536.
  auto create = [&](const std::string& name, uint32_t size, uint8_t r, uint8_t w) {
    Bytes d(44, 0);
    memcpy(d.data(), name.data(), name.size());
    d[35] = static_cast<uint8_t>(size);
    d[34] = static_cast<uint8_t>(size >> 8);
    d[39] = r;
    d[43] = w;
    return k.Protected(Cdb(0x26), d, pin).sw;
  };
  // An empty directory is reported as a status, not as an empty list.
  EXPECT_EQ(k.Read(Cdb(0x28)).sw, 0x6A93);
  EXPECT_EQ(create("data", 300, 0xFF, 0x10), 0x9000);
  EXPECT_EQ(create("data", 10, 0xFF, 0x10), 0x6A89);
  EXPECT_EQ(create("", 10, 0xFF, 0x10), 0x6A80);
  EXPECT_EQ(create("zero", 0, 0xFF, 0x10), 0x6A80);
  EXPECT_EQ(create("adm", 16, 0x01, 0x01), 0x9000);
  // Each name ends in a zero byte and one more zero closes the list.
  EXPECT_EQ(k.Read(Cdb(0x28)).data, Cat({Str("data"), {0}, Str("adm"), {0, 0}}));
  EXPECT_EQ(k.WriteFetch(Cdb(0x29), Str("data")).data, (Bytes{0, 0, 1, 0x2C, 0, 0, 0, 0xFF, 0, 0, 0, 0x10}));
  EXPECT_EQ(k.Write(Cdb(0x29), Str("nope")).sw, 0x6A93);
  Bytes payload(200);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i);
  // The data of a file write is a two-byte name length, the name and then the content. The length
  // in the block counts the content alone, so 199 with these 200 bytes is refused below.
  Bytes w = Cat({{0, 4}, Str("data"), payload});
  EXPECT_EQ(k.Write(Cdb(0x2B, 0, 50, 0, 200), w).sw, 0x9000);  // offset 50
  EXPECT_EQ(k.WriteFetch(Cdb(0x2A, 0, 50, 0, 200), Str("data")).data, payload);
  // A read past the end returns what is there; one starting past it is refused.
  EXPECT_EQ(k.WriteFetch(Cdb(0x2A, 0x01, 0x00, 0, 100), Str("data")).data.size(), 44u);
  EXPECT_EQ(k.Write(Cdb(0x2A, 0x01, 0x2C, 0, 1), Str("data")).sw, 0x6B00);
  // 256 + 200 is 456, past the file's 300 bytes. Unlike a read, a write that overruns is refused
  // and not cut short.
  EXPECT_EQ(k.Write(Cdb(0x2B, 0x01, 0x00, 0, 200), w).sw, 0x6B00);
  EXPECT_EQ(k.Write(Cdb(0x2B, 0, 0, 0, 199), w).sw, 0x6700);
  // The administrator file: the user may neither read nor write it.
  EXPECT_EQ(k.Write(Cdb(0x2A, 0, 0, 0, 16), Str("adm")).sw, 0x6982);
  EXPECT_EQ(k.Write(Cdb(0x2B, 0, 0, 0, 1), Cat({{0, 3}, Str("adm"), {7}})).sw, 0x6982);
  EXPECT_EQ(k.Protected(Cdb(0x27), Str("adm"), pin).sw, 0x6982);
  EXPECT_EQ(k.Protected(Cdb(0x27), Str("data"), pin).sw, 0x9000);
  EXPECT_EQ(k.Protected(Cdb(0x27), Str("data"), pin).sw, 0x6A93);
  EXPECT_EQ(k.Read(Cdb(0x28)).data, Cat({Str("adm"), {0, 0}}));
  Result space = k.Read(Cdb(0x25));
  // 0x000FFFF0 is 1048576 - 16, so deleting the other file gave its 300 bytes back.
  EXPECT_EQ(space.data, (Bytes{0x00, 0x0F, 0xFF, 0xF0}));  // 1 MiB less the 16-byte file
}
