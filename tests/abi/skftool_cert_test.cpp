// skftool req and cert against fresh virtual keys of both families, with OpenSSL as the judge
// of the requests and of the certificates that come back; and the README's signing
// walk-through, played as it is written.
#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "abi/apps_lab.h"

namespace korvex::test {
namespace {

template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Req = std::unique_ptr<X509_REQ, Deleter<X509_REQ, X509_REQ_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Name = std::unique_ptr<X509_NAME, Deleter<X509_NAME, X509_NAME_free>>;

const char* const kDefaultId = "1234567812345678";

std::string Path(const std::string& name) { return VKeyLab::Get().Dir() + "/" + name; }
std::string Q(const std::string& name) { return " '" + Path(name) + "'"; }

// Runs skftool; returns its exit code and keeps its output without the token manager's
// diagnostic lines.
int Tool(const std::string& args, std::string* out = nullptr) {
  const std::string file = Path("cert-tool.out");
  const std::string cmd = std::string(KORVEX_SKFTOOL) + " " + args + " >'" + file + "' 2>&1 </dev/null";
  const int rc = std::system(cmd.c_str());
  if (out != nullptr) {
    out->clear();
    for (const std::string& line : Lines(ReadAll(file)))
      if (line.rfind("enter __", 0) != 0 && line.rfind("leave __", 0) != 0) *out += line + "\n";
  }
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

void Write(const std::string& path, const std::string& content) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(content.data(), 1, content.size(), f);
  std::fclose(f);
}

const unsigned char* U(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

PKey PubFromDer(const std::string& der) {
  const unsigned char* p = U(der);
  return PKey(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
}

Req ReqFromPem(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  Req req(PEM_read_bio_X509_REQ(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return req;
}

Req ReqFromDer(const std::string& der) {
  const unsigned char* p = U(der);
  Req req(d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size())));
  if (p != U(der) + der.size()) req.reset();
  return req;
}

// X509_REQ_verify, for SM2 with Z under `id`.
bool ReqVerifies(X509_REQ* req, EVP_PKEY* key, const std::string& id) {
  if (EVP_PKEY_is_a(key, "SM2")) {
    ASN1_OCTET_STRING* dist = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(dist, U(id), static_cast<int>(id.size()));
    X509_REQ_set0_distinguishing_id(req, dist);
  }
  return X509_REQ_verify(req, key) == 1;
}

std::string SigAlgOid(X509_REQ* req) {
  const X509_ALGOR* alg = nullptr;
  X509_REQ_get0_signature(req, nullptr, &alg);
  const ASN1_OBJECT* oid = nullptr;
  X509_ALGOR_get0(&oid, nullptr, nullptr, alg);
  char text[64] = {};
  OBJ_obj2txt(text, sizeof text, oid, 1);
  return text;
}

std::string Der(X509* cert) {
  unsigned char* p = nullptr;
  const int n = i2d_X509(cert, &p);
  std::string der(reinterpret_cast<char*>(p), static_cast<size_t>(n > 0 ? n : 0));
  OPENSSL_free(p);
  return der;
}

std::string Pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* p = nullptr;
  const long n = BIO_get_mem_data(bio, &p);
  std::string pem(p, static_cast<size_t>(n));
  BIO_free(bio);
  return pem;
}

PKey NewP256() {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_CTX_set_ec_paramgen_curve_nid(ctx, NID_X9_62_prime256v1) == 1)
    EVP_PKEY_keygen(ctx, &key);
  EVP_PKEY_CTX_free(ctx);
  return PKey(key);
}

// A certificate for `subjectKey`, issued by `caKey` (self-signed when they are the same).
Cert Issue(EVP_PKEY* subjectKey, const std::string& cn, EVP_PKEY* caKey, const std::string& caCn) {
  Cert cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_UTF8, U(cn), -1, -1, 0);
  X509_NAME_add_entry_by_txt(X509_get_issuer_name(cert.get()), "CN", MBSTRING_UTF8, U(caCn), -1, -1, 0);
  X509_set_pubkey(cert.get(), subjectKey);
  if (X509_sign(cert.get(), caKey, EVP_sha256()) <= 0) cert.reset();
  return cert;
}

struct Case {
  int family;
  const char* alg;
};
void PrintTo(const Case& c, std::ostream* os) { *os << "family " << c.family << ", " << c.alg; }

class SkftoolCert : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    AppKey key;
    key.Open(GetParam().family);
    key.Close();
    setenv("CERT_USER", key.userPin.c_str(), 1);
    setenv("CERT_WRONG", "Not-The-Pin-7", 1);
    app = " --serial " + key.serial + " --app " + key.appName;
    box = app + " --container Box";
    sm2 = std::string(GetParam().alg) == "sm2";
  }
  void MakeKeyPair() {
    std::string out;
    ASSERT_EQ(Tool("container create" + app + " --name Box --pin-env CERT_USER", &out), 0) << out;
    ASSERT_EQ(Tool("keygen" + box + " --alg " + GetParam().alg + " --pin-env CERT_USER", &out), 0) << out;
    ASSERT_EQ(Tool("pubkey" + box + " --der --out" + Q("box.der"), &out), 0) << out;
    pub = PubFromDer(ReadAll(Path("box.der")));
    ASSERT_TRUE(pub);
  }
  std::string app, box;
  bool sm2 = false;
  PKey pub;
};

