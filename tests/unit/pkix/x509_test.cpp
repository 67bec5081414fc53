// Certificate reader: OpenSSL-made certificates read back field by field against OpenSSL's
// own parse, hand-made certificates for the layout's corners, and malformed ones refused.
#include "pkix/x509.h"

#include <gtest/gtest.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <memory>

#include "pkix_test_util.h"

using namespace korvex::pkix;
using namespace pkixtest;

namespace {

// A parsed record that frees itself.
struct Parsed {
  // Must stay declared before ok: members are initialised in declaration order, and the
  // initialiser of ok fills cert. In the other order, cert{} would run after the parse and clear
  // its result.
  X509Certificate cert{};
  int ok = 0;
  explicit Parsed(const Bytes& der) : ok(X509ParseCertificate(der.data(), static_cast<uint32_t>(der.size()), &cert)) {}
  // Runs after a failed parse too. Pointers taken from cert are valid only while this object
  // lives, and the record must have a single owner, so do not copy a Parsed.
  ~Parsed() { X509FreeCertificate(&cert); }
};

int ParseOk(const Bytes& der) { return std::make_unique<Parsed>(der)->ok; }

std::string ObjText(const ASN1_OBJECT* obj) {
  char buf[256];
  // The final 1 asks for dotted numbers instead of a name, which is the text form the record
  // stores.
  OBJ_obj2txt(buf, sizeof buf, obj, 1);
  return buf;
}

// Content bytes of an OpenSSL object's DER encoding (its outer header removed).
template <typename T, typename F>
Bytes DerContent(const T* obj, F i2d) {
  int n = i2d(const_cast<T*>(obj), nullptr);
  Bytes der(static_cast<size_t>(n));
  unsigned char* p = der.data();
  i2d(const_cast<T*>(obj), &p);
  // A second byte below 80 hex is the length itself, giving a two-byte header. Otherwise its low
  // seven bits count the length bytes that follow: 30 82 02 00 gives 2 + 2 = 4. This holds for
  // single-byte tags, which is what the callers pass.
  size_t header = der[1] < 0x80 ? 2 : 2 + (der[1] & 0x7F);
  return Bytes(der.begin() + static_cast<long>(header), der.end());
}

// Compares one algorithm identifier with OpenSSL's. The record keeps parameters only when they are
// an OID, such as a curve; for NULL or absent parameters it must hold a null pointer and length 0.
// A failed ASSERT leaves this helper but not the calling test.
void ExpectAlgorithm(const X509AlgorithmId& ours, const X509_ALGOR* theirs, const char* what) {
  const ASN1_OBJECT* oid = nullptr;
  int ptype = 0;
  const void* pval = nullptr;
  X509_ALGOR_get0(&oid, &ptype, &pval, theirs);
  std::string text = ObjText(oid);
  ASSERT_NE(ours.algorithm, nullptr) << what;
  EXPECT_EQ(std::string(ours.algorithm), text) << what;
  // Stored lengths include the terminating zero: "1.2.840.113549.1.1.11" has 21 characters and
  // length 22.
  EXPECT_EQ(ours.algorithmLength, text.size() + 1) << what;
  if (ptype == V_ASN1_OBJECT) {
    std::string params = ObjText(static_cast<const ASN1_OBJECT*>(pval));
    ASSERT_NE(ours.parameters, nullptr) << what;
    EXPECT_EQ(std::string(ours.parameters), params) << what;
    EXPECT_EQ(ours.parametersLength, params.size() + 1) << what;
  } else {
    EXPECT_TRUE(ptype == V_ASN1_NULL || ptype == V_ASN1_UNDEF) << what;
    EXPECT_EQ(ours.parameters, nullptr) << what;
    EXPECT_EQ(ours.parametersLength, 0u) << what;
  }
}

std::string TimeText(const Asn1Time& t) {
  char buf[32];
  // Matches the UTCTime form YYMMDDHHMMSSZ, so it also checks that the record keeps the year as
  // two digits; a year stored as 2025 would print four and fail the comparison.
  std::snprintf(buf, sizeof buf, "%02d%02d%02d%02d%02d%02dZ", t.year, t.month, t.day, t.hour, t.minute, t.second);
  return buf;
}

// Parses the same bytes with OpenSSL and compares every part both sides expose. The get0 results
// are borrowed from x, so x has to outlive all the comparisons.
void ExpectSameAsOpenSsl(const Bytes& der, const X509Certificate& c) {
  Ossl<X509> x = ParseX509(der);
  ASSERT_TRUE(x);
  // OpenSSL returns the encoded version, which starts at 0, while the record counts from 1: an
  // encoded 2 is version 3.
  EXPECT_EQ(c.version, X509_get_version(x.get()) + 1);
  // Taking the DER content instead of the bare number keeps a leading sign byte, which the record
  // keeps as well.
  Bytes serial = DerContent(X509_get0_serialNumber(x.get()), i2d_ASN1_INTEGER);
  EXPECT_EQ(ToHex(c.serialNumber, c.serialNumberLength), ToHex(serial));
  EXPECT_EQ(ToHex(c.issuer.raw, c.issuer.rawLength), ToHex(DerContent(X509_get_issuer_name(x.get()), i2d_X509_NAME)));
  EXPECT_EQ(ToHex(c.subject.raw, c.subject.rawLength),
            ToHex(DerContent(X509_get_subject_name(x.get()), i2d_X509_NAME)));
  ExpectAlgorithm(c.signature, X509_get0_tbs_sigalg(x.get()), "tbs signature");
  const ASN1_BIT_STRING* sig = nullptr;
  const X509_ALGOR* sigAlg = nullptr;
  X509_get0_signature(&sig, &sigAlg, x.get());
  ExpectAlgorithm(c.signatureAlgorithm, sigAlg, "signatureAlgorithm");
  ASSERT_GE(c.signatureValueLength, 1u);
  // The record holds the whole BIT STRING content, beginning with the count of unused bits.
  // OpenSSL leaves that byte out of its data, hence the + 1 and - 1 here and for the public key
  // below.
  EXPECT_EQ(c.signatureValue[0], 0);
  EXPECT_EQ(ToHex(c.signatureValue + 1, c.signatureValueLength - 1),
            ToHex(sig->data, static_cast<size_t>(sig->length)));
  X509_ALGOR* keyAlg = nullptr;
  const unsigned char* key = nullptr;
  int keyLen = 0;
  X509_PUBKEY_get0_param(nullptr, &key, &keyLen, &keyAlg, X509_get_X509_PUBKEY(x.get()));
  ExpectAlgorithm(c.publicKeyAlgorithm, keyAlg, "publicKeyAlgorithm");
  ASSERT_GE(c.publicKeyLength, 1u);
  EXPECT_EQ(ToHex(c.publicKey + 1, c.publicKeyLength - 1), ToHex(key, static_cast<size_t>(keyLen)));
  EXPECT_EQ(TimeText(c.notBefore),
            std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(X509_get0_notBefore(x.get())))));
  EXPECT_EQ(TimeText(c.notAfter),
            std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(X509_get0_notAfter(x.get())))));
  const STACK_OF(X509_EXTENSION)* exts = X509_get0_extensions(x.get());
  if (exts == nullptr) {
    EXPECT_EQ(c.extensions, nullptr);
  } else {
    // This encoding includes the SEQUENCE header, so the record must hold the extension list with
    // its header, unlike the names above, which are stored without theirs.
    int n = i2d_X509_EXTENSIONS(const_cast<STACK_OF(X509_EXTENSION)*>(exts), nullptr);
    Bytes expected(static_cast<size_t>(n));
    unsigned char* p = expected.data();
    i2d_X509_EXTENSIONS(const_cast<STACK_OF(X509_EXTENSION)*>(exts), &p);
    EXPECT_EQ(ToHex(c.extensions, c.extensionsLength), ToHex(expected));
  }
}

