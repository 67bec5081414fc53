// DER encoder of the signed-message tree: every kind, the length forms, the working-buffer
// limits and the failures.
#include "pkix/asn1_node.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "pkix_test_util.h"

using namespace korvex::pkix;
using namespace pkixtest;

namespace {

// Builds small node trees on the heap, encodes them and compares the DER as hex text. Leaf and its
// variants make single nodes, Parent links them in order, and Encode runs the encoder and then
// frees the whole tree whether or not it succeeded. A tree handed to Encode must therefore not be
// used again, and a node passed straight to the encoder has to be freed by the test. The encoder
// tells a missing value from an empty one, so the builders keep the two apart.
Asn1Node* Leaf(uint32_t kind, const void* value, size_t len) {
  auto* n = new Asn1Node{kind, nullptr, nullptr, nullptr, static_cast<int32_t>(len)};
  if (value != nullptr) {
    // At least one byte is allocated, so an empty value still has a non-null pointer. Kind 6 with
    // an empty value encodes as 030100, while kind 7 with a null one fails.
    n->value = new uint8_t[len == 0 ? 1 : len];
    std::memcpy(n->value, value, len);
  }
  return n;
}
// A leaf whose value is present, even when empty.
Asn1Node* Leaf(uint32_t kind, const Bytes& b) {
  // An empty vector may return a null data pointer, which the other overload would take as a
  // missing value.
  static const uint8_t kNone = 0;
  return Leaf(kind, b.empty() ? &kNone : b.data(), b.size());
}
// The value is the four bytes of a host integer, not DER content. Kinds 2 and 4 refuse any other
// size in the table below.
Asn1Node* Number(uint32_t kind, uint32_t v) { return Leaf(kind, &v, 4); }
// Arcs are stored as an array of 32-bit integers, so the length is four times the number of arcs.
Asn1Node* Arcs(std::vector<uint32_t> arcs) { return Leaf(3, arcs.data(), arcs.size() * 4); }

Asn1Node* Parent(uint32_t kind, std::initializer_list<Asn1Node*> children) {
  Asn1Node* n = Leaf(kind, nullptr, 0);
  // Points at the slot to fill next: first the parent's firstChild, then the nextSibling of the
  // child just added. This keeps the order given, and an empty list leaves firstChild null.
  Asn1Node** link = &n->firstChild;
  for (Asn1Node* c : children) {
    *link = c;
    link = &c->nextSibling;
  }
  return n;
}

// Encodes and frees the tree: the hex of the encoding, or "fail".
std::string Encode(Asn1Node* tree, uint32_t cap = 70000) {
  std::vector<uint8_t> out(cap + 1);
  uint32_t len = cap;
  // The length goes in as the room available and comes back as the size written, or 0 on failure.
  int ok = Asn1EncodeTree(tree, out.data(), &len);
  Asn1FreeTree(tree);
  if (!ok) {
    EXPECT_EQ(len, 0u);
    return "fail";
  }
  return ToHex(out.data(), len);
}

}  // namespace

