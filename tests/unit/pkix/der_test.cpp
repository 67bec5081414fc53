// DER element reader: kinds, length forms, OIDs (against OpenSSL's own text), UTCTime and
// value decoding, with the malformed forms each refused.
#include "pkix/der.h"

#include <gtest/gtest.h>
#include <openssl/objects.h>

#include <cstring>
#include <random>

#include "pkix_test_util.h"

using namespace korvex::pkix;
using namespace pkixtest;

// Feeds the DER reader hand-written elements, OIDs encoded by OpenSSL and malformed forms, and
// checks that each is decoded exactly or refused. The functions build on one rule: an element
// counts only if its header and whole content lie within the size the caller gives. Refusal is a
// return of 0, except for tags, where an unknown one has a kind of its own. Lengths passed by
// pointer hold the room on entry and the size used on return, so they are set again before each
// call.
TEST(DerKind, EveryListedTagAndOthers) {
  // INTEGER reads back as kind 5, the raw-bytes form, and kind 4 of the encoder does not occur
  // here. Tags outside the list share kind 255, so that kind does not identify a tag.
  const std::pair<uint8_t, uint32_t> cases[] = {
      {0x05, 1},  {0x01, 2},  {0x06, 3},  {0x02, 5},   {0x03, 6},   {0x04, 7},   {0x16, 8},
      {0x13, 9},  {0x0C, 10}, {0x17, 11}, {0x30, 12},  {0x31, 13},  {0xA0, 14},  {0xA1, 15},
      {0xA2, 16}, {0xA3, 17}, {0x1E, 18}, {0x14, 255}, {0x18, 255}, {0x81, 255}, {0x00, 255}};
  for (auto [tag, kind] : cases) EXPECT_EQ(DerKindOfTag(tag), kind) << int(tag);
}

TEST(DerElementSize, LengthForms) {
  // The result is header plus content: 3 + 128 = 131 here, and 4 + 256 = 260 for the next one.
  Bytes long1 = Cat({Hex("04 81 80"), Bytes(128, 7)});
  Bytes long2 = Cat({Hex("04 82 01 00"), Bytes(256, 7)});
  struct Case {
    const char* name;
    Bytes der;
    uint32_t expected;
  } cases[] = {
      {"short form", Hex("02 01 05"), 3},
      {"one length byte", long1, 131},
      {"two length bytes", long2, 260},
      {"zero length", Hex("05 00"), 2},
      {"indefinite length", Hex("30 80 02 01 05 00 00"), 0},
      {"three length bytes", Hex("04 83 00 00 01 00"), 0},
      {"four length bytes", Hex("04 84 00 00 00 01 00"), 0},
      {"content past the buffer", Hex("04 05 01 02"), 0},
      {"one-byte length past the buffer", Hex("04 81 90 00"), 0},
      {"two-byte length past the buffer", Hex("04 82 FF FF 00"), 0},
      {"tag alone", Hex("04"), 0},
      {"truncated one-byte length", Hex("04 81"), 0},
      {"truncated two-byte length", Hex("04 82 01"), 0},
      {"multi-byte tag", Hex("1F 81 01 01 00"), 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DerElementSize(c.der.data(), static_cast<uint32_t>(c.der.size())), c.expected) << c.name;
  }
  EXPECT_EQ(DerElementSize(nullptr, 10), 0u);
  Bytes ok = Hex("02 01 05");
  // The three bytes are a complete element, but the caller vouches for only two of them.
  EXPECT_EQ(DerElementSize(ok.data(), 2), 0u);  // the caller's bound rules, not the bytes
}

namespace {

std::string OidText(const Bytes& der, int* ok = nullptr) {
  char text[256];
  uint32_t len = sizeof text;
  int r = DerOidToText(der.data(), static_cast<uint32_t>(der.size()), text, &len);
  if (ok != nullptr) *ok = r;
  if (!r) return "<fail>";
  // The length given back includes the closing zero byte.
  EXPECT_EQ(len, std::strlen(text) + 1);
  return text;
}

}  // namespace