// One expected attribute, checked twice by ExpectSlots: utf8 against OpenSSL's reading of the
// certificate, gbk against the converted bytes in the record. A trailing 00 in gbk stands for the
// terminator.
struct Slot {
  int nid;
  const char* utf8;  // the attribute as OpenSSL reads it
  const char* gbk;   // what our slot must hold (hex); empty: the slot stays empty
};

const char* SlotOf(const X509Name& n, int nid) {
  switch (nid) {
    case NID_commonName:
      return n.commonName;
    case NID_organizationalUnitName:
      return n.organizationalUnitName;
    case NID_title:
      return n.title;
    case NID_organizationName:
      return n.organizationName;
    default:
      // Any other NID also lands here, so a new slot needs its own case or it would be compared
      // with the country.
      return n.countryName;
  }
}

void ExpectSlots(const Bytes& der, const X509Name& ours, bool issuer, std::initializer_list<Slot> slots) {
  Ossl<X509> x = ParseX509(der);
  X509_NAME* name = issuer ? X509_get_issuer_name(x.get()) : X509_get_subject_name(x.get());
  for (const Slot& s : slots) {
    int last = -1;
    // Walks through all entries of this type and ends with the last one, because a repeated
    // attribute leaves its later value in the slot. The search returns a negative index when
    // nothing more is found, so last stays -1 for an absent attribute.
    for (int i = X509_NAME_get_index_by_NID(name, s.nid, -1); i >= 0; i = X509_NAME_get_index_by_NID(name, s.nid, i)) {
      last = i;
    }
    const char* slot = SlotOf(ours, s.nid);
    Bytes expected = Hex(s.gbk);
    if (last < 0) {
      // An absent attribute must be listed with an empty utf8, which keeps the table in step with
      // the certificate.
      EXPECT_EQ(*s.utf8, 0);
    } else {
      const ASN1_STRING* v = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, last));
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(v)),
                            static_cast<size_t>(ASN1_STRING_length(v))),
                s.utf8);
    }
    // Compares the expected bytes up to the slot size, then requires zeros in the rest. "rsa1024
    // test" gives 12 characters and a terminator, so 13 bytes are compared and the slot must be
    // zero from index 13 on.
    size_t shown = expected.size() < kX509NameSlot ? expected.size() : kX509NameSlot;
    EXPECT_EQ(ToHex(reinterpret_cast<const uint8_t*>(slot), shown), ToHex(expected)) << s.utf8;
    for (size_t i = shown; i < kX509NameSlot; ++i) ASSERT_EQ(slot[i], 0) << s.utf8;
  }
}

}  // namespace

