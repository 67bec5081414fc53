// The library's own one-shot calls through the exports, against fresh virtual keys: signing
// in one call with the detached PKCS#7 checked by OpenSSL, the one-call PIN check and the
// device set-up, with their argument checks, failures and trace lines.
#include <gtest/gtest.h>
#include <iconv.h>
#include <openssl/pkcs7.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "abi/apps_lab.h"
#include "sm2_oracle.h"
#include "ossl_oracle.h"

namespace korvex::test {
namespace {

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

// A certificate for `subjectKey`, issued by a throw-away P-256 CA.
Cert IssueCertificate(EVP_PKEY* subjectKey, long serial) {
  PKey ca(EVP_EC_gen("P-256"), EVP_PKEY_free);
  Cert cert(X509_new(), X509_free);
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_NAME* subject = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Signer"), -1, -1, 0);
  X509_NAME* issuer = X509_NAME_new();
  X509_NAME_add_entry_by_txt(issuer, "C", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("CN"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(issuer, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Lab CA"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer);
  X509_NAME_free(issuer);
  X509_set_pubkey(cert.get(), subjectKey);
  X509_sign(cert.get(), ca.get(), EVP_sha256());
  return cert;
}

Bytes Der(X509* cert) {
  unsigned char* der = nullptr;
  const int n = i2d_X509(cert, &der);
  Bytes out(der, der + (n > 0 ? n : 0));
  OPENSSL_free(der);
  return out;
}

Bytes FromBase64(const std::string& text) {
  Bytes out(text.size());
  const int n =
      EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return {};
  size_t pad = 0;
  for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// Calls a one-shot signer with a length query first, then with exactly the room it asked for.
ULONG SignEx(decltype(&SKF_SM2SignDataEx) sign, std::string serial, std::string pin, const std::string& data,
             std::string* text) {
  ULONG len = 0;
  std::string d = data;
  ULONG rv = sign(serial.empty() ? nullptr : S(serial), S(pin), reinterpret_cast<BYTE*>(d.data()),
                  static_cast<ULONG>(d.size()), nullptr, &len);
  if (rv != SAR_OK) return rv;
  std::vector<char> buf(len, 'x');
  ULONG cap = len;
  rv = sign(serial.empty() ? nullptr : S(serial), S(pin), reinterpret_cast<BYTE*>(d.data()),
            static_cast<ULONG>(d.size()), buf.data(), &cap);
  if (rv != SAR_OK) return rv;
  // The query gives room for the longest message; the call reports what it wrote.
  EXPECT_LE(cap, len);
  EXPECT_EQ(buf[cap - 1], 0);
  *text = buf.data();
  EXPECT_EQ(text->size() + 1, cap);
  return rv;
}

// The SM2 signature inside an SM2 signed-data message, checked over SM3(Z || data) with the
// certificate's key; also checks the message's detached, attribute-free shape.
void VerifySm2Message(const Bytes& msg, const Bytes& x, const Bytes& y, const std::string& data, X509* cert) {
  static const Bytes kSignedDataOid = {0x06, 0x0A, 0x2A, 0x81, 0x1C, 0xCF, 0x55, 0x06, 0x01, 0x04, 0x02, 0x02};
  ASSERT_GT(msg.size(), 20u);
  ASSERT_EQ(msg[0], 0x30);
  EXPECT_NE(std::search(msg.begin(), msg.end(), kSignedDataOid.begin(), kSignedDataOid.end()), msg.end());
  // The signer: the certificate's issuer and serial number.
  unsigned char* issuer = nullptr;
  const int issuerLen = i2d_X509_NAME(X509_get_issuer_name(cert), &issuer);
  const Bytes issuerDer(issuer, issuer + issuerLen);
  OPENSSL_free(issuer);
  EXPECT_NE(std::search(msg.begin(), msg.end(), issuerDer.begin(), issuerDer.end()), msg.end());
  // No content is carried: the data does not occur in the message.
  if (data.size() > 4) {
    EXPECT_EQ(std::search(msg.begin(), msg.end(), data.begin(), data.end()), msg.end());
  }
  // encryptedDigest closes the message: OCTET STRING { SEQUENCE { INTEGER r, INTEGER s } }.
  size_t at = msg.size();
  for (size_t i = msg.size() - 2; i > msg.size() - 80; --i)
    if (msg[i] == 0x04 && msg[i + 1] == msg.size() - i - 2 && msg[i + 2] == 0x30) at = i;
  ASSERT_LT(at, msg.size());
  const unsigned char* p = msg.data() + at + 2;
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(msg.size() - at - 2));
  ASSERT_NE(sig, nullptr);
  Bytes rs(64);
  BN_bn2binpad(ECDSA_SIG_get0_r(sig), rs.data(), 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig), rs.data() + 32, 32);
  ECDSA_SIG_free(sig);
  Bytes zm = Sm2Z(x, y, "1234567812345678");
  zm.insert(zm.end(), data.begin(), data.end());
  Bytes e(32);
  unsigned n = 0;
  EVP_Digest(zm.data(), zm.size(), e.data(), &n, EVP_sm3(), nullptr);
  PKey pub(Sm2PublicKey(x, y), EVP_PKEY_free);
  EXPECT_TRUE(Sm2VerifyDigest(pub.get(), e, rs));
}

std::string GbkToUtf8(const std::string& gbk) {
  iconv_t cd = iconv_open("UTF-8", "GBK");
  if (cd == reinterpret_cast<iconv_t>(-1)) return {};
  std::string in = gbk, out(gbk.size() * 4, 0);
  char* ip = in.data();
  char* op = out.data();
  size_t il = in.size(), ol = out.size();
  const size_t r = iconv(cd, &ip, &il, &op, &ol);
  iconv_close(cd);
  if (r == static_cast<size_t>(-1)) return {};
  out.resize(out.size() - ol);
  return out;
}

std::string AllTraces() {
  std::string all;
  std::error_code ec;
  if (!std::filesystem::exists(TraceDir(), ec)) return all;
  for (auto& e : std::filesystem::directory_iterator(TraceDir())) all += ReadAll(e.path().string());
  return all;
}

// A family 1 key set up by SKF_InitDevice with an SM2 signing key and its certificate.
struct Sm2Signer {
  std::string serial, pin;
  Bytes x, y;
  Cert cert{nullptr, X509_free};

  void Make(bool withCertificate = true) {
    serial = NextSerial('S');
    VKeyLab::Get().CreateKey(1, serial);
    ASSERT_EQ(SKF_InitDevice(S(serial)), SAR_OK);
    pin = LabSettings::Get().userPin;
    DEVHANDLE dev = nullptr;
    HAPPLICATION app = nullptr;
    HCONTAINER con = nullptr;
    std::string appName = "SM2", conName = "SM2CONTAINER0002";
    ASSERT_EQ(SKF_ConnectDev(S(serial), &dev), SAR_OK);
    ASSERT_EQ(SKF_OpenApplication(dev, S(appName), &app), SAR_OK);
    ULONG retry = 0;
    ASSERT_EQ(SKF_VerifyPIN(app, USER_TYPE, S(pin), &retry), SAR_OK);
    ASSERT_EQ(SKF_OpenContainer(app, S(conName), &con), SAR_OK);
    ECCPUBLICKEYBLOB blob{};
    ASSERT_EQ(SKF_GenECCKeyPair(con, SGD_SM2_1, &blob), SAR_OK);
    x.assign(blob.XCoordinate + 32, blob.XCoordinate + 64);
    y.assign(blob.YCoordinate + 32, blob.YCoordinate + 64);
    PKey pub(Sm2PublicKey(x, y), EVP_PKEY_free);
    cert = IssueCertificate(pub.get(), 0x4D2F);
    Bytes der = Der(cert.get());
    if (withCertificate) {
      ASSERT_EQ(SKF_ImportCertificate(con, TRUE, der.data(), static_cast<ULONG>(der.size())), SAR_OK);
    }
    SKF_DisConnectDev(dev);
  }
};

// First in the file, so that no key is known yet in this process (ctest also runs each test
// in a process of its own): the nameless calls find no key, then take the only one.
TEST(AFirstKey, NamelessCallsNeedAKeyAndTakeTheFirst) {
  VKeyLab::Get();  // the (still empty) key folder, before the library looks for keys
  std::string pin = LabSettings::Get().userPin, empty;
  ULONG retry = 0, len = 0;
  EXPECT_EQ(SKF_VerifyPINEx(nullptr, USER_TYPE, S(pin), &retry), SAR_DEVICE_REMOVED);
  EXPECT_EQ(SKF_SM2SignDataEx(S(empty), S(pin), nullptr, 0, nullptr, &len), SAR_DEVICE_REMOVED);
  Sm2Signer k;
  k.Make();
  std::string text;
  ASSERT_EQ(SignEx(SKF_SM2SignDataEx, "", k.pin, "first key", &text), SAR_OK);
  VerifySm2Message(FromBase64(text), k.x, k.y, "first key", k.cert.get());
  EXPECT_EQ(SKF_VerifyPINEx(S(empty), USER_TYPE, S(pin), &retry), SAR_OK);
}

TEST(SignDataEx, Sm2EndToEndVerifiedByOpenSsl) {
  Sm2Signer k;
  k.Make();
  for (const std::string& data : {std::string("The quick brown fox"), std::string(), std::string(1000, 'd')}) {
    std::string text;
    ASSERT_EQ(SignEx(SKF_SM2SignDataEx, k.serial, k.pin, data, &text), SAR_OK);
    VerifySm2Message(FromBase64(text), k.x, k.y, data, k.cert.get());
  }
  // A null buffer with a zero length signs the empty message.
  std::string pin = k.pin;
  ULONG len = 0;
  EXPECT_EQ(SKF_SM2SignDataEx(S(k.serial), S(pin), nullptr, 0, nullptr, &len), SAR_OK);
  // Too small a buffer: nothing written, and the length this message needed.
  std::vector<char> buf(len, 'x');
  ULONG cap = 100;
  EXPECT_EQ(SKF_SM2SignDataEx(S(k.serial), S(pin), nullptr, 0, buf.data(), &cap), SAR_BUFFER_TOO_SMALL);
  EXPECT_GT(cap, 100u);
  EXPECT_LE(cap, len);
  EXPECT_EQ(buf, std::vector<char>(len, 'x'));
}

// The calls the one-shot signing call makes inside go out with it, each once, in order: its
// lines stand together in the file from its entry to its blank closing line, with no line of
// another thread or process between.
TEST(SignDataEx, InnerCallsAreTracedOnceInsideTheOuterCall) {
  Sm2Signer k;
  k.Make();
  std::map<std::string, std::uintmax_t> start;  // the folder is shared: only new bytes count
  for (auto& f : std::filesystem::directory_iterator(TraceDir())) start[f.path().string()] = f.file_size();
  std::string text;
  ASSERT_EQ(SignEx(SKF_SM2SignDataEx, k.serial, k.pin, "inner calls", &text), SAR_OK);
  const std::string me = " " + std::to_string(gettid()) + " ";
  std::vector<std::string> block;  // from our first outer Enter to its Leave
  for (auto& f : std::filesystem::directory_iterator(TraceDir())) {
    std::ifstream in(f.path());
    in.seekg(static_cast<std::streamoff>(start[f.path().string()]));
    bool inside = false;
    for (std::string l; (block.empty() || inside) && std::getline(in, l);) {
      if (!inside && l.find(me + "SKF_SM2SignDataEx Enter") != std::string::npos) inside = true;
      if (!inside) continue;
      block.push_back(l.size() > 23 ? l.substr(23) : l);
      if (l.find(me + "SKF_SM2SignDataEx Leave") != std::string::npos) inside = false;
    }
  }
  ASSERT_GE(block.size(), 2u);
  std::vector<std::string> enters;
  for (const std::string& l : block) {
    EXPECT_EQ(l.compare(0, me.size(), me), 0) << "a line of another caller inside the call: " << l;
    // "SKF_<name> Enter : ..." or "SKF_<name> : Enter"
    const size_t colon = l.find(" : ");
    if (colon == std::string::npos || l.compare(me.size(), 4, "SKF_") != 0) continue;
    std::string tag = l.substr(me.size(), colon - me.size());
    if (tag.size() > 6 && tag.compare(tag.size() - 6, 6, " Enter") == 0)
      enters.push_back(tag.substr(0, tag.size() - 6));
    else if (l.compare(colon + 3, std::string::npos, "Enter") == 0)
      enters.push_back(tag);
  }
  EXPECT_EQ(block.back().find("SKF_SM2SignDataEx Leave"), me.size());
  ASSERT_GE(enters.size(), 4u);
  EXPECT_EQ(enters.front(), "SKF_SM2SignDataEx");
  EXPECT_EQ(std::count(enters.begin(), enters.end(), "SKF_SM2SignDataEx"), 1);
  for (const char* inner : {"SKF_ConnectDev", "SKF_OpenApplication", "SKF_VerifyPIN", "SKF_DisConnectDev"})
    EXPECT_EQ(std::count(enters.begin(), enters.end(), inner), 1) << inner;
  const auto pos = [&](const char* n) { return std::find(enters.begin(), enters.end(), n) - enters.begin(); };
  EXPECT_LT(pos("SKF_ConnectDev"), pos("SKF_OpenApplication"));
  EXPECT_LT(pos("SKF_OpenApplication"), pos("SKF_VerifyPIN"));
  EXPECT_LT(pos("SKF_VerifyPIN"), pos("SKF_DisConnectDev"));
}

TEST(SignDataEx, ArgumentsPinAndCertificateFailures) {
  Sm2Signer k;
  k.Make(false);
  std::string pin = k.pin, shortPin = "12345", data = "abc";
  std::string sn13 = k.serial.substr(0, 13), sn15 = k.serial + "X";
  char out[4096];
  ULONG len = sizeof out;
  BYTE* d = reinterpret_cast<BYTE*>(data.data());
  struct Case {
    LPSTR sn;
    LPSTR pin;
    BYTE* data;
    ULONG dataLen;
    ULONG* len;
  } cases[] = {{S(k.serial), S(shortPin), d, 3, &len},  {S(k.serial), nullptr, d, 3, &len},
               {S(k.serial), S(pin), nullptr, 3, &len}, {S(k.serial), S(pin), d, 3, nullptr},
               {S(sn13), S(pin), d, 3, &len},           {S(sn15), S(pin), d, 3, &len}};
  for (const Case& c : cases) {
    EXPECT_EQ(SKF_SM2SignDataEx(c.sn, c.pin, c.data, c.dataLen, out, c.len), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_RSASignDataEx(c.sn, c.pin, c.data, c.dataLen, out, c.len), SAR_INVALIDPARAMERR);
  }
  // No certificate: the export's failure.
  len = sizeof out;
  const ULONG rv = SKF_SM2SignDataEx(S(k.serial), S(pin), d, 3, out, &len);
  EXPECT_NE(rv, SAR_OK);
  EXPECT_NE(rv, SAR_INVALIDPARAMERR);
  // The connection it made was released: the key takes a fresh connection and disconnect.
  DEVHANDLE dev = nullptr;
  ASSERT_EQ(SKF_ConnectDev(S(k.serial), &dev), SAR_OK);
  EXPECT_EQ(SKF_DisConnectDev(dev), SAR_OK);
  // A wrong PIN: the verification's code and one try fewer.
  std::string wrong = "99999999";
  if (wrong == pin) wrong = "88888888";
  len = sizeof out;
  EXPECT_EQ(SKF_SM2SignDataEx(S(k.serial), S(wrong), d, 3, out, &len), SAR_PIN_INCORRECT);
  ULONG retry = 0;
  EXPECT_EQ(SKF_VerifyPINEx(S(k.serial), USER_TYPE, S(pin), &retry), SAR_OK);
  // A serial number no key has.
  std::string unknown = "NOSUCHKEY00001";
  len = sizeof out;
  EXPECT_NE(SKF_SM2SignDataEx(S(unknown), S(pin), d, 3, out, &len), SAR_OK);
}

TEST(SignDataEx, RsaEndToEndVerifiedByOpenSsl) {
  AppKey key;
  key.Open(2);  // "APP0" with the settings' PINs
  key.LogIn();
  std::string conName = "QUAR0002        ";
  HCONTAINER con = nullptr;
  ASSERT_EQ(SKF_CreateContainer(key.app, S(conName), &con), SAR_OK);
  RSAPUBLICKEYBLOB blob{};
  ASSERT_EQ(SKF_GenRSAKeyPair(con, 1024, &blob), SAR_OK);
  PKey pub(RsaPublicKey(blob.Modulus + 128, 128, blob.PublicExponent, 4), EVP_PKEY_free);
  Cert cert = IssueCertificate(pub.get(), 77);
  Bytes der = Der(cert.get());
  ASSERT_EQ(SKF_ImportCertificate(con, TRUE, der.data(), static_cast<ULONG>(der.size())), SAR_OK);
  key.Close();

  const std::string data = "A document signed in one call";
  std::string text;
  ASSERT_EQ(SignEx(SKF_RSASignDataEx, key.serial, key.userPin, data, &text), SAR_OK);
  // RSA messages have one length: a capacity of the text length alone is one short.
  std::string pin = key.userPin, sn = key.serial;
  std::string d = data;
  std::vector<char> buf(text.size() + 1, 'x');
  ULONG cap = static_cast<ULONG>(text.size());
  EXPECT_EQ(SKF_RSASignDataEx(S(sn), S(pin), reinterpret_cast<BYTE*>(d.data()), static_cast<ULONG>(d.size()),
                              buf.data(), &cap),
            SAR_BUFFER_TOO_SMALL);
  EXPECT_EQ(cap, text.size() + 1);
  const Bytes msg = FromBase64(text);
  const unsigned char* p = msg.data();
  std::unique_ptr<PKCS7, decltype(&PKCS7_free)> p7(d2i_PKCS7(nullptr, &p, static_cast<long>(msg.size())), PKCS7_free);
  ASSERT_TRUE(p7);
  STACK_OF(X509)* certs = sk_X509_new_null();
  sk_X509_push(certs, cert.get());
  BIO* content = BIO_new_mem_buf(data.data(), static_cast<int>(data.size()));
  EXPECT_EQ(PKCS7_verify(p7.get(), certs, nullptr, content, nullptr, PKCS7_NOVERIFY | PKCS7_NOINTERN | PKCS7_BINARY),
            1);
  BIO_free(content);
  BIO* other = BIO_new_mem_buf("another document", 16);
  EXPECT_NE(PKCS7_verify(p7.get(), certs, nullptr, other, nullptr, PKCS7_NOVERIFY | PKCS7_NOINTERN | PKCS7_BINARY), 1);
  BIO_free(other);
  sk_X509_free(certs);
  // The signing certificate and the message are traced; the PIN never is.
  EXPECT_NE(AllTraces().find("SignCert"), std::string::npos);
  EXPECT_TRUE(TraceFilesHolding(key.userPin).empty());
}

TEST(VerifyPinEx, ArgumentsRetriesAndEmptyKeys) {
  std::string pin = LabSettings::Get().userPin, shortPin = "12345";
  ULONG retry = 0;
  std::string sn13 = "ABCDEFGHIJKLM";
  EXPECT_EQ(SKF_VerifyPINEx(nullptr, USER_TYPE, S(shortPin), &retry), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_VerifyPINEx(nullptr, USER_TYPE, S(pin), nullptr), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_VerifyPINEx(S(sn13), USER_TYPE, S(pin), &retry), SAR_INVALIDPARAMERR);

  // A key without applications.
  const std::string bare = NextSerial('V');
  VKeyLab::Get().CreateKey(1, bare);
  std::string b = bare;
  EXPECT_EQ(SKF_VerifyPINEx(S(b), USER_TYPE, S(pin), &retry), SAR_APPLICATION_NOT_EXISTS);
  // It was disconnected: the key connects and disconnects once more as usual.
  DEVHANDLE dev = nullptr;
  ASSERT_EQ(SKF_ConnectDev(S(b), &dev), SAR_OK);
  EXPECT_EQ(SKF_DisConnectDev(dev), SAR_OK);

  // Family 2 keys hold "APP0" with the settings' PINs: a wrong PIN counts down.
  const std::string f2 = NextSerial('W');
  VKeyLab::Get().CreateKey(2, f2);
  std::string s2 = f2, wrong = pin == "11111111" ? "22222222" : "11111111";
  EXPECT_EQ(SKF_VerifyPINEx(S(s2), USER_TYPE, S(wrong), &retry), SAR_PIN_INCORRECT);
  EXPECT_EQ(retry, 5u);
  EXPECT_EQ(SKF_VerifyPINEx(S(s2), USER_TYPE, S(pin), &retry), SAR_OK);
  std::string admin = LabSettings::Get().adminPin;
  EXPECT_EQ(SKF_VerifyPINEx(S(s2), ADMIN_TYPE, S(admin), &retry), SAR_OK);
  EXPECT_TRUE(TraceFilesHolding(pin).empty());
  EXPECT_TRUE(TraceFilesHolding(admin).empty());
  EXPECT_TRUE(TraceFilesHolding(wrong).empty());
}

TEST(InitDevice, CreatesReplacesAndTracesGbkFailures) {
  const std::string serial = NextSerial('I');
  VKeyLab::Get().CreateKey(1, serial);
  std::string s = serial, appName = "SM2", conName = "SM2CONTAINER0002";
  ASSERT_EQ(SKF_InitDevice(S(s)), SAR_OK);
  DEVHANDLE dev = nullptr;
  HAPPLICATION app = nullptr;
  HCONTAINER con = nullptr;
  ASSERT_EQ(SKF_ConnectDev(S(s), &dev), SAR_OK);
  ASSERT_EQ(SKF_OpenApplication(dev, S(appName), &app), SAR_OK);
  std::string pin = LabSettings::Get().userPin;
  ULONG retry = 0;
  ASSERT_EQ(SKF_VerifyPIN(app, USER_TYPE, S(pin), &retry), SAR_OK);
  ASSERT_EQ(SKF_OpenContainer(app, S(conName), &con), SAR_OK);
  ECCPUBLICKEYBLOB blob{};
  ASSERT_EQ(SKF_GenECCKeyPair(con, SGD_SM2_1, &blob), SAR_OK);
  SKF_DisConnectDev(dev);

  // A second run leaves an empty container of the same name.
  ASSERT_EQ(SKF_InitDevice(S(s)), SAR_OK);
  ASSERT_EQ(SKF_ConnectDev(S(s), &dev), SAR_OK);
  ASSERT_EQ(SKF_OpenApplication(dev, S(appName), &app), SAR_OK);
  ASSERT_EQ(SKF_OpenContainer(app, S(conName), &con), SAR_OK);
  ULONG type = 9;
  EXPECT_EQ(SKF_GetContainerType(con, &type), SAR_OK);
  EXPECT_EQ(type, 0u);
  ULONG len = sizeof blob;
  EXPECT_NE(SKF_ExportPublicKey(con, TRUE, reinterpret_cast<BYTE*>(&blob), &len), SAR_OK);
  SKF_DisConnectDev(dev);

  // Failures return the inner code and write the GBK failure text.
  EXPECT_EQ(SKF_InitDevice(nullptr), SAR_INVALIDPARAMERR);
  std::string unknown = "NOSUCHKEY00002";
  EXPECT_NE(SKF_InitDevice(S(unknown)), SAR_OK);
  const std::string trace = AllTraces();
  const std::string failed = "SKF_ConnectDev \xca\xa7\xb0\xdc";
  EXPECT_NE(trace.find(failed), std::string::npos);
  EXPECT_EQ(GbkToUtf8("\xca\xa7\xb0\xdc"), "\xe5\xa4\xb1\xe8\xb4\xa5");  // the two characters, in UTF-8
  EXPECT_NE(trace.find("SKF_InitDevice Enter"), std::string::npos);
  EXPECT_NE(trace.find("SKF_InitDevice Leave"), std::string::npos);
  EXPECT_TRUE(TraceFilesHolding(pin).empty());
  EXPECT_TRUE(TraceFilesHolding(LabSettings::Get().adminPin).empty());
  EXPECT_TRUE(TraceFilesHolding(LabSettings::Get().devAuthKey).empty());
}

}  // namespace
}  // namespace korvex::test