TEST(DerOid, KnownEncodings) {
  // 81 34 is 1 x 128 + 52 = 180. From 80 upwards the first arc is 2 and the rest is the second
  // arc: 180 - 80 = 100. Below that the value splits by 40, so 0x27 (39) is 0.39 and 0x28 (40) is
  // 1.0.
  EXPECT_EQ(OidText(Hex("06 03 81 34 03")), "2.100.3");
  EXPECT_EQ(OidText(Hex("06 06 2A 86 48 86 F7 0D")), "1.2.840.113549");
  EXPECT_EQ(OidText(Hex("06 0A 2A 81 1C CF 55 06 01 04 02 02")), "1.2.156.10197.6.1.4.2.2");
  EXPECT_EQ(OidText(Hex("06 01 27")), "0.39");
  EXPECT_EQ(OidText(Hex("06 02 28 00")), "1.0.0");
  EXPECT_EQ(OidText(Hex("06 06 2A 8F FF FF FF 7F")), "1.2.4294967295");

  char text[64];
  uint32_t len = sizeof text;
  Bytes oid = Hex("06 06 2A 86 48 86 F7 0D");
  ASSERT_EQ(DerOidToText(oid.data(), static_cast<uint32_t>(oid.size()), text, &len), 1);
  EXPECT_EQ(len, 15u);  // "1.2.840.113549" and its terminating zero byte
}

TEST(DerOid, MalformedRefused) {
  const char* cases[] = {
      "06 00",                    // empty content
      "06 02 2A 86",              // last subidentifier cut off
      "06 06 2A 90 80 80 80 00",  // 2^32: does not fit 32 bits
      "06 05 2A 03",              // length past the element
      "04 03 2A 03 04",           // not an OID tag
      "06 80 2A 00 00",           // indefinite length
      "06",                       // no length
  };
  for (const char* hex : cases) {
    // Starts as success, so the check passes only if the reader itself reports the failure.
    int ok = 1;
    OidText(Hex(hex), &ok);
    EXPECT_EQ(ok, 0) << hex;
  }
  Bytes oid = Hex("06 06 2A 86 48 86 F7 0D");
  char text[15];
  // The text has 14 characters, so 14 bytes leave no room for the zero and 15 are exactly enough.
  // The capacity passed in decides, not the size of the array.
  uint32_t len = 14;  // one short of the text and its zero byte
  EXPECT_EQ(DerOidToText(oid.data(), static_cast<uint32_t>(oid.size()), text, &len), 0);
  len = 15;
  EXPECT_EQ(DerOidToText(oid.data(), static_cast<uint32_t>(oid.size()), text, &len), 1);
}

TEST(DerOid, RandomOidsMatchOpenSsl) {
  // A fixed seed gives the same 300 OIDs in every run, so a failure can be repeated.
  std::mt19937 rng(1234);
  for (int i = 0; i < 300; ++i) {
    uint32_t first = rng() % 3;
    std::string dotted = std::to_string(first);
    // Under first arcs 0 and 1 the second arc must stay below 40, since both share one encoded
    // number. Under 2 it may be larger, which also makes that number several bytes long.
    dotted.append(".").append(std::to_string(first < 2 ? rng() % 40 : rng() % 100000));
    int arcs = 1 + static_cast<int>(rng() % 8);
    for (int a = 0; a < arcs; ++a) {
      uint32_t v = rng();
      // Shifting by 0 to 31 bits spreads the arcs over all sizes, from one encoded byte to five.
      // Unshifted values would nearly all be large.
      v >>= rng() % 32;
      dotted.append(".").append(std::to_string(v));
    }
    ASN1_OBJECT* obj = OBJ_txt2obj(dotted.c_str(), 1);
    ASSERT_NE(obj, nullptr) << dotted;
    // With a null target, i2d_ASN1_OBJECT only returns the size needed.
    int n = i2d_ASN1_OBJECT(obj, nullptr);
    Bytes der(static_cast<size_t>(n));
    // The second call moves the pointer past what it wrote, so it gets a copy and der stays
    // intact.
    unsigned char* p = der.data();
    i2d_ASN1_OBJECT(obj, &p);
    char expected[512];
    // The last argument asks for numbers even where OpenSSL knows a name for the OID.
    OBJ_obj2txt(expected, sizeof expected, obj, 1);
    ASN1_OBJECT_free(obj);
    EXPECT_EQ(OidText(der), expected) << dotted;
  }
}

namespace {

// For a refused text the expected time is left empty and is not compared.
struct TimeCase {
  const char* text;
  bool ok;
  Asn1Time t;
};

// Wraps the text in a UTCTime element with a correct length, so a refusal comes from the text
// itself or its length. The time is passed back as a raw structure, hence the check on its size.
int ParseTime(const std::string& s, Asn1Time& t) {
  Bytes der = Tlv(0x17, Ascii(s));
  uint32_t len = 0;
  int ok = DerParseUtcTime(der.data(), static_cast<uint32_t>(der.size()), &t, &len);
  if (ok) {
    EXPECT_EQ(len, sizeof(Asn1Time));
  }
  return ok;
}

}  // namespace