TEST(X509Certificates, OpenSslMadeReadBackLikeOpenSsl) {
  for (const char* file : {"rsa1024.der", "rsa2048_cn.der", "sm2.der", "v1.der", "longcn.der"}) {
    SCOPED_TRACE(file);
    Bytes der = ReadData(file);
    ASSERT_FALSE(der.empty());
    Parsed p(der);
    ASSERT_EQ(p.ok, 1);
    ExpectSameAsOpenSsl(der, p.cert);
  }
}

TEST(X509Certificates, NameSlotsInGbk) {
  Bytes rsa = ReadData("rsa1024.der");
  Parsed a(rsa);
  ASSERT_EQ(a.ok, 1);
  ExpectSlots(rsa, a.cert.subject, false,
              {{NID_commonName, "rsa1024 test", "72736131303234207465737400"},
               {NID_organizationalUnitName, "Unit One", "556e6974204f6e6500"},
               {NID_title, "Signer", "5369676e657200"},
               {NID_organizationName, "Example Org", "4578616d706c65204f726700"},
               {NID_countryName, "US", "5553"}});  // PrintableString: no zero byte of its own

  Bytes cn = ReadData("rsa2048_cn.der");
  Parsed b(cn);
  ASSERT_EQ(b.ok, 1);
  // The Chinese values tell GBK from UTF-8: a character takes two bytes here instead of three, so
  // the two-character common name is four bytes and a terminator. This call also covers the issuer
  // where the others use the subject.
  ExpectSlots(cn, b.cert.issuer, true,
              {{NID_commonName, "张三", "d5c5c8fd00"},
               {NID_organizationalUnitName, "研发部", "d1d0b7a2b2bf00"},
               {NID_title, "工程师", "b9a4b3cccaa600"},
               {NID_organizationName, "测试公司", "b2e2cad4b9abcbbe00"},
               {NID_countryName, "CN", "434e"}});

  Bytes sm2 = ReadData("sm2.der");
  Parsed c(sm2);
  ASSERT_EQ(c.ok, 1);
  ExpectSlots(sm2, c.cert.subject, false,
              {{NID_commonName, "SM2 签名者", "534d3220c7a9c3fbd5df00"},
               {NID_organizationalUnitName, "SM2 Unit", "534d3220556e697400"},
               {NID_title, "", ""},
               {NID_organizationName, "国密测试", "b9fac3dcb2e2cad400"}});
  // An SM2 key names its curve in the algorithm parameters, so this certificate exercises the
  // stored parameter text; the second OID is SM2 with SM3.
  EXPECT_EQ(std::string(c.cert.publicKeyAlgorithm.parameters), "1.2.156.10197.1.301");
  EXPECT_EQ(std::string(c.cert.signatureAlgorithm.algorithm), "1.2.156.10197.1.501");

  // A 64-byte value fills the slot with no terminator; of two OU values the later is kept.
  Bytes longcn = ReadData("longcn.der");
  Parsed d(longcn);
  ASSERT_EQ(d.ok, 1);
  ExpectSlots(longcn, d.cert.subject, false,
              {{NID_commonName, "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
                "41414141414141414141414141414141414141414141414141414141414141414141414141414141"
                "414141414141414141414141414141414141414141414141"},
               {NID_organizationalUnitName, "B", "4200"}});
}

