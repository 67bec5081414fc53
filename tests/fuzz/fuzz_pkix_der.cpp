// Fuzzes the DER reader, the certificate reader and the RSA private-key reader. The first byte
// picks how the rest is used: as DER as it stands, or as edits to a built-in certificate or
// private key, so that short runs reach deep into both layouts. Any result is fine; reading
// outside the input, leaking or crashing is not. Best run with -close_fd_mask=3: refused
// UTF-8 text prints a diagnostic line per attempt.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "pkix/charset.h"
#include "pkix/der.h"
#include "pkix/pkcs7.h"
#include "pkix/rsa_private_key.h"
#include "pkix/x509.h"

using namespace korvex::pkix;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Tlv(uint8_t tag, const Bytes& content) {
  Bytes out{tag};
  size_t n = content.size();
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
  } else if (n < 0x100) {
    out.push_back(0x81);
    out.push_back(static_cast<uint8_t>(n));
  } else {
    out.push_back(0x82);
    out.push_back(static_cast<uint8_t>(n >> 8));
    out.push_back(static_cast<uint8_t>(n));
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes Text(const char* s) { return Bytes(s, s + std::strlen(s)); }

Bytes Attr(const Bytes& oidContent, const Bytes& value) {
  return Tlv(0x31, Tlv(0x30, Cat({Tlv(0x06, oidContent), value})));
}

// A version 3 certificate touching every part of the layout.
Bytes TemplateCertificate() {
  Bytes sha256Rsa = Tlv(0x30, Cat({Tlv(0x06, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0B}), {0x05, 0x00}}));
  Bytes ecKey = Tlv(0x30, Cat({Tlv(0x06, {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01}),
                               Tlv(0x06, {0x2A, 0x81, 0x1C, 0xCF, 0x55, 0x01, 0x82, 0x2D})}));
  Bytes sm2Sig = Tlv(0x30, Tlv(0x06, {0x2A, 0x81, 0x1C, 0xCF, 0x55, 0x01, 0x83, 0x75}));
  Bytes issuer =
      Tlv(0x30, Cat({Attr({0x55, 0x04, 0x06}, Tlv(0x13, Text("CN"))),
                     Attr({0x55, 0x04, 0x0A}, Tlv(0x0C, Text("\xe6\xb5\x8b\xe8\xaf\x95"))),
                     Attr({0x55, 0x04, 0x0B}, Tlv(0x1E, {0x4E, 0x2D, 0x00, 0x41})),
                     Attr({0x55, 0x04, 0x0C}, Tlv(0x16, Text("title"))), Attr({0x55, 0x04, 0x07}, Tlv(0x04, Text("L"))),
                     Attr({0x55, 0x04, 0x03}, Tlv(0x0C, Text("\xe5\xbc\xa0 CA")))}));
  Bytes subject = Tlv(0x30, Cat({Attr({0x55, 0x04, 0x03}, Tlv(0x0C, Text("subject name")))}));
  Bytes validity = Tlv(0x30, Cat({Tlv(0x17, Text("2501010000+0800")), Tlv(0x17, Text("350101000000Z"))}));
  Bytes spki = Tlv(0x30, Cat({ecKey, Tlv(0x03, Bytes(66, 0x04))}));
  Bytes tbs = Tlv(0x30, Cat({Tlv(0xA0, {0x02, 0x01, 0x02}),
                             {0x02, 0x02, 0x00, 0x81},
                             sha256Rsa,
                             issuer,
                             validity,
                             subject,
                             spki,
                             Tlv(0x81, {0x00, 0xAA}),
                             Tlv(0x82, {0x00, 0xBB}),
                             Tlv(0xA3, Tlv(0x30, Bytes(8, 0x30)))}));
  return Tlv(0x30, Cat({tbs, sm2Sig, Tlv(0x03, Bytes(72, 0x30))}));
}