TEST_P(SkftoolCert, RequestVerifiesUnderOpenSsl) {
  MakeKeyPair();
  std::string out;
  // Escapes, a two-attribute RDN and UTF-8, against the name OpenSSL builds from the same parts.
  const std::string subject = "/CN=\xC4\x80lice/O=Exa\\/mple/OU=Dev+serialNumber=42";
  ASSERT_EQ(Tool("req" + box + " --subject '" + subject + "' --out" + Q("r.pem") + " --pin-env CERT_USER", &out), 0)
      << out;
  Req req = ReqFromPem(ReadAll(Path("r.pem")));
  ASSERT_TRUE(req);
  EXPECT_EQ(X509_REQ_get_version(req.get()), 0);
  EXPECT_EQ(EVP_PKEY_eq(X509_REQ_get0_pubkey(req.get()), pub.get()), 1);
  Name want(X509_NAME_new());
  X509_NAME_add_entry_by_txt(want.get(), "CN", MBSTRING_UTF8, U("\xC4\x80lice"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(want.get(), "O", MBSTRING_UTF8, U("Exa/mple"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(want.get(), "OU", MBSTRING_UTF8, U("Dev"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(want.get(), "serialNumber", MBSTRING_UTF8, U("42"), -1, -1, -1);
  EXPECT_EQ(X509_NAME_cmp(X509_REQ_get_subject_name(req.get()), want.get()), 0);
  EXPECT_EQ(X509_NAME_entry_count(X509_REQ_get_subject_name(req.get())), 4);
  EXPECT_EQ(SigAlgOid(req.get()), sm2 ? "1.2.156.10197.1.501" : "1.2.840.113549.1.1.11");
  EXPECT_TRUE(ReqVerifies(req.get(), pub.get(), kDefaultId));
  if (sm2) {
    EXPECT_FALSE(ReqVerifies(req.get(), pub.get(), "another id"));
  }
  // OpenSSL's command line, with the options the README gives.
  const std::string vfy = sm2 ? std::string(" -vfyopt distid:") + kDefaultId : "";
  const std::string cmd = "openssl req -verify -noout -in" + Q("r.pem") + vfy + " >" + Q("v.out") + " 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_NE(ReadAll(Path("v.out")).find("verify OK"), std::string::npos) << ReadAll(Path("v.out"));

  // DER, and for SM2 another ID: the request checks under that ID only.
  const std::string id = sm2 ? " --id alice@example.org" : "";
  ASSERT_EQ(Tool("req" + box + " --subject /CN=bob --der --out" + Q("r.der") + id + " --pin-env CERT_USER", &out), 0)
      << out;
  Req der = ReqFromDer(ReadAll(Path("r.der")));
  ASSERT_TRUE(der);
  EXPECT_TRUE(ReqVerifies(der.get(), pub.get(), sm2 ? "alice@example.org" : kDefaultId));
  if (sm2) {
    EXPECT_FALSE(ReqVerifies(der.get(), pub.get(), kDefaultId));
  }
  // Without --out the PEM is printed.
  ASSERT_EQ(Tool("req" + box + " --subject /CN=carol --pin-env CERT_USER", &out), 0) << out;
  Req printed = ReqFromPem(out);
  ASSERT_TRUE(printed) << out;
  EXPECT_TRUE(ReqVerifies(printed.get(), pub.get(), kDefaultId));
}

TEST_P(SkftoolCert, CertificatesRoundTripByteExact) {
  MakeKeyPair();
  std::string out;
  PKey ca = NewP256();
  ASSERT_TRUE(ca);
  Cert leaf = Issue(pub.get(), "alice", ca.get(), "Test CA"), caCert = Issue(ca.get(), "Test CA", ca.get(), "Test CA");
  ASSERT_TRUE(leaf && caCert);
  const std::string leafDer = Der(leaf.get()), leafPem = Pem(leaf.get()), caDer = Der(caCert.get());
  Write(Path("leaf.der"), leafDer);
  Write(Path("leaf.txt"), "Certificate:\n    Subject: CN = alice\n" + leafPem);  // as openssl x509 -text writes
  Write(Path("ca.pem"), Pem(caCert.get()));

  for (const char* in : {"leaf.txt", "leaf.der"}) {
    SCOPED_TRACE(in);
    ASSERT_EQ(Tool("cert import" + box + " --in" + Q(in) + " --pin-env CERT_USER", &out), 0) << out;
    EXPECT_NE(out.find("CN=alice"), std::string::npos) << out;
    ASSERT_EQ(Tool("cert export" + box + " --der --out" + Q("out.der"), &out), 0) << out;
    EXPECT_EQ(ReadAll(Path("out.der")), leafDer);
    ASSERT_EQ(Tool("cert export" + box + " --kind sign --out" + Q("out.pem"), &out), 0) << out;
    EXPECT_EQ(ReadAll(Path("out.pem")), leafPem);
    std::remove(Path("out.der").c_str());
  }
  ASSERT_EQ(Tool("cert export" + box, &out), 0);
  EXPECT_EQ(out, leafPem);

  // The CA slot takes any certificate; the enc slot needs the container's encryption key,
  // which this container lacks: refused, then imported with --force and a warning.
  ASSERT_EQ(Tool("cert import" + box + " --kind ca --in" + Q("ca.pem") + " --pin-env CERT_USER", &out), 0) << out;
  ASSERT_EQ(Tool("cert export" + box + " --kind ca --der --out" + Q("ca.der"), &out), 0) << out;
  EXPECT_EQ(ReadAll(Path("ca.der")), caDer);
  EXPECT_EQ(Tool("cert import" + box + " --kind enc --in" + Q("leaf.der") + " --pin-env CERT_USER", &out), 1);
  EXPECT_NE(out.find("no encryption public key"), std::string::npos) << out;
  EXPECT_NE(Tool("cert export" + box + " --kind enc --der --out" + Q("enc.der"), &out), 0);
  ASSERT_EQ(Tool("cert import" + box + " --kind enc --force --in" + Q("leaf.der") + " --pin-env CERT_USER", &out), 0)
      << out;
  EXPECT_NE(out.find("warning"), std::string::npos) << out;
  ASSERT_EQ(Tool("cert export" + box + " --kind enc --der --out" + Q("enc.der"), &out), 0) << out;
  EXPECT_EQ(ReadAll(Path("enc.der")), leafDer);
  // The sign slot kept its own.
  ASSERT_EQ(Tool("cert export" + box + " --der --out" + Q("sign.der"), &out), 0) << out;
  EXPECT_EQ(ReadAll(Path("sign.der")), leafDer);
}

TEST_P(SkftoolCert, BadInputsFailClearlyAndLeaveNothing) {
  std::string out;
  ASSERT_EQ(Tool("container create" + app + " --name Box --pin-env CERT_USER", &out), 0) << out;
  EXPECT_EQ(Tool("req" + box + " --subject /CN=a --out" + Q("q0") + " --pin-env CERT_USER", &out), 1);
  EXPECT_NE(out.find("holds no key pair"), std::string::npos) << out;
  ASSERT_EQ(Tool("keygen" + box + " --alg " + GetParam().alg + " --pin-env CERT_USER", &out), 0) << out;
  ASSERT_EQ(Tool("pubkey" + box + " --der --out" + Q("box.der"), &out), 0) << out;
  pub = PubFromDer(ReadAll(Path("box.der")));
  ASSERT_TRUE(pub);

  PKey ca = NewP256();
  Cert leaf = Issue(pub.get(), "alice", ca.get(), "Test CA"), other = Issue(ca.get(), "Test CA", ca.get(), "Test CA");
  ASSERT_TRUE(leaf && other);
  const std::string leafDer = Der(leaf.get());
  Write(Path("junk.bin"), "not a certificate at all");
  Write(Path("trailing.der"), leafDer + '\0');
  Write(Path("short.der"), leafDer.substr(0, leafDer.size() - 1));
  Write(Path("two.pem"), Pem(leaf.get()) + Pem(other.get()));
  Write(Path("key.pem"), "-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEIA==\n-----END PRIVATE KEY-----\n");
  Write(Path("other.pem"), Pem(other.get()));
  Write(Path("leaf.der"), leafDer);
  const std::string missingDir = Path("no-such-dir") + "/x";
  const std::string readOnly = Path("ro");
  std::filesystem::create_directories(readOnly);
  std::filesystem::permissions(readOnly, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  const bool root = geteuid() == 0;  // root writes into a read-only folder anyway
  const std::string req = "req" + box + " --pin-env CERT_USER --out" + Q("q1");
  const std::string import = "cert import" + box + " --pin-env CERT_USER --in";

  struct {
    std::string args;
    int status;
    std::string says;
  } cases[] = {
      {"req" + box + " --pin-env CERT_USER", 2, "--subject is required"},
      {req + " --subject CN=alice", 2, "looks like /CN="},
      {req + " --subject /NOSUCH=alice", 2, "unknown attribute type 'NOSUCH'"},
      {req + " --subject /CN=", 2, "CN has no value"},
      {req + " --subject /CN=a/", 2, "ends in a separator"},
      {req + " --subject /CN", 2, "TYPE=VALUE"},
      {req + " --subject /C=Germany", 2, "not accepted"},
      {req + " --subject /CN=a --id ''", 2, "--id is empty"},
      {"req" + box + " --subject /CN=a --der", 2, "--out"},
      {"req" + box + " --subject /CN=a --pin Secret-1", 2, "unknown option '--pin'"},
      {"req" + box + " --subject /CN=a --out" + Q("q2") + " --pin-env CERT_WRONG", 1, "tries left"},
      {"req" + box + " --subject /CN=a --out" + Q("q3") + " --pin-env CERT_UNSET_VARIABLE", 1, "not set"},
      {"req" + app + " --container Nope --subject /CN=a --out" + Q("q4") + " --pin-env CERT_USER", 1,
       "no container 'Nope'"},
      {"req" + box + " --subject /CN=a --out '" + missingDir + "' --pin-env CERT_USER", 1, "cannot write"},
      {import + Q("absent.der"), 1, "cannot read"},
      {import + Q("junk.bin"), 1, "not an X.509 certificate"},
      {import + Q("trailing.der"), 1, "not an X.509 certificate"},
      {import + Q("short.der"), 1, "not an X.509 certificate"},
      {import + Q("key.pem"), 1, "not an X.509 certificate"},
      {import + Q("two.pem"), 1, "more than one"},
      {import + Q("other.pem"), 1, "not the container's signing key"},
      {import + Q("leaf.der") + " --kind both", 2, "--kind is sign, enc or ca"},
      {"cert import" + box + " --in" + Q("leaf.der") + " --pin-env CERT_WRONG", 1, "tries left"},
      {"cert import" + app + " --container Nope --in" + Q("leaf.der") + " --pin-env CERT_USER", 1, "no container"},
      {"cert import" + box + " --pin-env CERT_USER", 2, "--in is required"},
      {"cert export" + box + " --out" + Q("e1"), 1, "gives no sign certificate"},
      {"cert export" + box + " --kind ca --out" + Q("e2"), 1, "gives no ca certificate"},
      {"cert export" + box + " --der", 2, "--out"},
      {"cert", 2, "usage: skftool cert"},
      {"cert renew" + box, 2, "unknown subcommand"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Tool(c.args, &out), c.status) << c.args << "\n" << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << c.args << "\n" << out;
  }
  // The refused imports stored nothing.
  EXPECT_EQ(Tool("cert export" + box + " --der --out" + Q("e3"), &out), 1) << out;

  ASSERT_EQ(Tool(import + Q("leaf.der"), &out), 0) << out;
  // A print that cannot be written is a failure, not a success with nothing printed.
  const std::string full = std::string(KORVEX_SKFTOOL) + " cert export" + box + " >/dev/full 2>" + Q("full.err");
  const int fullRc = std::system(full.c_str());
  EXPECT_TRUE(WIFEXITED(fullRc) && WEXITSTATUS(fullRc) == 1) << ReadAll(Path("full.err"));
  EXPECT_NE(ReadAll(Path("full.err")).find("cannot write standard output"), std::string::npos);
  EXPECT_EQ(Tool("cert export" + box + " --out '" + missingDir + "'", &out), 1);
  EXPECT_NE(out.find("cannot write"), std::string::npos) << out;
  if (!root) {
    EXPECT_EQ(Tool("cert export" + box + " --der --out '" + readOnly + "/c.der'", &out), 1) << out;
    EXPECT_NE(out.find("cannot write"), std::string::npos) << out;
    EXPECT_EQ(Tool("req" + box + " --subject /CN=a --out '" + readOnly + "/r.pem' --pin-env CERT_USER", &out), 1)
        << out;
  }
  for (const char* name : {"q0", "q1", "q2", "q3", "q4", "e1", "e2", "e3"})
    EXPECT_FALSE(std::filesystem::exists(Path(name))) << name;
  EXPECT_FALSE(std::filesystem::exists(Path("no-such-dir")));
  for (const auto& e : std::filesystem::directory_iterator(readOnly)) ADD_FAILURE() << e.path();
  std::filesystem::permissions(readOnly, std::filesystem::perms::owner_all);

  // The older raw commands still take and give any bytes; cert export writes such bytes only
  // as they are (--der), never as a PEM certificate.
  ASSERT_EQ(Tool("container import-cert" + app + " --name Box --in" + Q("junk.bin") + " --pin-env CERT_USER", &out), 0)
      << out;
  ASSERT_EQ(Tool("container export-cert" + app + " --name Box --out" + Q("raw.bin"), &out), 0) << out;
  EXPECT_EQ(ReadAll(Path("raw.bin")), "not a certificate at all");
  EXPECT_EQ(Tool("cert export" + box + " --out" + Q("e4"), &out), 1);
  EXPECT_NE(out.find("not X.509 DER"), std::string::npos) << out;
  EXPECT_FALSE(std::filesystem::exists(Path("e4")));
  ASSERT_EQ(Tool("cert export" + box + " --der --out" + Q("raw2.bin"), &out), 0) << out;
  EXPECT_EQ(ReadAll(Path("raw2.bin")), "not a certificate at all");

  for (const char* cmd : {"req", "cert", "cert import", "cert export"}) {
    EXPECT_EQ(Tool(std::string(cmd) + " --help", &out), 0) << cmd;
    EXPECT_NE(out.find(std::string("usage: skftool ") + (cmd[0] == 'r' ? "req" : "cert")), std::string::npos) << out;
  }
  EXPECT_TRUE(TraceFilesHolding("Not-The-Pin-7").empty());
}

INSTANTIATE_TEST_SUITE_P(Families, SkftoolCert,
                         ::testing::Values(Case{1, "sm2"}, Case{2, "sm2"}, Case{1, "rsa1024"}, Case{2, "rsa2048"}),
                         [](const ::testing::TestParamInfo<Case>& i) {
                           return "Family" + std::to_string(i.param.family) + "_" + i.param.alg;
                         });

// The SM2 signature that closes an SM2 signed-data message (its encryptedDigest, an OCTET
// STRING holding SEQUENCE { r, s }), checked by OpenSSL over the data under the default ID.
bool Sm2MessageVerifies(const std::string& msg, EVP_PKEY* pub, const std::string& data) {
  for (size_t i = msg.size() - 2; i + 80 > msg.size() && i > 0; --i) {
    if (static_cast<uint8_t>(msg[i]) != 0x04 || static_cast<uint8_t>(msg[i + 1]) != msg.size() - i - 2 ||
        msg[i + 2] != 0x30)
      continue;
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(pub, nullptr);
    EVP_PKEY_CTX_set1_id(pctx, kDefaultId, 16);
    EVP_MD_CTX_set_pkey_ctx(md, pctx);
    const bool ok = EVP_DigestVerifyInit(md, nullptr, EVP_sm3(), nullptr, pub) == 1 &&
                    EVP_DigestVerify(md, U(msg.substr(i + 2)), msg.size() - i - 2, U(data), data.size()) == 1;
    EVP_MD_CTX_free(md);
    EVP_PKEY_CTX_free(pctx);
    return ok;
  }
  return false;
}

// sign --p7: the one-call signing's PKCS#7, for SM2 on a key that `skftool init` set up and for
// RSA in the one-call set-up's RSA container, judged by OpenSSL; a wrong PIN leaves nothing.
TEST(SkftoolSignP7, OneCallMessagesVerifyUnderOpenSsl) {
  struct Setup {
    int family;
    std::string app, container, alg, keyAlg;
  };
  const Setup setups[] = {{1, "SM2", "SM2CONTAINER0002", "sm2", "sm2"},
                          {2, "APP0", "QUAR0002        ", "rsa", "rsa2048"}};
  const std::string doc = "a document signed in one call\n";
  Write(Path("p7.txt"), doc);
  setenv("P7_WRONG", "Not-The-Pin-7", 1);
  for (const Setup& c : setups) {
    SCOPED_TRACE(c.alg);
    std::string out, serial;
    if (c.family == 1) {
      serial = NextSerial('1');
      VKeyLab::Get().CreateKey(1, serial);
      setenv("P7_USER", "P7-User#1", 1);
      setenv("P7_ADMIN", "P7-Admin#1", 1);
      ASSERT_EQ(Tool("init --serial " + serial + " --user-pin-env P7_USER --admin-pin-env P7_ADMIN", &out), 0) << out;
    } else {
      AppKey key;
      key.Open(2);
      key.Close();
      serial = key.serial;
      setenv("P7_USER", key.userPin.c_str(), 1);
      ASSERT_EQ(Tool("container create --serial " + serial + " --app APP0 --container '" + c.container +
                         "' --pin-env P7_USER",
                     &out),
                0)
          << out;
    }
    const std::string box = " --serial " + serial + " --app " + c.app + " --container '" + c.container + "'";
    ASSERT_EQ(Tool("keygen" + box + " --alg " + c.keyAlg + " --pin-env P7_USER", &out), 0) << out;
    ASSERT_EQ(Tool("pubkey" + box + " --der --out" + Q("p7.pub"), &out), 0) << out;
    PKey pub = PubFromDer(ReadAll(Path("p7.pub")));
    ASSERT_TRUE(pub);
    PKey ca = NewP256();
    Cert cert = Issue(pub.get(), "One-call signer", ca.get(), "One-call CA");
    ASSERT_TRUE(cert);
    Write(Path("p7.pem"), Pem(cert.get()));
    ASSERT_EQ(Tool("cert import" + box + " --in" + Q("p7.pem") + " --pin-env P7_USER", &out), 0) << out;

    const std::string sign = "sign --p7 --serial " + serial + " --alg " + c.alg + " --in" + Q("p7.txt");
    std::filesystem::remove(Path("p7.der"));
    EXPECT_EQ(Tool(sign + " --der --out" + Q("p7.der") + " --pin-env P7_WRONG", &out), 1);
    EXPECT_NE(out.find("SAR_PIN_INCORRECT"), std::string::npos) << out;
    EXPECT_FALSE(std::filesystem::exists(Path("p7.der")));
    ASSERT_EQ(Tool(sign + " --der --out" + Q("p7.der") + " --pin-env P7_USER", &out), 0) << out;
    const std::string msg = ReadAll(Path("p7.der"));
    if (c.alg == "sm2") {
      EXPECT_TRUE(Sm2MessageVerifies(msg, pub.get(), doc));
      EXPECT_FALSE(Sm2MessageVerifies(msg, pub.get(), doc + "x"));
    } else {
      const unsigned char* p = U(msg);
      std::unique_ptr<PKCS7, decltype(&PKCS7_free)> p7(d2i_PKCS7(nullptr, &p, static_cast<long>(msg.size())),
                                                       PKCS7_free);
      ASSERT_TRUE(p7);
      STACK_OF(X509)* certs = sk_X509_new_null();
      sk_X509_push(certs, cert.get());
      for (const std::string& content : {doc, doc + "x"}) {
        BIO* bio = BIO_new_mem_buf(content.data(), static_cast<int>(content.size()));
        EXPECT_EQ(PKCS7_verify(p7.get(), certs, nullptr, bio, nullptr, PKCS7_NOVERIFY | PKCS7_NOINTERN | PKCS7_BINARY),
                  content == doc ? 1 : 0);
        BIO_free(bio);
      }
      sk_X509_free(certs);
    }
    // Without --der: the call's Base64 text, which decodes to a message of the same form.
    ASSERT_EQ(Tool(sign + " --out" + Q("p7.b64") + " --pin-env P7_USER", &out), 0) << out;
    const std::string text = ReadAll(Path("p7.b64"));
    std::string decoded(text.size(), '\0');
    const int n =
        EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()), U(text), static_cast<int>(text.size()));
    ASSERT_GT(n, 0);
    EXPECT_EQ(static_cast<uint8_t>(decoded[0]), 0x30);
  }
}

// The README's code block after "<!-- walk-through: TAG -->".
std::string ReadmeBlock(const std::string& readme, const std::string& tag) {
  const std::string open = "<!-- walk-through: " + tag + " -->\n```bash\n";
  const size_t at = readme.find(open);
  if (at == std::string::npos) return "";
  const size_t end = readme.find("\n```\n", at + open.size());
  return end == std::string::npos ? "" : readme.substr(at + open.size(), end + 1 - at - open.size());
}

class Walkthrough : public ::testing::TestWithParam<std::string> {};

// The set-up and one family's block, as the README has them, in bash from a folder that looks
// like the source folder after a build (build/bin and config/ as the README expects), the PINs
// typed on standard input.
TEST_P(Walkthrough, RunsAsWritten) {
  const char* src = std::getenv("KORVEX_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  const std::string readme = ReadAll(std::string(src) + "/README.md");
  const std::string setup = ReadmeBlock(readme, "setup"), steps = ReadmeBlock(readme, GetParam()),
                    cleanup = ReadmeBlock(readme, "cleanup");
  ASSERT_FALSE(setup.empty());
  ASSERT_FALSE(steps.empty());
  ASSERT_FALSE(cleanup.empty());

  TempDir root;
  namespace fs = std::filesystem;
  fs::create_directories(root / "build");
  fs::create_directories(root / "config");
  fs::create_directory_symlink(fs::path(KORVEX_SKFTOOL).parent_path(), root / "build/bin");
  const char* settings = std::getenv("KORVEX_SETTINGS");
  fs::create_symlink(settings != nullptr ? std::string(settings) : std::string(src) + "/config/dev-settings.conf",
                     root / "config/dev-settings.conf");
  fs::create_directories(root / "tmp");
  // After the walk-through, a changed document must fail the same check.
  const std::string tamper =
      GetParam() == "sm2" ? "echo changed >> doc\n! openssl dgst -sm3 -verify alice.pub -sigopt "
                            "distid:1234567812345678 -signature doc.sig doc\n"
                          : "echo changed >> doc2\n! openssl dgst -sha256 -verify bob.pub -signature doc2.sig doc2\n";
  Write(root / "walk.sh", "set -euo pipefail\n" + setup + steps + tamper + cleanup);
  Write(root / "pins", "Walk-Admin-31\nWalk-User-31\n");
  const std::string cmd = "cd '" + root.path() + "' && TMPDIR='" + root.path() + "/tmp' bash walk.sh <pins >out 2>&1";
  const int rc = std::system(cmd.c_str());
  const std::string out = ReadAll(root / "out");
  ASSERT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << out;
  EXPECT_NE(out.find("Certificate request self-signature verify OK"), std::string::npos) << out;
  EXPECT_NE(out.find(": OK"), std::string::npos) << out;  // openssl verify of the issued certificate
  EXPECT_NE(out.find("Verified OK"), std::string::npos) << out;
  if (GetParam() == "sm2") {
    EXPECT_NE(out.find("Signature Verified Successfully"), std::string::npos) << out;
  }
  // The clean-up leaves none of the temporary folders the walk-through made.
  EXPECT_TRUE(fs::is_empty(root / "tmp"));
  EXPECT_TRUE(TraceFilesHolding("Walk-User-31").empty());
  EXPECT_TRUE(TraceFilesHolding("Walk-Admin-31").empty());
}

INSTANTIATE_TEST_SUITE_P(Readme, Walkthrough, ::testing::Values("sm2", "rsa"),
                         [](const ::testing::TestParamInfo<std::string>& i) { return i.param; });

}  // namespace
}  // namespace korvex::test