TEST(X509Certificates, SerialNumbers) {
  struct Case {
    const char* file;
    const char* serial;
  } cases[] = {
      {"rsa1024.der", "0081020304"},  // top bit set: the sign byte stays
      {"rsa2048_cn.der", "0102030405060708090a0b0c0d0e0f1011121314"},
      {"sm2.der", "00ff0000000000000000000000000000000000000000000001"},
      {"v1.der", "07"},  // version 1: the serial is the first TBSCertificate element
  };
  for (const Case& c : cases) {
    Bytes der = ReadData(c.file);
    uint8_t issuer[1024], serial[1024];
    // The lengths work both ways: they carry the buffer capacity in and the number of bytes
    // written out, so they are set again for each file.
    uint32_t issuerLen = sizeof issuer, serialLen = sizeof serial;
    ASSERT_EQ(
        X509GetIssuerAndSerial(der.data(), static_cast<uint32_t>(der.size()), issuer, &issuerLen, serial, &serialLen),
        1)
        << c.file;
    EXPECT_EQ(ToHex(serial, serialLen), c.serial) << c.file;
    Ossl<X509> x = ParseX509(der);
    EXPECT_EQ(ToHex(issuer, issuerLen), ToHex(DerContent(X509_get_issuer_name(x.get()), i2d_X509_NAME)));
  }
}

TEST(X509Certificates, IssuerAndSerialCapacities) {
  Bytes der = ReadData("rsa1024.der");
  Parsed p(der);
  ASSERT_EQ(p.ok, 1);
  // The full parse supplies the exact sizes needed for the capacity checks.
  uint32_t needIssuer = p.cert.issuer.rawLength, needSerial = p.cert.serialNumberLength;
  uint8_t issuer[1024], serial[64];
  // Variant 0 offers exactly the needed room and must succeed. Variant 1 makes the issuer buffer
  // one byte short and variant 2 the serial buffer, and either shortage alone must fail the call.
  for (int variant = 0; variant < 3; ++variant) {
    uint32_t issuerLen = needIssuer - (variant == 1 ? 1 : 0);
    uint32_t serialLen = needSerial - (variant == 2 ? 1 : 0);
    int ok =
        X509GetIssuerAndSerial(der.data(), static_cast<uint32_t>(der.size()), issuer, &issuerLen, serial, &serialLen);
    EXPECT_EQ(ok, variant == 0 ? 1 : 0) << variant;
    if (variant == 0) {
      EXPECT_EQ(issuerLen, needIssuer);
      EXPECT_EQ(serialLen, needSerial);
    }
  }
  uint32_t len = 8;
  // A missing issuer buffer must give 0. One variable can serve as both lengths because neither is
  // read afterwards.
  EXPECT_EQ(X509GetIssuerAndSerial(der.data(), static_cast<uint32_t>(der.size()), nullptr, &len, serial, &len), 0);
}

TEST(X509Certificates, OutsideTheReaderRefused) {
  for (const char* file : {"email.der", "gentime.der"}) {
    Bytes der = ReadData(file);
    ASSERT_FALSE(der.empty());
    EXPECT_TRUE(ParseX509(der)) << file;  // well-formed for OpenSSL
    EXPECT_EQ(ParseOk(der), 0) << file;
    uint8_t issuer[1024], serial[1024];
    uint32_t issuerLen = sizeof issuer, serialLen = sizeof serial;
    EXPECT_EQ(
        X509GetIssuerAndSerial(der.data(), static_cast<uint32_t>(der.size()), issuer, &issuerLen, serial, &serialLen),
        0);
    // Failure sets the issuer length to 0, so a caller has to restore the capacity before trying
    // again with the same variable.
    EXPECT_EQ(issuerLen, 0u);
  }
}

// ---- Hand-made certificates ----

namespace {

const Bytes kOidCn = Hex("06 03 55 04 03");
const Bytes kOidCountry = Hex("06 03 55 04 06");
const Bytes kSha256Rsa = Hex("06 09 2A 86 48 86 F7 0D 01 01 0B");
const Bytes kRsaEnc = Hex("06 09 2A 86 48 86 F7 0D 01 01 01");

// Builds a whole RDN: a SET holding a single SEQUENCE of type and value. Tests that need several
// attributes in one SET, or a broken one, assemble it by hand.
Bytes Attr(const Bytes& oid, const Bytes& value) { return Tlv(0x31, Tlv(0x30, Cat({oid, value}))); }
Bytes Name(std::initializer_list<Bytes> rdns) { return Tlv(0x30, Cat(rdns)); }
Bytes AlgId(const Bytes& oid, const Bytes& params) { return Tlv(0x30, Cat({oid, params})); }

// A small version 3 certificate kept as separate encoded elements. A test replaces one member, or
// clears it to drop the element, and Der then works out the enclosing lengths again, so the edit
// stays the only irregularity.
struct CertParts {
  // The inner INTEGER is the version minus one, so 2 means version 3; version 1 is expressed by
  // leaving the whole element out.
  Bytes version = Tlv(0xA0, Hex("02 01 02"));
  Bytes serial = Hex("02 01 2A");
  Bytes signature = AlgId(kSha256Rsa, Hex("05 00"));
  Bytes issuer = Name({Attr(kOidCn, Tlv(0x13, Ascii("Issuer")))});
  Bytes validity = Tlv(0x30, Cat({Tlv(0x17, Ascii("250101000000Z")), Tlv(0x17, Ascii("350101000000Z"))}));
  Bytes subject = Name({Attr(kOidCn, Tlv(0x0C, Ascii("Subject")))});
  // The BIT STRING has 0 unused bits and then a SEQUENCE with the single INTEGER 1, which is no
  // RSA key. The certificate still reads, so the reader stores the key bytes without decoding
  // them.
  Bytes spki = Tlv(0x30, Cat({AlgId(kRsaEnc, Hex("05 00")), Tlv(0x03, Hex("00 30 03 02 01 01"))}));
  Bytes tail;  // unique identifiers, extensions or anything else after the key
  Bytes outerAlg = AlgId(kSha256Rsa, Hex("05 00"));
  // Three arbitrary bytes after the unused-bits byte: parsing succeeds with them, so a successful
  // parse says nothing about the signature's validity.
  Bytes outerSig = Tlv(0x03, Hex("00 01 02 03"));

