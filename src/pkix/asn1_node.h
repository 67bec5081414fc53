// A small ASN.1 tree and its DER encoder, for the signed messages of pkcs7.h. Node kinds are
// the DerKind numbers of der.h (1 to 14).
#pragma once

#include <cstdint>

namespace korvex::pkix {

// A heap node. Kinds 2 and 4 hold one 32-bit number in host order (valueLength 4); kind 3
// holds its arcs as 32-bit numbers (valueLength 4 x arcs); kinds 5 to 14 hold content bytes;
// kind 1 holds nothing. A node with children is encoded from them and its value is ignored,
// so a kind 12 or 13 leaf whose value is a ready encoding wraps it unchanged.
struct Asn1Node {
  uint32_t kind;
  Asn1Node* firstChild;
  Asn1Node* nextSibling;
  uint8_t* value;  // new[]-allocated, freed by Asn1FreeTree
  int32_t valueLength;
};

// Limits of one child's encoding and one constructed node's content.
constexpr uint32_t kAsn1PartMax = 2048;

// Encodes a node's own value. *outLen: in, capacity; out, bytes written. 0 for an unknown
// kind, a missing or malformed value, or too little room.
int Asn1EncodeValue(const Asn1Node* node, uint8_t* out, uint32_t* outLen);

// Encodes a node and its subtree. *outLen as above. A child's encoding, or the content of one
// constructed node, over kAsn1PartMax bytes fails, as does any failing node.
int Asn1EncodeTree(const Asn1Node* root, uint8_t* out, uint32_t* outLen);

// Frees a node, its children, its following siblings and their values.
void Asn1FreeTree(Asn1Node* root);

}  // namespace korvex::pkix
