// Containers and certificates through the exports, against fresh virtual keys of both
// families: the container life cycle at the name limits, the list and its buffer rules, the
// container type, certificate round trips with certificates made by OpenSSL, and handles
// used after their container, application or device went.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>
#include <vector>

#include "abi/apps_lab.h"

namespace korvex::test {
namespace {

// A self-signed certificate of a fresh P-256 key, DER; `padding` bytes of an extra extension
// make it as large as needed.
std::vector<BYTE> MakeCertificate(const std::string& commonName, size_t padding = 0) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  if (!key || !cert) return {};
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 4711);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                             -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key.get());
  if (padding > 0) {
    const std::string comment(padding, 'p');
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_netscape_comment, comment.c_str());
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return {};
  unsigned char* der = nullptr;
  const int n = i2d_X509(cert.get(), &der);
  if (n <= 0) return {};
  std::vector<BYTE> out(der, der + n);
  OPENSSL_free(der);
  return out;
}

std::vector<BYTE> Export(HCONTAINER c, BOOL flag, ULONG* rv = nullptr) {
  std::vector<BYTE> buf(16384);
  ULONG len = static_cast<ULONG>(buf.size());
  const ULONG r = SKF_ExportCertificate(c, flag, buf.data(), &len);
  if (rv != nullptr) *rv = r;
  buf.resize(r == SAR_OK ? len : 0);
  return buf;
}

class ContainerTest : public FamilyTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(k_.Open(GetParam()));
    ASSERT_EQ(SKF_ClearSecureState(k_.app), SAR_OK);
  }
  AppKey k_;
};