  Bytes Tbs() const { return Tlv(0x30, Cat({version, serial, signature, issuer, validity, subject, spki, tail})); }
  Bytes Der() const { return Tlv(0x30, Cat({Tbs(), outerAlg, outerSig})); }
};

}  // namespace

TEST(X509Layout, BaseCertificateReads) {
  CertParts c;
  Parsed p(c.Der());
  ASSERT_EQ(p.ok, 1);
  EXPECT_EQ(p.cert.version, 3);
  EXPECT_STREQ(p.cert.issuer.commonName, "Issuer");
  EXPECT_STREQ(p.cert.subject.commonName, "Subject");
  EXPECT_EQ(p.cert.extensions, nullptr);
}

TEST(X509Layout, AcceptedCorners) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture anything and work only
    // on the CertParts they receive.
    void (*change)(CertParts&);
  } cases[] = {
      {"algorithm with OID parameters", [](CertParts& c) { c.signature = AlgId(kSha256Rsa, Hex("06 03 2B 65 70")); }},
      {"algorithm without parameters", [](CertParts& c) { c.signature = AlgId(kSha256Rsa, {}); }},
      {"UTCTime forms",
       [](CertParts& c) {
         // The first time leaves out the seconds; the second does so too and gives an offset from
         // UTC in place of Z.
         c.validity = Tlv(0x30, Cat({Tlv(0x17, Ascii("2501010000Z")), Tlv(0x17, Ascii("3501010000-0800"))}));
       }},
      {"version 1", [](CertParts& c) { c.version.clear(); }},
      {"version 2 with unique identifiers",
       [](CertParts& c) {
         c.version = Tlv(0xA0, Hex("02 01 01"));
         c.tail = Cat({Tlv(0x81, Hex("00 AA")), Tlv(0x82, Hex("00 BB"))});
       }},
      {"constructed unique identifier", [](CertParts& c) { c.tail = Tlv(0xA1, Hex("03 02 00 AA")); }},
      {"extensions", [](CertParts& c) { c.tail = Tlv(0xA3, Tlv(0x30, Hex(""))); }},
      {"identifiers and extensions",
       [](CertParts& c) {
         c.tail = Cat({Tlv(0x81, Hex("00 AA")), Tlv(0xA3, Tlv(0x30, {}))});
       }},
      {"unslotted attributes",
       [](CertParts& c) {
         // These attribute types have no slot in the record, and the last three carry IA5String,
         // OCTET STRING and BMPString values. Accepting them shows that the value types refused
         // for a common name are no general limit on names.
         c.subject = Name(
             {Attr(Hex("06 03 55 04 04"), Tlv(0x13, Ascii("S"))), Attr(Hex("06 03 55 04 05"), Tlv(0x13, Ascii("5"))),
              Attr(Hex("06 03 55 04 07"), Tlv(0x16, Ascii("L"))), Attr(Hex("06 03 55 04 08"), Tlv(0x04, Ascii("ST"))),
              Attr(Hex("06 03 55 04 09"), Tlv(0x1E, Hex("00 41")))});
       }},
      {"issuer of 512 bytes",
       [](CertParts& c) {
         // The 100 bytes grow by 2 for the value header, 5 for the OID and 2 each for SEQUENCE and
         // SET, making 111. The filler is 57 + 11 = 68, so the content is 4 * 111 + 68 = 512, the
         // largest accepted; the refused case below uses 58 and reaches 513.
         Bytes attr = Attr(kOidCn, Tlv(0x13, Bytes(100, 'x')));  // 111 bytes
         Bytes filler = Attr(kOidCountry, Tlv(0x13, Bytes(57, 'c')));
         c.issuer = Name({attr, attr, attr, attr, filler});
         ASSERT_EQ(c.issuer.size(), 4u + 512u);
       }},
      {"trailing bytes after the certificate", [](CertParts&) {}},
  };
  for (const Case& k : cases) {
    CertParts c;
    k.change(c);
    Bytes der = c.Der();
    // The extra byte has to follow the finished encoding, which no edit of the parts can produce.
    // The case is found by its name, so renaming it in the table alone would silently drop the
    // byte.
    if (std::string(k.name) == "trailing bytes after the certificate") der.push_back(0);
    EXPECT_EQ(ParseOk(der), 1) << k.name;
  }
}