TEST(DerUtcTime, Forms) {
  // The fields are year, month, day, hour, minute, second, then the zone's sign (1 for minus),
  // hours and minutes. "050102030405-2359" thus ends in 5, 1, 23, 59, and a time without seconds
  // has 0 there. The year keeps its two digits: 99 is not widened to 1999.
  const TimeCase cases[] = {
      {"991231235959Z", true, {99, 12, 31, 23, 59, 59, 0, 0, 0}},
      {"9912312359Z", true, {99, 12, 31, 23, 59, 0, 0, 0, 0}},
      {"0501020304+0530", true, {5, 1, 2, 3, 4, 0, 0, 5, 30}},
      {"050102030405-2359", true, {5, 1, 2, 3, 4, 5, 1, 23, 59}},
      {"0000000000Z", true, {0, 0, 0, 0, 0, 0, 0, 0, 0}},           // month and day 00 pass
      {"9912312359Zjunk", true, {99, 12, 31, 23, 59, 0, 0, 0, 0}},  // "Z" ends the time
      {"9913312359Z", false, {}},                                   // month 13
      {"9912322359Z", false, {}},                                   // day 32
      {"9912312459Z", false, {}},                                   // hour 24
      {"9912312360Z", false, {}},                                   // minute 60
      {"991231235960Z", false, {}},                                 // second 60
      {"9912312359+2400", false, {}},
      {"9912312359-0060", false, {}},
      {"9912312359+053", false, {}},  // offset cut off
      {"991231235959+05", false, {}},
      {"9912312359", false, {}},    // no zone
      {"991231235", false, {}},     // too short
      {"991231235959", false, {}},  // seconds, then nothing
      {"9912312359X", false, {}},
      {"99123123595Z", false, {}},  // one digit of seconds
      {"99a2312359Z", false, {}},
      {"991231235959.5Z", false, {}},
      {"20991231235959Z", false, {}},  // GeneralizedTime text
  };
  for (const TimeCase& c : cases) {
    Asn1Time t{};
    int ok = ParseTime(c.text, t);
    EXPECT_EQ(ok, c.ok ? 1 : 0) << c.text;
    if (ok && c.ok) {
      EXPECT_EQ(std::memcmp(&t, &c.t, sizeof t), 0) << c.text;
    }
  }
}

TEST(DerUtcTime, ContentLimitsAndCharacters) {
  Asn1Time t{};
  std::string text = "9912312359Z";
  // Eleven characters and 20 blanks make 31, the longest content accepted. What follows the "Z" is
  // ignored but still counts towards the length.
  text.append(20, ' ');
  EXPECT_EQ(ParseTime(text, t), 1);  // 31 bytes
  text.append(1, ' ');
  EXPECT_EQ(ParseTime(text, t), 0);  // 32 bytes
  // The explicit length of 12 takes in the last character. Control characters are refused even
  // after the "Z", where other text passes.
  EXPECT_EQ(ParseTime(std::string("9912312359Z\x01", 12), t), 0);
  EXPECT_EQ(ParseTime(std::string("9912312359Z\x7F", 12), t), 0);
  // The element must hold its whole content.
  Bytes der = Tlv(0x17, Ascii("9912312359Z"));
  uint32_t len = 0;
  EXPECT_EQ(DerParseUtcTime(der.data(), static_cast<uint32_t>(der.size() - 1), &t, &len), 0);
}

namespace {

int Decode(const Bytes& der, uint32_t& kind, Bytes& value, uint32_t cap = 256) {
  // The buffer is filled with a marker and cut to the reported length, so a value that was
  // reported but not written shows up as EE bytes. After a failure the value is empty.
  value.assign(cap, 0xEE);
  uint32_t len = cap;
  int ok = DerDecodeValue(der.data(), static_cast<uint32_t>(der.size()), &kind, value.data(), &len);
  value.resize(ok ? len : 0);
  return ok;
}

}  // namespace