TEST_P(ContainerTest, LifecycleOfTheOneContainerSlot) {
  ULONG size = 55;
  ASSERT_EQ(SKF_EnumContainer(k_.app, nullptr, &size), SAR_OK);
  EXPECT_EQ(size, 0u);
  std::string c = "C", d = "D", x = "X";
  HCONTAINER h = nullptr, h2 = nullptr;
  // Writing the record needs a login.
  EXPECT_EQ(SKF_CreateContainer(k_.app, S(c), &h), SAR_USER_NOT_LOGGED_IN);
  ASSERT_NO_FATAL_FAILURE(k_.LogIn());
  ASSERT_EQ(SKF_CreateContainer(k_.app, S(c), &h), SAR_OK);
  ULONG type = 9;
  ASSERT_EQ(SKF_GetContainerType(h, &type), SAR_OK);
  EXPECT_EQ(type, 0u);
  EXPECT_EQ(SKF_GetContainerType(h, nullptr), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_CreateContainer(k_.app, S(c), &h2), SAR_FILE_ALREADY_EXIST);
  EXPECT_EQ(SKF_CreateContainer(k_.app, S(d), &h2), SAR_REACH_MAX_CONTAINER_COUNT);

  char list[16];
  std::memset(list, 'x', sizeof list);
  size = 2;
  EXPECT_EQ(SKF_EnumContainer(k_.app, list, &size), SAR_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(list[0], 'x');
  ASSERT_EQ(SKF_EnumContainer(k_.app, list, &size), SAR_OK);
  EXPECT_EQ(std::string(list, 3), std::string("C\0\0", 3));

  EXPECT_EQ(SKF_OpenContainer(k_.app, S(x), &h2), SAR_FILE_NOT_EXIST);
  ASSERT_EQ(SKF_OpenContainer(k_.app, S(c), &h2), SAR_OK);
  EXPECT_NE(h2, h);
  EXPECT_EQ(SKF_DeleteContainer(k_.app, S(x)), SAR_FILE_NOT_EXIST);
  ASSERT_EQ(SKF_DeleteContainer(k_.app, S(c)), SAR_OK);
  // Both objects of the deleted container went with it.
  EXPECT_EQ(SKF_GetContainerType(h, &type), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(SKF_GetContainerType(h2, &type), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(SKF_CloseContainer(h2), SAR_INVALIDHANDLEERR);
  ASSERT_EQ(SKF_EnumContainer(k_.app, nullptr, &size), SAR_OK);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(SKF_OpenContainer(k_.app, S(c), &h2), SAR_FILE_NOT_EXIST);

  // Names up to 64 characters, stored without a terminator.
  std::string name64(64, 'n'), name65(65, 'n'), empty;
  EXPECT_EQ(SKF_CreateContainer(k_.app, S(name65), &h), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_CreateContainer(k_.app, S(empty), &h), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_CreateContainer(k_.app, S(name64), nullptr), SAR_INVALIDPARAMERR);
  ASSERT_EQ(SKF_CreateContainer(k_.app, S(name64), &h), SAR_OK);
  char longList[80] = {};
  size = sizeof longList;
  ASSERT_EQ(SKF_EnumContainer(k_.app, longList, &size), SAR_OK);
  EXPECT_EQ(size, 66u);
  EXPECT_EQ(std::string(longList), name64);
  std::string prefix(63, 'n');
  EXPECT_EQ(SKF_OpenContainer(k_.app, S(prefix), &h2), SAR_FILE_NOT_EXIST);
  ASSERT_EQ(SKF_OpenContainer(k_.app, S(name64), &h2), SAR_OK);
  EXPECT_EQ(SKF_CloseContainer(h2), SAR_OK);
  EXPECT_EQ(SKF_CloseContainer(h2), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(SKF_GetContainerType(h, &type), SAR_OK);  // the other handle stays
}

TEST_P(ContainerTest, CertificatesRoundTripInTheirThreeSlots) {
  ASSERT_NO_FATAL_FAILURE(k_.LogIn());
  std::string c = "certs";
  HCONTAINER h = nullptr;
  ASSERT_EQ(SKF_CreateContainer(k_.app, S(c), &h), SAR_OK);
  std::vector<BYTE> sign = MakeCertificate("signer"), enc = MakeCertificate("encrypter"),
                    ca = MakeCertificate("authority", 5000);
  ASSERT_FALSE(sign.empty());
  ASSERT_GT(ca.size(), 4096u);  // larger than a 4,096-byte export buffer would take
  ULONG rv = 0;
  Export(h, TRUE, &rv);
  EXPECT_NE(rv, SAR_OK);  // nothing imported yet

  ASSERT_EQ(SKF_ImportCertificate(h, TRUE, sign.data(), static_cast<ULONG>(sign.size())), SAR_OK);
  ASSERT_EQ(SKF_ImportCertificate(h, FALSE, enc.data(), static_cast<ULONG>(enc.size())), SAR_OK);
  ASSERT_EQ(SKF_ImportCACertificate(h, ca.data(), static_cast<ULONG>(ca.size())), SAR_OK);
  EXPECT_EQ(Export(h, TRUE), sign);
  EXPECT_EQ(Export(h, 3), sign);  // any flag but FALSE and 2 is the signature slot
  EXPECT_EQ(Export(h, FALSE), enc);
  EXPECT_EQ(Export(h, 2), ca);
  std::vector<BYTE> buf(8192);
  ULONG len = static_cast<ULONG>(buf.size());
  ASSERT_EQ(SKF_ExportCACertificate(h, buf.data(), &len), SAR_OK);
  EXPECT_EQ(std::vector<BYTE>(buf.begin(), buf.begin() + len), ca);
  // The exported bytes are the certificate OpenSSL made.
  const unsigned char* p = buf.data();
  std::unique_ptr<X509, decltype(&X509_free)> parsed(d2i_X509(nullptr, &p, len), X509_free);
  ASSERT_TRUE(parsed);
  char cn[64] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(parsed.get()), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "authority");

  // Length rules: a null buffer gives the length; one byte short is refused with the length
  // and copies nothing; an exact buffer takes the certificate. Both exports alike.
  struct ExportCall {
    const char* name;
    ULONG (*call)(HCONTAINER, BYTE*, ULONG*);
    const std::vector<BYTE>* cert;
  } calls[] = {
      {"ExportCertificate", [](HCONTAINER c, BYTE* b, ULONG* l) { return SKF_ExportCertificate(c, TRUE, b, l); },
       &sign},
      {"ExportCACertificate", [](HCONTAINER c, BYTE* b, ULONG* l) { return SKF_ExportCACertificate(c, b, l); }, &ca},
  };
  for (const ExportCall& e : calls) {
    SCOPED_TRACE(e.name);
    const std::vector<BYTE>& cert = *e.cert;
    len = 0;
    ASSERT_EQ(e.call(h, nullptr, &len), SAR_OK);
    EXPECT_EQ(len, cert.size());
    std::vector<BYTE> shortBuf(cert.size() - 1, 0xCC);
    len = static_cast<ULONG>(shortBuf.size());
    EXPECT_EQ(e.call(h, shortBuf.data(), &len), SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, cert.size());
    EXPECT_EQ(shortBuf, std::vector<BYTE>(cert.size() - 1, 0xCC));
    len = 0;
    EXPECT_EQ(e.call(h, shortBuf.data(), &len), SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, cert.size());
    std::vector<BYTE> exact(cert.size());
    len = static_cast<ULONG>(exact.size());
    ASSERT_EQ(e.call(h, exact.data(), &len), SAR_OK);
    EXPECT_EQ(len, cert.size());
    EXPECT_EQ(exact, cert);
  }
  EXPECT_EQ(SKF_ExportCertificate(h, TRUE, buf.data(), nullptr), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_ImportCertificate(h, TRUE, sign.data(), 0), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_ImportCertificate(h, TRUE, nullptr, 10), SAR_INVALIDPARAMERR);
  std::vector<BYTE> huge(8193, 0x30);
  EXPECT_EQ(SKF_ImportCertificate(h, TRUE, huge.data(), 8193), SAR_INVALIDPARAMERR);

  // Replacing a certificate, and reading it through another handle and after re-selection.
  std::vector<BYTE> sign2 = MakeCertificate("signer-2");
  ASSERT_EQ(SKF_ImportCertificate(h, TRUE, sign2.data(), static_cast<ULONG>(sign2.size())), SAR_OK);
  HCONTAINER h2 = nullptr;
  ASSERT_EQ(SKF_OpenContainer(k_.app, S(c), &h2), SAR_OK);
  DEVINFO info;
  ASSERT_EQ(SKF_GetDevInfo(k_.dev, &info), SAR_OK);
  EXPECT_EQ(Export(h2, TRUE), sign2);
  EXPECT_EQ(Export(h2, FALSE), enc);

  // Importing needs the user.
  ASSERT_EQ(SKF_ClearSecureState(k_.app), SAR_OK);
  EXPECT_EQ(SKF_ImportCertificate(h, TRUE, sign.data(), static_cast<ULONG>(sign.size())), SAR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(Export(h, TRUE), sign2);
}

TEST_P(ContainerTest, HandlesAreRefusedOnceTheirParentsGo) {
  ASSERT_NO_FATAL_FAILURE(k_.LogIn());
  std::string c = "kept";
  HCONTAINER h = nullptr, other = nullptr;
  ASSERT_EQ(SKF_CreateContainer(k_.app, S(c), &h), SAR_OK);
  ULONG type = 0;
  // Kinds are checked: an application handle is no container, a container no application.
  EXPECT_EQ(SKF_GetContainerType(k_.app, &type), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(SKF_CloseContainer(k_.app), SAR_INVALIDHANDLEERR);
  ULONG size = 0;
  EXPECT_EQ(SKF_EnumContainer(h, nullptr, &size), SAR_INVALIDHANDLEERR);
  int forged[4] = {};
  EXPECT_EQ(SKF_GetContainerType(forged, &type), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(SKF_GetContainerType(nullptr, &type), SAR_INVALIDHANDLEERR);

  // Closing the application closes its containers.
  HAPPLICATION second = nullptr;
  std::string qualified = k_.serial + k_.appName;
  ASSERT_EQ(SKF_OpenApplication(k_.dev, S(qualified), &second), SAR_OK);
  ASSERT_EQ(SKF_OpenContainer(second, S(c), &other), SAR_OK);
  ASSERT_EQ(SKF_CloseApplication(second), SAR_OK);
  EXPECT_EQ(SKF_GetContainerType(other, &type), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(SKF_CloseContainer(other), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(SKF_GetContainerType(h, &type), SAR_OK);

  // A container deleted through another application handle is gone for this one too.
  ASSERT_EQ(SKF_OpenApplication(k_.dev, S(qualified), &second), SAR_OK);
  ASSERT_EQ(SKF_OpenContainer(second, S(c), &other), SAR_OK);
  ASSERT_EQ(SKF_DeleteContainer(k_.app, S(c)), SAR_OK);
  EXPECT_EQ(SKF_GetContainerType(h, &type), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(SKF_GetContainerType(other, &type), SAR_FILE_NOT_EXIST);
  std::vector<BYTE> cert = MakeCertificate("late");
  EXPECT_EQ(SKF_ImportCertificate(other, TRUE, cert.data(), static_cast<ULONG>(cert.size())), SAR_FILE_NOT_EXIST);
  EXPECT_EQ(SKF_CloseContainer(other), SAR_OK);

  // SKF_CloseHandle does not close a container, and the handle is gone after it.
  ASSERT_EQ(SKF_CreateContainer(k_.app, S(c), &h), SAR_OK);
  EXPECT_EQ(SKF_CloseHandle(h), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(SKF_GetContainerType(h, &type), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(SKF_CloseContainer(h), SAR_INVALIDHANDLEERR);

  // Disconnecting frees everything below the device.
  ASSERT_EQ(SKF_OpenContainer(k_.app, S(c), &other), SAR_OK);
  HAPPLICATION app = k_.app;
  ASSERT_EQ(SKF_DisConnectDev(k_.dev), SAR_OK);
  k_.dev = nullptr;
  EXPECT_EQ(SKF_GetContainerType(other, &type), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(SKF_CloseContainer(other), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(SKF_EnumContainer(app, nullptr, &size), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(SKF_CloseApplication(app), SAR_INVALIDHANDLEERR);
}

INSTANTIATE_TEST_SUITE_P(BothFamilies, ContainerTest, ::testing::Values(1, 2), FamilyName);

}  // namespace
}  // namespace korvex::test