TEST(X509Layout, StoredOptionalParts) {
  CertParts c;
  c.version = Tlv(0xA0, Hex("02 01 01"));
  c.tail = Cat({Tlv(0x81, Hex("00 AA")), Tlv(0x82, Hex("00 BB CC"))});
  Parsed p(c.Der());
  ASSERT_EQ(p.ok, 1);
  EXPECT_EQ(p.cert.version, 2);
  // Both identifiers are stored as whole BIT STRING contents, with the unused-bits byte in front.
  EXPECT_EQ(ToHex(p.cert.issuerUniqueID, p.cert.issuerUniqueIDLength), "00aa");
  EXPECT_EQ(ToHex(p.cert.subjectUniqueID, p.cert.subjectUniqueIDLength), "00bbcc");

  CertParts v1;
  v1.version.clear();
  v1.serial = Hex("02 02 00 80");
  Parsed q(v1.Der());
  ASSERT_EQ(q.ok, 1);
  EXPECT_EQ(q.cert.version, 1);
  EXPECT_EQ(ToHex(q.cert.serialNumber, q.cert.serialNumberLength), "0080");
}

TEST(X509Layout, SizeLimit) {
  CertParts c;
  Bytes base = c.Der();
  // Pad the extensions so that the whole certificate is exactly 4,096 bytes.
  size_t pad = 4096 - base.size() - 8;
  // The header sizes depend on the padding, so the size is measured and corrected. The base is 145
  // bytes, which gives a first pad of 3,943 and a certificate of 4,095 bytes; adding 1 reaches
  // 4,096, and the next round stops.
  for (int round = 0; round < 8; ++round) {
    c.tail = Tlv(0xA3, Bytes(pad, 0x55));
    size_t size = c.Der().size();
    if (size == 4096) break;
    // If size were above 4,096, the unsigned difference would wrap around and the addition would
    // still lower pad by the right amount.
    pad += 4096 - size;
  }
  Bytes der = c.Der();
  ASSERT_EQ(der.size(), 4096u);
  ASSERT_EQ(der[1], 0x82);
  // Accepted although the 55 bytes form no SEQUENCE, so the reader does not decode the content of
  // the extensions element.
  EXPECT_EQ(ParseOk(der), 1);

  c.tail = Tlv(0xA3, Bytes(pad + 1, 0x55));
  Bytes over = c.Der();
  ASSERT_EQ(over.size(), 4097u);
  EXPECT_EQ(ParseOk(over), 0);

  Bytes fits = base;
  // Trailing bytes alone are accepted, as the corner cases show, so the refusal here comes from
  // the length of the buffer and not from the certificate inside it.
  fits.resize(4097, 0);  // a small certificate in a buffer past the limit
  EXPECT_EQ(ParseOk(fits), 0);
}

