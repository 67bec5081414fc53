// The one-shot signing calls: connect, open the fixed application and container, verify the
// user PIN, read the signing certificate, sign, and return a detached PKCS#7 signed-data
// message in Base64. Every device step goes through the library's own exports, frames
// included, so the inner calls leave their trace lines as an application's calls would.
#include <cstring>
#include <string>

#include "api/export_defs.h"
#include "api/provider.h"
#include "crypto/base64.h"
#include "crypto/sha1.h"
#include "objects/out_buffer.h"
#include "pkix/pkcs1.h"
#include "pkix/pkcs7.h"
#include "pkix/x509.h"
#include "trace/trace_log.h"

// One call of an export through its frame.
#define KORVEX_SKF(Name, ...) api::Dispatch<api::Def_SKF_##Name>(&CSKFProvider::Name, __VA_ARGS__)

namespace korvex {

namespace {

constexpr uint32_t kDevListSize = 7940;
constexpr size_t kSerialLength = 14;
constexpr size_t kMinPin = 6;
constexpr uint32_t kCertSize = 2048, kMessageSize = 2048, kNameSize = 1024;
// The default user identifier of the SM2 signature scheme: the digits 1 to 8, twice.
constexpr char kSm2UserId[] = "1234567812345678";

enum class Family { kRsa, kSm2 };

// The state of one call: the handles it opened, closed again on every path.
struct Session {
  DEVHANDLE dev = nullptr;
  HAPPLICATION app = nullptr;
  HCONTAINER container = nullptr;
  HANDLE digest = nullptr;