// Some rows worked out: OID 2.100.3 starts with 2 x 40 + 100 = 180, which in base 128 is 81 34.
// Kind 4 drops leading zero bytes but adds one when the top bit is set, so 0x80 becomes 00 80.
// Kind 5 also adds that zero to 81 02, yet keeps the zeros it was given. A BIT STRING gets a 00
// byte in front for its unused bits.
TEST(Asn1Encode, EveryKind) {
  struct Case {
    const char* name;
    Asn1Node* node;
    std::string expected;
  } cases[] = {
      {"NULL", Leaf(1, nullptr, 0), "0500"},
      {"BOOLEAN true", Number(2, 5), "0101ff"},
      {"BOOLEAN false", Number(2, 0), "010100"},
      {"BOOLEAN of 3 bytes", Leaf(2, Hex("00 00 01")), "fail"},
      {"OID GM/T signed data", Arcs({1, 2, 156, 10197, 6, 1, 4, 2, 2}), "060a2a811ccf5506010402 02"},
      {"OID 2.100.3", Arcs({2, 100, 3}), "0603813403"},
      {"OID with a zero arc", Arcs({1, 2, 0, 4294967295u}), "06072a008fffffff7f"},
      {"OID of one arc", Arcs({1}), "fail"},
      {"OID first arc 3", Arcs({3, 1}), "fail"},
      {"OID 1.40", Arcs({1, 40}), "fail"},
      {"OID without arcs", Leaf(3, nullptr, 0), "fail"},
      {"INTEGER 1", Number(4, 1), "020101"},
      {"INTEGER 0x80", Number(4, 0x80), "02020080"},
      {"INTEGER 0", Number(4, 0), "020100"},
      {"INTEGER 0x7FFF", Number(4, 0x7FFF), "02027fff"},
      {"INTEGER 0xFFFFFFFF", Number(4, 0xFFFFFFFF), "020500ffffffff"},
      {"INTEGER of 2 bytes", Leaf(4, Hex("01 00")), "fail"},
      {"INTEGER bytes 81 02", Leaf(5, Hex("81 02")), "0203008102"},
      {"INTEGER bytes kept as given", Leaf(5, Hex("00 00 01")), "0203000001"},
      {"INTEGER bytes missing", Leaf(5, nullptr, 0), "fail"},
      {"BIT STRING", Leaf(6, Hex("AB")), "030200ab"},
      {"BIT STRING empty", Leaf(6, Bytes{}), "030100"},
      {"OCTET STRING", Leaf(7, Hex("01 02")), "04020102"},
      {"OCTET STRING missing", Leaf(7, nullptr, 0), "fail"},
      {"IA5String", Leaf(8, Ascii("a")), "160161"},
      {"PrintableString", Leaf(9, Ascii("CN")), "1302434e"},
      {"UTF8String", Leaf(10, Ascii("x")), "0c0178"},
      {"UTCTime", Leaf(11, Ascii("Z")), "17015a"},
      {"UTCTime missing", Leaf(11, nullptr, 0), "fail"},
      {"SEQUENCE empty", Leaf(12, nullptr, 0), "3000"},
      {"SEQUENCE leaf wraps its value", Leaf(12, Hex("05 00")), "30020500"},
      {"SET empty", Leaf(13, nullptr, 0), "3100"},
      {"[0] empty", Leaf(14, nullptr, 0), "a000"},
      {"kind 0", Leaf(0, Hex("00")), "fail"},
      {"kind 15", Leaf(15, Hex("00")), "fail"},
      {"kind 255", Leaf(255, Hex("00")), "fail"},
  };
  for (Case& c : cases) {
    std::string expected = c.expected;
    expected.erase(std::remove(expected.begin(), expected.end(), ' '), expected.end());
    EXPECT_EQ(Encode(c.node), expected) << c.name;
  }
  // Set by hand, because Leaf takes an unsigned length. The field is signed, and a negative length
  // must fail even though a value is present.
  Asn1Node* negative = Leaf(7, Hex("01"));
  negative->valueLength = -1;
  EXPECT_EQ(Encode(negative), "fail");
}

TEST(Asn1Encode, LengthForms) {
  struct Case {
    size_t len;
    const char* header;
  } cases[] = {{127, "047f"}, {128, "048180"}, {255, "0481ff"}, {256, "04820100"}, {65535, "0482ffff"}};
  for (const Case& c : cases) {
    std::string hex = Encode(Leaf(7, Bytes(c.len, 0x11)));
    EXPECT_EQ(hex.substr(0, std::strlen(c.header)), c.header) << c.len;
    // Two hex digits for each content byte after the header: 128 bytes give 6 + 256 = 262 digits,
    // so nothing follows the content.
    EXPECT_EQ(hex.size(), std::strlen(c.header) + 2 * c.len) << c.len;
  }
  // The default capacity of 70000 would hold this element, so the refusal comes from the length,
  // which no longer fits two length bytes.
  EXPECT_EQ(Encode(Leaf(7, Bytes(65536, 0x11))), "fail");
}