// Every case changes the accepted base certificate in one place, while Tlv and Der keep the
// surrounding lengths correct, so the refusal has to come from the changed element. When the
// reader learns to accept a form, its case moves to AcceptedCorners.
TEST(X509Layout, MalformedRefused) {
  struct Case {
    const char* name;
    void (*change)(CertParts&);
  } cases[] = {
      {"BOOLEAN parameters", [](CertParts& c) { c.signature = AlgId(kSha256Rsa, Hex("01 01 FF")); }},
      {"algorithm with three elements", [](CertParts& c) { c.signature = AlgId(kSha256Rsa, Hex("05 00 05 00")); }},
      {"algorithm not starting with an OID", [](CertParts& c) { c.signature = AlgId(Hex("05 00"), kSha256Rsa); }},
      {"NULL with content", [](CertParts& c) { c.signature = AlgId(kSha256Rsa, Hex("05 01 00")); }},
      {"version 4", [](CertParts& c) { c.version = Tlv(0xA0, Hex("02 01 03")); }},
      {"version of two bytes", [](CertParts& c) { c.version = Tlv(0xA0, Hex("02 02 00 02")); }},
      {"version with extra content", [](CertParts& c) { c.version = Tlv(0xA0, Hex("02 01 02 05 00")); }},
      {"empty serial", [](CertParts& c) { c.serial = Hex("02 00"); }},
      {"serial of the wrong type", [](CertParts& c) { c.serial = Hex("04 01 2A"); }},
      {"GeneralizedTime",
       [](CertParts& c) {
         c.validity = Tlv(0x30, Cat({Tlv(0x18, Ascii("20250101000000Z")), Tlv(0x17, Ascii("350101000000Z"))}));
       }},
      {"validity of one time", [](CertParts& c) { c.validity = Tlv(0x30, Tlv(0x17, Ascii("250101000000Z"))); }},
      {"bad UTCTime",
       [](CertParts& c) {
         // The month is 13; the rest of the time is well-formed.
         c.validity = Tlv(0x30, Cat({Tlv(0x17, Ascii("251301000000Z")), Tlv(0x17, Ascii("350101000000Z"))}));
       }},
      {"empty issuer", [](CertParts& c) { c.issuer = Tlv(0x30, {}); }},
      {"issuer over 512 bytes",
       [](CertParts& c) {
         Bytes attr = Attr(kOidCn, Tlv(0x13, Bytes(100, 'x')));
         // One byte more in the filler than in the accepted case, for 513 bytes of content.
         c.issuer = Name({attr, attr, attr, attr, Attr(kOidCountry, Tlv(0x13, Bytes(58, 'c')))});
       }},
      {"emailAddress attribute",
       [](CertParts& c) { c.issuer = Name({Attr(Hex("06 09 2A 86 48 86 F7 0D 01 09 01"), Tlv(0x16, Ascii("a@b")))}); }},
      {"domainComponent attribute",
       [](CertParts& c) {
         c.subject = Name({Attr(Hex("06 0A 09 92 26 89 93 F2 2C 64 01 19"), Tlv(0x16, Ascii("com")))});
       }},
      {"TeletexString value", [](CertParts& c) { c.subject = Name({Attr(kOidCn, Tlv(0x14, Ascii("T")))}); }},
      {"INTEGER value", [](CertParts& c) { c.subject = Name({Attr(kOidCn, Hex("02 01 01"))}); }},
      {"multi-valued RDN",
       [](CertParts& c) {
         // Both attributes are acceptable on their own; what is refused is their sharing one SET.
         c.subject = Tlv(0x30, Tlv(0x31, Cat({Tlv(0x30, Cat({kOidCn, Tlv(0x13, Ascii("a"))})),
                                              Tlv(0x30, Cat({kOidCountry, Tlv(0x13, Ascii("b"))}))})));
       }},
      {"empty RDN", [](CertParts& c) { c.subject = Tlv(0x30, Tlv(0x31, {})); }},
      {"attribute without value", [](CertParts& c) { c.subject = Tlv(0x30, Tlv(0x31, Tlv(0x30, kOidCn))); }},
      {"attribute with extra element",
       [](CertParts& c) {
         c.subject = Tlv(0x30, Tlv(0x31, Tlv(0x30, Cat({kOidCn, Tlv(0x13, Ascii("a")), Hex("05 00")}))));
       }},
      {"RDN as SEQUENCE",
       [](CertParts& c) {
         c.subject = Tlv(0x30, Tlv(0x30, Tlv(0x30, Cat({kOidCn, Tlv(0x13, Ascii("a"))}))));
       }},
      {"key without BIT STRING", [](CertParts& c) { c.spki = Tlv(0x30, AlgId(kRsaEnc, Hex("05 00"))); }},
      {"key with extra element",
       [](CertParts& c) {
         c.spki = Tlv(0x30, Cat({AlgId(kRsaEnc, Hex("05 00")), Tlv(0x03, Hex("00")), Hex("05 00")}));
       }},
      {"no subject key info", [](CertParts& c) { c.spki.clear(); }},
      {"no subject and no key",
       [](CertParts& c) {
         c.subject.clear();
         c.spki.clear();
       }},
      {"version 1 with extensions",
       [](CertParts& c) {
         c.version.clear();
         // Extensions belong to version 3, and the same element is accepted in the base
         // certificate.
         c.tail = Tlv(0xA3, Tlv(0x30, {}));
       }},
      {"element after the extensions",
       [](CertParts& c) {
         c.tail = Cat({Tlv(0xA3, Tlv(0x30, {})), Hex("05 00")});
       }},
      {"unknown element in place of the extensions", [](CertParts& c) { c.tail = Hex("A4 00"); }},
      {"outer signature not a BIT STRING", [](CertParts& c) { c.outerSig = Tlv(0x04, Hex("00 01")); }},
      {"outer algorithm bad", [](CertParts& c) { c.outerAlg = Tlv(0x30, {}); }},
  };
  for (const Case& k : cases) {
    CertParts c;
    k.change(c);
    EXPECT_EQ(ParseOk(c.Der()), 0) << k.name;
  }
}