  ~Session() {
    if (digest != nullptr) KORVEX_SKF(CloseHandle, digest);
    if (container != nullptr) KORVEX_SKF(CloseContainer, container);
    if (app != nullptr) KORVEX_SKF(CloseApplication, app);
    if (dev != nullptr) KORVEX_SKF(DisConnectDev, dev);
  }
};

// Connects to the named token, or to the first token listed when no name is given.
uint32_t Connect(LPSTR szDevSN, DEVHANDLE* dev) {
  if (szDevSN != nullptr && szDevSN[0] != 0) {
    if (std::strlen(szDevSN) != kSerialLength) return SAR_INVALIDPARAMERR;
    return KORVEX_SKF(ConnectDev, szDevSN, dev);
  }
  char list[kDevListSize] = {};
  ULONG size = kDevListSize;
  if (KORVEX_SKF(EnumDev, TRUE, list, &size) != SAR_OK || size < kSerialLength) return SAR_DEVICE_REMOVED;
  char name[kSerialLength + 1] = {};
  std::memcpy(name, list, kSerialLength);
  return KORVEX_SKF(ConnectDev, name, dev);
}

uint32_t SignDataEx(Family family, LPSTR szDevSN, LPSTR szPIN, BYTE* pbData, ULONG ulDataLen, LPSTR pbSignatureBase64,
                    ULONG* pulSignLen) {
  if (szPIN == nullptr || std::strlen(szPIN) < kMinPin || (pbData == nullptr && ulDataLen != 0) ||
      pulSignLen == nullptr)
    return SAR_INVALIDPARAMERR;
  const bool rsa = family == Family::kRsa;
  // Checked before any device work: a name of the wrong length touches no token.
  if (szDevSN != nullptr && szDevSN[0] != 0 && std::strlen(szDevSN) != kSerialLength) return SAR_INVALIDPARAMERR;

  Session s;
  uint32_t rv = Connect(szDevSN, &s.dev);
  if (rv != SAR_OK) {
    s.dev = nullptr;
    return rv;
  }
  char appName[8];
  char containerName[24];
  std::strcpy(appName, rsa ? "APP0" : "SM2");
  // The RSA container's name carries its eight trailing blanks on purpose: it is stored so on the
  // devices.
  std::strcpy(containerName, rsa ? "QUAR0002        " : "SM2CONTAINER0002");

  rv = KORVEX_SKF(OpenApplication, s.dev, appName, &s.app);
  if (rv != SAR_OK) s.app = nullptr;
  if (rv == SAR_OK) {
    ULONG retry = 0;
    rv = KORVEX_SKF(VerifyPIN, s.app, USER_TYPE, szPIN, &retry);
  }
  if (rv == SAR_OK) {
    rv = KORVEX_SKF(OpenContainer, s.app, containerName, &s.container);
    if (rv != SAR_OK) s.container = nullptr;
  }
  ECCPUBLICKEYBLOB publicKey{};
  if (!rsa && rv == SAR_OK) {
    ULONG length = sizeof publicKey;
    rv = KORVEX_SKF(ExportPublicKey, s.container, TRUE, reinterpret_cast<BYTE*>(&publicKey), &length);
  }
  uint8_t cert[kCertSize] = {};
  ULONG certLen = kCertSize;
  if (rv == SAR_OK) rv = KORVEX_SKF(ExportCertificate, s.container, TRUE, cert, &certLen);
  if (rv != SAR_OK) certLen = kCertSize;
  if (certLen > kCertSize) certLen = kCertSize;

  uint8_t signature[1024] = {};
  uint32_t signatureLen = 0;
  ECCSIGNATUREBLOB eccSignature{};
  if (rsa) {
    const uint32_t certLength = certLen;
    TraceText(3, "SignCert", crypto::Base64EncodeToString(cert, &certLength).c_str());
    uint8_t sha1[20];
    crypto::CSHA1 hash;
    if (ulDataLen != 0) hash.Update(pbData, ulDataLen);
    hash.Final(sha1);
    uint8_t digestInfo[260];
    uint32_t digestInfoLen = sizeof digestInfo;
    if (pkix::Pkcs1DigestInfo(pkix::kPkcs1Sha1, sha1, sizeof sha1, digestInfo, &digestInfoLen) != 1 && rv == SAR_OK)
      rv = SAR_FAIL;
    if (rv == SAR_OK) {
      ULONG length = sizeof signature;
      rv = KORVEX_SKF(RSASignData, s.container, digestInfo, digestInfoLen, signature, &length);
      signatureLen = length;
    }
  } else if (rv == SAR_OK) {
    char userId[sizeof kSm2UserId];
    std::memcpy(userId, kSm2UserId, sizeof userId);
    rv = KORVEX_SKF(DigestInit, s.dev, SGD_SM3, &publicKey, reinterpret_cast<BYTE*>(userId), 16, &s.digest);
    if (rv != SAR_OK) s.digest = nullptr;
    uint8_t digest[64] = {};
    ULONG digestLen = sizeof digest;
    uint8_t empty = 0;
    if (rv == SAR_OK)
      rv = KORVEX_SKF(Digest, s.digest, pbData != nullptr ? pbData : &empty, ulDataLen, digest, &digestLen);
    if (rv == SAR_OK) rv = KORVEX_SKF(ECCSignData, s.container, digest, digestLen, &eccSignature);
  }
  if (rv != SAR_OK) return rv;

  uint8_t issuer[kNameSize], serial[kNameSize];
  uint32_t issuerLen = kNameSize, serialLen = kNameSize;
  if (pkix::X509GetIssuerAndSerial(cert, certLen, issuer, &issuerLen, serial, &serialLen) != 1) return SAR_FAIL;
  uint8_t message[kMessageSize];
  uint32_t messageLen = kMessageSize;
  const int built = rsa ? pkix::Pkcs7BuildRsaSignedData(issuer, issuerLen, serial, serialLen, signature, signatureLen,
                                                        message, &messageLen)
                        : pkix::Pkcs7BuildSm2SignedData(issuer, issuerLen, serial, serialLen, eccSignature.r + 32,
                                                        eccSignature.s + 32, message, &messageLen);
  if (built != 1) return SAR_FAIL;
  const std::string text = crypto::Base64Encode(message, static_cast<int32_t>(messageLen));
  if (text.empty()) return SAR_FAIL;
  const ULONG needed = static_cast<ULONG>(text.size()) + 1;
  if (pbSignatureBase64 == nullptr) {
    // An SM2 message is a few bytes longer when r or s has its top bit set, and the next call
    // makes a new signature: the query answers the longest message, so that the length it
    // gives always suffices.
    ULONG longest = needed;
    if (!rsa) {
      uint8_t high[32];
      std::memset(high, 0xFF, sizeof high);
      uint32_t longLen = kMessageSize;
      if (pkix::Pkcs7BuildSm2SignedData(issuer, issuerLen, serial, serialLen, high, high, message, &longLen) != 1)
        return SAR_FAIL;
      longest = static_cast<ULONG>((longLen + 2) / 3 * 4 + 1);
    }
    *pulSignLen = longest > needed ? longest : needed;
  } else {
    rv = CopyOut(pbSignatureBase64, pulSignLen, text.c_str(), needed);
  }
  if (rsa) TraceText(3, "P7", text.c_str());
  return rv;
}

}  // namespace

uint32_t CSKFProvider::RSASignDataEx(LPSTR szDevSN, LPSTR szPIN, BYTE* pbData, ULONG ulDataLen, LPSTR pbSignatureBase64,
                                     ULONG* pulSignLen) {
  return SignDataEx(Family::kRsa, szDevSN, szPIN, pbData, ulDataLen, pbSignatureBase64, pulSignLen);
}

uint32_t CSKFProvider::SM2SignDataEx(LPSTR szDevSN, LPSTR szPIN, BYTE* pbData, ULONG ulDataLen, LPSTR pbSignatureBase64,
                                     ULONG* pulSignLen) {
  return SignDataEx(Family::kSm2, szDevSN, szPIN, pbData, ulDataLen, pbSignatureBase64, pulSignLen);
}

}  // namespace korvex