TEST(Asn1Encode, CapacityIsHonoured) {
  // Ten content bytes and a two-byte header need exactly 12. The SEQUENCE two lines down adds two
  // more, so 13 is one short.
  EXPECT_EQ(Encode(Leaf(7, Bytes(10, 1)), 12), "040a01010101010101010101");
  EXPECT_EQ(Encode(Leaf(7, Bytes(10, 1)), 11), "fail");
  EXPECT_EQ(Encode(Parent(12, {Leaf(7, Bytes(10, 1))}), 13), "fail");

  // This node does not go through Encode, so it stays usable across the calls and is freed at the
  // end.
  Asn1Node* node = Leaf(1, nullptr, 0);
  uint8_t out[4];
  uint32_t len = sizeof out;
  EXPECT_EQ(Asn1EncodeValue(node, out, &len), 1);
  EXPECT_EQ(len, 2u);
  len = 1;
  EXPECT_EQ(Asn1EncodeValue(node, out, &len), 0);
  EXPECT_EQ(Asn1EncodeValue(node, nullptr, &len), 0);
  EXPECT_EQ(Asn1EncodeValue(node, out, nullptr), 0);
  EXPECT_EQ(Asn1EncodeTree(nullptr, out, &len), 0);
  Asn1FreeTree(node);
  Asn1FreeTree(nullptr);
}

TEST(Asn1Encode, Trees) {
  EXPECT_EQ(Encode(Parent(12, {Arcs({1, 3, 14, 3, 2, 26}), Leaf(1, nullptr, 0)})), "300906052b0e03021a0500");
  // Children replace the node's own value.
  Asn1Node* withValue = Parent(13, {Number(4, 1)});
  // Must come from new[], like the values Leaf makes, because freeing the tree releases it too.
  // The 55 is absent from the expected bytes.
  withValue->value = new uint8_t[1]{0x55};
  withValue->valueLength = 1;
  EXPECT_EQ(Encode(withValue), "3103020101");
  // An OCTET STRING over a constructed child, as the SM2 signature is carried.
  EXPECT_EQ(Encode(Parent(7, {Parent(12, {Leaf(5, Hex("01")), Leaf(5, Hex("80"))})})), "0409300702010102020080");
  // One child that cannot be encoded fails the whole tree.
  EXPECT_EQ(Encode(Parent(12, {Number(4, 1), Leaf(15, Hex("00"))})), "fail");
  EXPECT_EQ(Encode(Parent(4, {Number(4, 1)})), "fail");  // kinds 1-4 cannot have children
}

TEST(Asn1Encode, WorkingBufferLimits) {
  // One child encoding of exactly 2,048 bytes fits; one more byte does not.
  EXPECT_NE(Encode(Parent(12, {Leaf(7, Bytes(2044, 1))})), "fail");
  // A content of 2045 bytes takes a four-byte header, 2049 in all.
  EXPECT_EQ(Encode(Parent(12, {Leaf(7, Bytes(2045, 1))})), "fail");
  // Nor does a content of more than 2,048 bytes made of smaller children.
  EXPECT_NE(Encode(Parent(12, {Leaf(7, Bytes(1020, 1)), Leaf(7, Bytes(1020, 1))})), "fail");
  // Each child is 1021 + 4 = 1025 bytes, so both fit alone but together make 2050. With 1020 the
  // sum is exactly 2048.
  EXPECT_EQ(Encode(Parent(12, {Leaf(7, Bytes(1021, 1)), Leaf(7, Bytes(1021, 1))})), "fail");
  // A chain of nodes deeper than any message is refused instead of recursing on.
  Asn1Node* deep = Leaf(1, nullptr, 0);
  // A hundred levels encode to only a few hundred bytes, far below the buffer limits, so the depth
  // alone causes the refusal. Ten levels pass.
  for (int i = 0; i < 100; ++i) deep = Parent(12, {deep});
  EXPECT_EQ(Encode(deep), "fail");
  Asn1Node* shallow = Leaf(1, nullptr, 0);
  for (int i = 0; i < 10; ++i) shallow = Parent(12, {shallow});
  EXPECT_NE(Encode(shallow), "fail");
}