TEST(X509Malformed, HeaderAndFramingTable) {
  CertParts base;
  Bytes tbs = base.Tbs();
  Bytes good = base.Der();
  Bytes inner = Cat({tbs, base.outerAlg, base.outerSig});
  // Puts a hand-written header before the unchanged content, since Tlv would always compute a
  // correct length.
  auto withHeader = [&](const Bytes& header) { return Cat({header, inner}); };
  // The content is 121 + 15 + 6 = 142 bytes, so n1 is 0 and n0 is 8E; the header that reaches one
  // past the buffer declares 8F, with no carry into n1.
  uint8_t n1 = static_cast<uint8_t>(inner.size() >> 8), n0 = static_cast<uint8_t>(inner.size());
  struct Case {
    const char* name;
    Bytes der;
  } cases[] = {
      {"empty", {}},
      {"indefinite outer length", Cat({withHeader(Hex("30 80")), Hex("00 00")})},
      {"three length bytes", withHeader(Bytes{0x30, 0x83, 0x00, n1, n0})},
      {"outer length one past the buffer", withHeader(Bytes{0x30, 0x82, n1, static_cast<uint8_t>(n0 + 1)})},
      {"outer length far past the buffer", withHeader(Hex("30 82 FF FF"))},
      {"outer SET", withHeader(Bytes{0x31, 0x82, n1, n0})},
      {"TBS not a SEQUENCE",
       Tlv(0x30, Cat({Tlv(0x31, Bytes(tbs.begin() + 3, tbs.end())), base.outerAlg, base.outerSig}))},
      {"fourth outer element", Tlv(0x30, Cat({inner, Hex("05 00")}))},
      {"signature missing", Tlv(0x30, Cat({tbs, base.outerAlg}))},
      {"inner length past its parent", Tlv(0x30, Cat({tbs, base.outerAlg, Hex("03 10 00")}))},
      {"multi-byte tag", Tlv(0x30, Cat({tbs, base.outerAlg, Hex("1F 03 01 00")}))},
  };
  // Shows that the parts are accepted with their proper header, without which the refusals below
  // would prove little.
  EXPECT_EQ(ParseOk(good), 1);
  for (const Case& c : cases) EXPECT_EQ(ParseOk(c.der), 0) << c.name;
}

TEST(X509Malformed, EveryTruncationRefused) {
  for (const char* file : {"rsa2048_cn.der", "sm2.der"}) {
    Bytes der = ReadData(file);
    // Starts at the empty input and stops one byte short of the full file, so a cut inside any
    // header or value is covered.
    for (size_t n = 0; n < der.size(); ++n) {
      Bytes cut(der.begin(), der.begin() + static_cast<long>(n));
      ASSERT_EQ(ParseOk(cut), 0) << file << " cut at " << n;
    }
  }
}

TEST(X509Malformed, DeepNestingRefused) {
  Bytes nested = Hex("05 00");
  while (nested.size() < 4000) nested = Tlv(0x30, nested);
  // A wrapper adds at most four bytes, so the input ends below 4,004 bytes and the 4,096-byte
  // limit is not what refuses it.
  EXPECT_EQ(ParseOk(nested), 0);
  // The same depth in the places that hold arbitrary elements.
  CertParts c;
  Bytes deep = Hex("05 00");
  // With 300 wrappers of at most four bytes, deep stays within 1,202 bytes and both certificates
  // remain under the size limit. It stands first where the issuer's RDNs belong and then in place
  // of algorithm parameters.
  for (int i = 0; i < 300; ++i) deep = Tlv(0x30, deep);
  c.issuer = Tlv(0x30, deep);
  EXPECT_EQ(ParseOk(c.Der()), 0);
  CertParts d;
  d.signature = AlgId(kSha256Rsa, deep);
  EXPECT_EQ(ParseOk(d.Der()), 0);
}

TEST(X509Malformed, FailedParseLeavesNothing) {
  CertParts c;
  // The outer signature is the last element, so its wrong tag is met only once the earlier parts
  // have been read.
  c.outerSig = Tlv(0x04, Hex("00"));  // fails after every TBSCertificate part was stored
  Bytes der = c.Der();
  X509Certificate cert;
  // The filled pointers lead nowhere, so the parser must overwrite them without trying to free
  // them. A caller may therefore pass an uninitialised record, but must free one that still owns
  // data before using it again.
  std::memset(&cert, 0x5A, sizeof cert);  // any earlier content is cleared first
  EXPECT_EQ(X509ParseCertificate(der.data(), static_cast<uint32_t>(der.size()), &cert), 0);
  EXPECT_EQ(cert.serialNumber, nullptr);
  EXPECT_EQ(cert.publicKey, nullptr);
  EXPECT_EQ(cert.signature.algorithm, nullptr);
  // Freeing after a failed parse is allowed, and so is a null record; Parsed relies on the first
  // in its destructor.
  X509FreeCertificate(&cert);
  X509FreeCertificate(nullptr);
  EXPECT_EQ(X509ParseCertificate(nullptr, 10, &cert), 0);
  EXPECT_EQ(X509ParseCertificate(der.data(), static_cast<uint32_t>(der.size()), nullptr), 0);
}
