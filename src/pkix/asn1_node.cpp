// DER encoder of the signed-message tree. Lengths up to 65,535 are representable; every write
// is bounded by the capacity the caller passes.
#include "pkix/asn1_node.h"

#include <cstring>
#include <vector>

#include "pkix/der.h"

namespace korvex::pkix {
namespace {

// Trees come from our own builders and are a few levels deep; the bound keeps a malformed
// tree from exhausting the stack.
constexpr int kMaxDepth = 32;

// Appends to a buffer the caller owns and keeps len_ at or below cap_. A failed step leaves
// earlier bytes in place, so Length() means something only after every step has returned true.
class Writer {
 public:
  Writer(uint8_t* out, uint32_t cap) : out_(out), cap_(cap) {}
  bool Put(const uint8_t* p, uint32_t n) {
    // Subtracting cannot wrap because len_ never passes cap_, while len_ + n could overflow for a
    // huge n.
    if (n > cap_ - len_) return false;
    if (n != 0) std::memcpy(out_ + len_, p, n);
    len_ += n;
    return true;
  }
  bool Byte(uint8_t b) { return Put(&b, 1); }
  // Picks the shortest length form, as DER requires: 100 gives 64, 200 gives 81 C8 and 300 gives
  // 82 01 2C.
  bool Header(uint8_t tag, uint32_t contentLen) {
    if (!Byte(tag)) return false;
    if (contentLen < 0x80) return Byte(static_cast<uint8_t>(contentLen));
    if (contentLen < 0x100) return Byte(0x81) && Byte(static_cast<uint8_t>(contentLen));
    if (contentLen <= 0xFFFF) {
      return Byte(0x82) && Byte(static_cast<uint8_t>(contentLen >> 8)) && Byte(static_cast<uint8_t>(contentLen));
    }
    return false;
  }
  uint32_t Length() const { return len_; }