// An RSAPrivateKey of the right shape (the numbers need not make a key).
Bytes TemplateKey() {
  Bytes content{0x02, 0x01, 0x00};
  Bytes n(129, 0xC5);
  n[0] = 0;
  content = Cat({content, Tlv(0x02, n), {0x02, 0x03, 0x01, 0x00, 0x01}, Tlv(0x02, Bytes(128, 0x5A))});
  for (int i = 0; i < 5; ++i) content = Cat({content, Tlv(0x02, Bytes(64, static_cast<uint8_t>(0x11 * (i + 1))))});
  return Tlv(0x30, content);
}

// Edits of three bytes each: position (high 2 bits: set, insert, delete, truncate) and value.
Bytes Edit(Bytes base, const uint8_t* ops, size_t size) {
  for (size_t i = 0; i + 3 <= size; i += 3) {
    if (base.empty()) break;
    size_t pos = (static_cast<size_t>(ops[i] & 0x3F) << 8 | ops[i + 1]) % base.size();
    switch (ops[i] >> 6) {
      case 0:
        base[pos] = ops[i + 2];
        break;
      case 1:
        base.insert(base.begin() + static_cast<long>(pos), ops[i + 2]);
        break;
      case 2:
        base.erase(base.begin() + static_cast<long>(pos));
        break;
      default:
        base.resize(pos);
        break;
    }
  }
  return base;
}

void RunReaders(const Bytes& input) {
  // An exact-size heap copy: any read past the end is an ASan report.
  size_t size = input.size();
  uint8_t* der = new uint8_t[size == 0 ? 1 : size];
  if (size != 0) std::memcpy(der, input.data(), size);
  uint32_t n = static_cast<uint32_t>(size);

  DerElementSize(der, n);
  uint32_t headerLen = 0, contentLen = 0;
  DerReadHeader(der, n, &headerLen, &contentLen);
  std::vector<uint8_t> value(4 * size + 64);
  for (uint32_t cap : {static_cast<uint32_t>(value.size()), n / 2, 3u}) {
    uint32_t kind = 0, len = cap;
    DerDecodeValue(der, n, &kind, value.data(), &len);
    if (len > cap) __builtin_trap();
  }
  uint32_t textLen = static_cast<uint32_t>(value.size());
  DerOidToText(der, n, reinterpret_cast<char*>(value.data()), &textLen);
  Asn1Time t;
  uint32_t tLen = 0;
  DerParseUtcTime(der, n, &t, &tLen);

  X509Certificate cert{};
  if (X509ParseCertificate(der, n, &cert)) {
    if (cert.issuer.rawLength > kX509NameRawMax || cert.version < 1 || cert.version > 3) __builtin_trap();
  }
  X509FreeCertificate(&cert);

  uint8_t issuer[1024], serial[1024];
  uint32_t issuerLen = sizeof issuer, serialLen = sizeof serial;
  if (X509GetIssuerAndSerial(der, n, issuer, &issuerLen, serial, &serialLen)) {
    // What the signing calls do next with a certificate that reads.
    uint8_t msg[2048], r[32] = {0x80}, s[32] = {};
    uint32_t msgLen = sizeof msg;
    Pkcs7BuildSm2SignedData(issuer, issuerLen, serial, serialLen, r, s, msg, &msgLen);
    if (msgLen > sizeof msg) __builtin_trap();
  }

  RsaPrivateKeyRecord key;
  if (ParseRsaPrivateKey(der, n, &key) && key.bits > 2048) __builtin_trap();

  if (size <= 512) {
    std::string text(reinterpret_cast<const char*>(der), size);
    RQ_ConvXmlData("utf-8", "gbk", text);
  }
  delete[] der;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 8192) return 0;
  static const Bytes cert = TemplateCertificate();
  static const Bytes key = TemplateKey();
  switch (data[0] % 3) {
    case 0:
      RunReaders(Bytes(data + 1, data + size));
      break;
    case 1:
      RunReaders(Edit(cert, data + 1, size - 1));
      break;
    default:
      RunReaders(Edit(key, data + 1, size - 1));
      break;
  }
  return 0;
}
