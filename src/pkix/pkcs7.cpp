// Signed-message builders: each builds its tree, encodes it with asn1_node and frees it.
#include "pkix/pkcs7.h"

#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <new>
#include <vector>

#include "pkix/asn1_node.h"
#include "pkix/der.h"

namespace korvex::pkix {
namespace {

// Builds each message as a tree of heap nodes and encodes it in two passes: the SignerInfo first,
// into its own bytes, which then become the content of a SET leaf in the outer tree. A Profile
// supplies the object identifiers, so RSA and SM2 share everything but the form of the signature
// node. Node takes over its children and EncodeAndFree takes over the tree. A failed allocation
// therefore travels upwards as a null node and ends as a return of 0. The signature node is made
// first and handed down, and whichever function receives it must consume it on every path.
struct Oid {
  const uint32_t* arcs;
  size_t count;
};

constexpr uint32_t kSignedData[] = {1, 2, 840, 113549, 1, 7, 2};
constexpr uint32_t kData[] = {1, 2, 840, 113549, 1, 7, 1};
constexpr uint32_t kSha1[] = {1, 3, 14, 3, 2, 26};
constexpr uint32_t kRsaEncryption[] = {1, 2, 840, 113549, 1, 1, 1};
constexpr uint32_t kGmSignedData[] = {1, 2, 156, 10197, 6, 1, 4, 2, 2};
constexpr uint32_t kGmData[] = {1, 2, 156, 10197, 6, 1, 4, 2, 1};
constexpr uint32_t kSm3[] = {1, 2, 156, 10197, 1, 401};
constexpr uint32_t kSm2WithSm3[] = {1, 2, 156, 10197, 1, 501};

// N comes from the array itself, so the count follows the table when arcs are added. Only the
// pointer is kept, which holds because the tables have static storage.
template <size_t N>
constexpr Oid MakeOid(const uint32_t (&arcs)[N]) {
  return Oid{arcs, N};
}

// Object identifiers of one kind of message.
struct Profile {
  Oid contentType;
  Oid data;
  // Written twice in a message: in the outer SET of digest algorithms and in the SignerInfo.
  Oid digest;
  // For RSA this names the key algorithm alone, for SM2 the combined signature with SM3.
  Oid signature;
};

constexpr Profile kRsaProfile{MakeOid(kSignedData), MakeOid(kData), MakeOid(kSha1), MakeOid(kRsaEncryption)};
constexpr Profile kSm2Profile{MakeOid(kGmSignedData), MakeOid(kGmData), MakeOid(kSm3), MakeOid(kSm2WithSm3)};

// Copies the value, so the caller's buffer may go away afterwards. A null value makes a node
// without content, used for NULL and as the start of every container. Returns null for a failed
// allocation or a length over 0x7FFFFFFF, which the signed valueLength could not hold.
Asn1Node* Leaf(uint32_t kind, const void* value, uint32_t len) {
  if (len > 0x7FFFFFFF) return nullptr;
  auto* node = new (std::nothrow) Asn1Node{kind, nullptr, nullptr, nullptr, 0};
  if (node == nullptr) return nullptr;
  if (value != nullptr) {
    node->value = new (std::nothrow) uint8_t[len == 0 ? 1 : len];
    if (node->value == nullptr) {
      delete node;
      return nullptr;
    }
    if (len != 0) std::memcpy(node->value, value, len);
    node->valueLength = static_cast<int32_t>(len);
  }
  return node;
}

// The value is handed over as the four bytes of v in host order; kKindInteger32 tells the encoder
// to expect that instead of big-endian INTEGER content.
Asn1Node* Number(uint32_t v) { return Leaf(kKindInteger32, &v, sizeof v); }

// The length counts bytes, not arcs: the six arcs of kSha1 give 24.
Asn1Node* OidNode(const Oid& oid) {
  return Leaf(kKindOid, oid.arcs, static_cast<uint32_t>(oid.count * sizeof(uint32_t)));
}

// A node over the given children; null (and the children freed) if any is null.
Asn1Node* Node(uint32_t kind, std::initializer_list<Asn1Node*> children) {
  bool complete = true;
  // The children are all built before Node runs, so one that failed leaves the others without an
  // owner. They are checked together and released in this one place.
  for (Asn1Node* c : children) complete = complete && c != nullptr;
  Asn1Node* node = complete ? Leaf(kind, nullptr, 0) : nullptr;
  if (node == nullptr) {
    for (Asn1Node* c : children) Asn1FreeTree(c);
    return nullptr;
  }
  // link is the slot to fill next: the parent's firstChild, then the nextSibling of the child just
  // added. Encoding order is thus argument order, and the last nextSibling stays null from Leaf.
  Asn1Node** link = &node->firstChild;
  for (Asn1Node* c : children) {
    *link = c;
    link = &c->nextSibling;
  }
  return node;
}

// The parameters are always an explicit NULL, for the SM2 identifiers too.
Asn1Node* AlgorithmId(const Oid& oid) { return Node(kKindSequence, {OidNode(oid), Leaf(kKindNull, nullptr, 0)}); }

// Encodes the tree into `out` (*outLen: in capacity, out length) and frees it.
int EncodeAndFree(Asn1Node* tree, uint8_t* out, uint32_t* outLen) {
  if (tree == nullptr) {
    *outLen = 0;
    return 0;
  }
  // The tree is released whether or not encoding succeeded, so callers must not touch it
  // afterwards.
  int ok = Asn1EncodeTree(tree, out, outLen);
  Asn1FreeTree(tree);
  return ok;
}

// Owns encryptedDigest from entry, so the early return has to free it. outLen must not be null;
// the callers check that.
int BuildSignerInfo(const Profile& profile, const uint8_t* issuer, uint32_t issuerLen, const uint8_t* serial,
                    uint32_t serialLen, Asn1Node* encryptedDigest, uint8_t* out, uint32_t* outLen) {
  if (issuer == nullptr || serial == nullptr || serialLen == 0) {
    Asn1FreeTree(encryptedDigest);
    *outLen = 0;
    return 0;
  }
  // issuer and serial arrive as bare content, and the SEQUENCE and INTEGER leaves give them their
  // headers back. A null encryptedDigest needs no test of its own: Node sees it and frees the
  // rest.
  Asn1Node* tree = Node(
      kKindSequence,
      {Number(1), Node(kKindSequence, {Leaf(kKindSequence, issuer, issuerLen), Leaf(kKindInteger, serial, serialLen)}),
       AlgorithmId(profile.digest), AlgorithmId(profile.signature), encryptedDigest});
  return EncodeAndFree(tree, out, outLen);
}

// The ContentInfo around a ready SignerInfo encoding.
int BuildSignedData(const Profile& profile, const uint8_t* signerInfo, uint32_t signerInfoLen, uint8_t* out,
                    uint32_t* outLen) {
  // signerInfo is already a complete element, so as the content of a SET leaf it forms a set of
  // one member. The SEQUENCE holding only the data identifier is what makes the message detached.
  Asn1Node* tree =
      Node(kKindSequence,
           {OidNode(profile.contentType),
            Node(kKindContext0, {Node(kKindSequence, {Number(1), Node(kKindSet, {AlgorithmId(profile.digest)}),
                                                      Node(kKindSequence, {OidNode(profile.data)}),
                                                      Leaf(kKindSet, signerInfo, signerInfoLen)})})});
  // Encoding goes to a scratch buffer and is copied only if it fits, so out stays untouched on
  // failure. A message over kPkcs7MaxMessage fails even when the caller's capacity is larger.
  std::vector<uint8_t> message(kPkcs7MaxMessage);
  uint32_t len = kPkcs7MaxMessage;
  uint32_t cap = *outLen;
  *outLen = 0;
  if (!EncodeAndFree(tree, message.data(), &len) || len > cap) return 0;
  std::memcpy(out, message.data(), len);
  *outLen = len;
  return 1;
}

// The SEQUENCE { INTEGER r, INTEGER s } of an SM2 signature inside its OCTET STRING. Leading
// zero bytes are dropped: DER integers are minimal, and verifiers refuse padded ones.
Asn1Node* Sm2EncryptedDigest(const uint8_t* r, const uint8_t* s) {
  // At most 31 bytes are skipped, so a value of zero keeps one byte, since an INTEGER cannot be
  // empty. Two leading zero bytes leave 30 bytes from v + 2. Exactly 32 bytes must be readable at
  // v.
  auto integer = [](const uint8_t* v) {
    uint32_t skip = 0;
    while (skip < 31 && v[skip] == 0) ++skip;
    return Leaf(kKindInteger, v + skip, 32 - skip);
  };
  return Node(kKindOctetString, {Node(kKindSequence, {integer(r), integer(s)})});
}

// Consumes encryptedDigest on every path, including the two argument failures below.
int BuildMessage(const Profile& profile, Asn1Node* encryptedDigest, const uint8_t* issuer, uint32_t issuerLen,
                 const uint8_t* serial, uint32_t serialLen, uint8_t* out, uint32_t* outLen) {
  if (outLen == nullptr) {
    Asn1FreeTree(encryptedDigest);
    return 0;
  }
  if (out == nullptr) {
    Asn1FreeTree(encryptedDigest);
    *outLen = 0;
    return 0;
  }
  std::vector<uint8_t> signerInfo(kAsn1PartMax);
  uint32_t signerInfoLen = kAsn1PartMax;
  // No free on failure here: BuildSignerInfo has already consumed encryptedDigest, and a second
  // free would hit released nodes.
  if (!BuildSignerInfo(profile, issuer, issuerLen, serial, serialLen, encryptedDigest, signerInfo.data(),
                       &signerInfoLen)) {
    *outLen = 0;
    return 0;
  }
  return BuildSignedData(profile, signerInfo.data(), signerInfoLen, out, outLen);
}

}  // namespace

int Pkcs7BuildRsaSignerInfo(const uint8_t* issuer, uint32_t issuerLen, const uint8_t* serial, uint32_t serialLen,
                            const uint8_t* signature, uint32_t signatureLen, uint8_t* out, uint32_t* outLen) {
  if (outLen == nullptr) return 0;
  // A null signature has to be caught before Leaf, which would take it as a node without content
  // and not as an error. No node exists yet, so nothing needs freeing.
  if (out == nullptr || signature == nullptr) {
    *outLen = 0;
    return 0;
  }
  return BuildSignerInfo(kRsaProfile, issuer, issuerLen, serial, serialLen,
                         Leaf(kKindOctetString, signature, signatureLen), out, outLen);
}

int Pkcs7BuildSm2SignerInfo(const uint8_t* issuer, uint32_t issuerLen, const uint8_t* serial, uint32_t serialLen,
                            const uint8_t* r, const uint8_t* s, uint8_t* out, uint32_t* outLen) {
  if (outLen == nullptr) return 0;
  // Sm2EncryptedDigest reads r and s without testing them, so the test must come first.
  if (out == nullptr || r == nullptr || s == nullptr) {
    *outLen = 0;
    return 0;
  }
  return BuildSignerInfo(kSm2Profile, issuer, issuerLen, serial, serialLen, Sm2EncryptedDigest(r, s), out, outLen);
}

int Pkcs7BuildRsaSignedData(const uint8_t* issuer, uint32_t issuerLen, const uint8_t* serial, uint32_t serialLen,
                            const uint8_t* signature, uint32_t signatureLen, uint8_t* out, uint32_t* outLen) {
  // Only the signature is tested here; BuildMessage tests out and outLen and frees the node if
  // they are null.
  if (signature == nullptr) {
    if (outLen != nullptr) *outLen = 0;
    return 0;
  }
  return BuildMessage(kRsaProfile, Leaf(kKindOctetString, signature, signatureLen), issuer, issuerLen, serial,
                      serialLen, out, outLen);
}

int Pkcs7BuildSm2SignedData(const uint8_t* issuer, uint32_t issuerLen, const uint8_t* serial, uint32_t serialLen,
                            const uint8_t* r, const uint8_t* s, uint8_t* out, uint32_t* outLen) {
  if (r == nullptr || s == nullptr) {
    if (outLen != nullptr) *outLen = 0;
    return 0;
  }
  // The node is built before the other arguments are checked, and BuildMessage owns it from this
  // call on.
  return BuildMessage(kSm2Profile, Sm2EncryptedDigest(r, s), issuer, issuerLen, serial, serialLen, out, outLen);
}

}  // namespace korvex::pkix