TEST(DerDecodeValue, ByKind) {
  uint32_t kind = 0;
  Bytes v;
  EXPECT_EQ(Decode(Hex("05 00"), kind, v), 1);
  EXPECT_EQ(kind, 1u);
  EXPECT_TRUE(v.empty());
  EXPECT_EQ(Decode(Hex("05 01 00"), kind, v), 0);  // NULL must be exactly 05 00

  EXPECT_EQ(Decode(Hex("02 03 00 81 02"), kind, v), 1);
  EXPECT_EQ(kind, 5u);
  EXPECT_EQ(ToHex(v), "008102");

  EXPECT_EQ(Decode(Hex("03 03 00 AB CD"), kind, v), 1);
  EXPECT_EQ(ToHex(v), "00abcd");  // unused-bits byte first

  EXPECT_EQ(Decode(Hex("06 03 55 04 03"), kind, v), 1);
  EXPECT_EQ(kind, 3u);
  // The length 8 takes in the zero after the seven characters, so an OID's value is text with its
  // terminator.
  EXPECT_EQ(std::string(v.begin(), v.end()), std::string("2.5.4.3", 8));

  EXPECT_EQ(Decode(Tlv(0x0C, Hex("E4 B8 AD E6 96 87 41")), kind, v), 1);  // "中文A"
  EXPECT_EQ(kind, 10u);
  // UTF-8 text comes back as GBK with a closing zero: two bytes for each of the two Chinese
  // characters, 41 for the letter, then 00.
  EXPECT_EQ(ToHex(v), "d6d0cec44100");

  EXPECT_EQ(Decode(Tlv(0x1E, Hex("4E 2D 00 41")), kind, v), 1);  // BMPString is not converted
  EXPECT_EQ(kind, 18u);
  EXPECT_EQ(ToHex(v), "4e2d0041");

  EXPECT_EQ(Decode(Tlv(0x17, Ascii("0501020304Z")), kind, v), 1);
  EXPECT_EQ(kind, 11u);
  ASSERT_EQ(v.size(), sizeof(Asn1Time));
  Asn1Time t;
  // The decoded value is the bytes of an Asn1Time, copied out because a byte buffer need not be
  // aligned for it.
  std::memcpy(&t, v.data(), sizeof t);
  EXPECT_EQ(t.year, 5);
  EXPECT_EQ(t.minute, 4);

  EXPECT_EQ(Decode(Hex("14 02 41 42"), kind, v), 1);  // unknown kind: content bytes
  EXPECT_EQ(kind, 255u);
}

TEST(DerDecodeValue, InvalidUtf8KeepsConvertedPrefix) {
  uint32_t kind = 0;
  Bytes v;
  pkixtest::DiagnosticCapture diag;
  int ok = Decode(Tlv(0x0C, Hex("E4 B8 AD FF E6 96 87")), kind, v);
  std::string err = diag.Take();
  // Bad text does not fail the decoding. The value ends after the last good character, with its
  // zero byte, and the diagnostic line is what tells the caller.
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(ToHex(v), "d6d000");
  EXPECT_EQ(err.rfind("error: ", 0), 0u) << err;
}

TEST(DerDecodeValue, SizeAndCapacityChecked) {
  uint32_t kind = 0;
  Bytes v;
  Bytes octets = Hex("04 04 01 02 03 04");
  // Octets get no closing zero, so room for the four content bytes is enough.
  EXPECT_EQ(Decode(octets, kind, v, 4), 1);
  EXPECT_EQ(Decode(octets, kind, v, 3), 0);  // no room for the value
  Bytes longer = Cat({octets, Hex("00")});
  // Stricter than DerElementSize, which allows bytes after the element: here 7 bytes are given for
  // an element of 6.
  EXPECT_EQ(Decode(longer, kind, v), 0);  // size must equal header + length
  Bytes shorter(octets.begin(), octets.end() - 1);
  EXPECT_EQ(Decode(shorter, kind, v), 0);
  // Three characters and the zero byte need 4.
  EXPECT_EQ(Decode(Tlv(0x0C, Ascii("abc")), kind, v, 3), 0);  // no room for the zero byte
  EXPECT_EQ(Decode(Tlv(0x0C, Ascii("abc")), kind, v, 4), 1);
  EXPECT_EQ(Decode(Tlv(0x17, Ascii("0501020304Z")), kind, v, sizeof(Asn1Time) - 1), 0);
  EXPECT_EQ(Decode(Hex("30 80 05 00 00 00"), kind, v), 0);  // indefinite length

  uint32_t len = 8;
  uint8_t buf[8];
  // The element, its size and the room are all valid here, so the null argument alone makes this
  // call and the next two fail.
  EXPECT_EQ(DerDecodeValue(octets.data(), 6, nullptr, buf, &len), 0);
  EXPECT_EQ(DerDecodeValue(octets.data(), 6, &kind, nullptr, &len), 0);
  EXPECT_EQ(DerDecodeValue(nullptr, 6, &kind, buf, &len), 0);
}