 private:
  uint8_t* out_;
  uint32_t cap_;
  uint32_t len_ = 0;
};

// The kind is the index into kTags. Kinds 4 and 5 share tag 0x02 because they differ only in how
// the node stores the number.
bool TagOfKind(uint32_t kind, uint8_t& tag) {
  static constexpr uint8_t kTags[] = {0,    0x05, 0x01, 0x06, 0x02, 0x02, 0x03, 0x04,
                                      0x16, 0x13, 0x0C, 0x17, 0x30, 0x31, 0xA0};
  if (kind == 0 || kind >= sizeof kTags) return false;
  tag = kTags[kind];
  return true;
}

void ReadUint32(const uint8_t* p, uint32_t& v) { std::memcpy(&v, p, sizeof v); }

// Base-128 subidentifier, most significant group first.
void PutBase128(std::vector<uint8_t>& out, uint64_t v) {
  uint8_t groups[10];
  int n = 0;
  // Groups come out lowest first and are written in reverse, with 0x80 on all but the last: 840
  // splits into 48 and 06 and is written as 86 48. Testing at the end gives zero its one byte.
  do {
    groups[n++] = static_cast<uint8_t>(v & 0x7F);
    v >>= 7;
  } while (v != 0);
  while (n > 1) out.push_back(static_cast<uint8_t>(groups[--n] | 0x80));
  out.push_back(groups[0]);
}

bool EncodeOid(const uint8_t* value, int32_t valueLength, Writer& w) {
  if (value == nullptr || valueLength < 8 || valueLength % 4 != 0) return false;
  size_t arcs = static_cast<size_t>(valueLength) / 4;
  std::vector<uint32_t> arc(arcs);
  std::memcpy(arc.data(), value, arcs * 4);
  // Without this limit two OIDs could share an encoding: 0.40 would come out as 40, the same as
  // 1.0.
  if (arc[0] > 2 || (arc[0] < 2 && arc[1] >= 40)) return false;
  std::vector<uint8_t> content;
  // For 1.2.840 this writes 42 (2A). The 64-bit sum keeps a large second arc under 2 from
  // wrapping.
  PutBase128(content, 40ull * arc[0] + arc[1]);
  for (size_t i = 2; i < arcs; ++i) PutBase128(content, arc[i]);
  if (content.size() > 0xFFFF) return false;
  return w.Header(0x06, static_cast<uint32_t>(content.size())) &&
         w.Put(content.data(), static_cast<uint32_t>(content.size()));
}

bool EncodeInteger32(uint32_t v, Writer& w) {
  uint8_t bytes[5];
  int n = 0;
  for (int shift = 24; shift >= 0; shift -= 8) {
    uint8_t b = static_cast<uint8_t>(v >> shift);
    // Leading zero bytes are dropped, but the last byte stays so that 0 encodes as 02 01 00.
    if (n == 0 && b == 0 && shift != 0) continue;
    // The number is unsigned, so a set top bit needs a zero byte in front or it would read as
    // negative: 128 becomes 02 02 00 80.
    if (n == 0 && (b & 0x80)) bytes[n++] = 0;
    bytes[n++] = b;
  }
  return w.Header(0x02, static_cast<uint32_t>(n)) && w.Put(bytes, static_cast<uint32_t>(n));
}

// Encoding of `kind` over `value` (null: missing, which only kinds 1 and 12 to 14 allow).
bool EncodeKind(uint32_t kind, const uint8_t* value, int32_t valueLength, Writer& w) {
  uint8_t tag = 0;
  if (!TagOfKind(kind, tag) || valueLength < 0) return false;
  uint32_t len = static_cast<uint32_t>(valueLength);
  uint32_t v = 0;
  switch (kind) {
    case kKindNull:
      return w.Header(tag, 0);
    case kKindBoolean:
      if (value == nullptr || valueLength != 4) return false;
      ReadUint32(value, v);
      return w.Header(tag, 1) && w.Byte(v != 0 ? 0xFF : 0x00);
    case kKindOid:
      return EncodeOid(value, valueLength, w);
    case kKindInteger32:
      if (value == nullptr || valueLength != 4) return false;
      ReadUint32(value, v);
      return EncodeInteger32(v, w);
    case kKindInteger: {
      if (value == nullptr || len == 0) return false;
      bool pad = (value[0] & 0x80) != 0;
      return w.Header(tag, len + (pad ? 1 : 0)) && (!pad || w.Byte(0)) && w.Put(value, len);
    }
    case kKindBitString:
      if (value == nullptr) return false;
      // The extra byte is the count of unused bits, 0 because the value is whole bytes, and the
      // length includes it.
      return w.Header(tag, len + 1) && w.Byte(0) && w.Put(value, len);
    case kKindSequence:
    case kKindSet:
    case kKindContext0:
      if (value == nullptr) return w.Header(tag, 0);
      return w.Header(tag, len) && w.Put(value, len);
    default:  // kinds 7 to 11: the value as it stands
      if (value == nullptr) return false;
      return w.Header(tag, len) && w.Put(value, len);
  }
}

// A leaf is encoded from its own value. Otherwise the children's encodings are joined in sibling
// order and passed to EncodeKind as if they were the node's value.
bool EncodeNode(const Asn1Node* node, uint8_t* out, uint32_t cap, uint32_t& outLen, int depth) {
  outLen = 0;
  if (node == nullptr || depth > kMaxDepth) return false;
  if (node->firstChild == nullptr) {
    Writer w(out, cap);
    if (!EncodeKind(node->kind, node->value, node->valueLength, w)) return false;
    outLen = w.Length();
    return true;
  }
  // Kinds 1 to 4 have no content that children could supply.
  if (node->kind < kKindInteger || node->kind > kKindContext0) return false;
  std::vector<uint8_t> content(kAsn1PartMax);
  std::vector<uint8_t> part(kAsn1PartMax);
  uint32_t contentLen = 0;
  for (const Asn1Node* child = node->firstChild; child != nullptr; child = child->nextSibling) {
    uint32_t partLen = 0;
    // The child's header counts towards the limit: 2044 content bytes plus a 4-byte header just
    // fit in 2048.
    if (!EncodeNode(child, part.data(), kAsn1PartMax, partLen, depth + 1)) return false;
    if (partLen > kAsn1PartMax - contentLen) return false;
    std::memcpy(content.data() + contentLen, part.data(), partLen);
    contentLen += partLen;
  }
  Writer w(out, cap);
  if (!EncodeKind(node->kind, content.data(), static_cast<int32_t>(contentLen), w)) return false;
  outLen = w.Length();
  return true;
}

}  // namespace

int Asn1EncodeValue(const Asn1Node* node, uint8_t* out, uint32_t* outLen) {
  if (outLen == nullptr) return 0;
  uint32_t cap = *outLen;
  *outLen = 0;
  if (node == nullptr || out == nullptr) return 0;
  Writer w(out, cap);
  if (!EncodeKind(node->kind, node->value, node->valueLength, w)) return 0;
  *outLen = w.Length();
  return 1;
}

// Siblings of the root are not encoded. *outLen is cleared before the other checks, so a failure
// reports 0 bytes even if part of `out` was written.
int Asn1EncodeTree(const Asn1Node* root, uint8_t* out, uint32_t* outLen) {
  if (outLen == nullptr) return 0;
  uint32_t cap = *outLen;
  *outLen = 0;
  if (root == nullptr || out == nullptr) return 0;
  uint32_t len = 0;
  if (!EncodeNode(root, out, cap, len, 0)) return 0;
  *outLen = len;
  return 1;
}

// Walks siblings in the loop and recurses only into children, so stack use follows nesting, not
// list length. The sibling link is read before its node is deleted.
void Asn1FreeTree(Asn1Node* root) {
  while (root != nullptr) {
    Asn1Node* next = root->nextSibling;
    Asn1FreeTree(root->firstChild);
    delete[] root->value;
    delete root;
    root = next;
  }
}

}  // namespace korvex::pkix
