// How each export is framed: its entry form, its argument text and its extra trace lines.
// The extra lines show only what the caller passed or received; PINs are never traced.
#pragma once

#include <cstdio>
#include <cstring>

#include "api/frame.h"
#include "korvex/skf.h"
#include "trace/trace_log.h"

namespace korvex::api {

#define KX_DEF(Name, Form)                             \
  struct Def_SKF_##Name : Standard {                   \
    static constexpr const char* kName = "SKF_" #Name; \
    static constexpr Entry kEntry = Entry::Form;
#define KX_END \
  }            \
  ;
#define KX_SIMPLE(Name, Form) KX_DEF(Name, Form) KX_END

// Reads an output length the caller gave, remembered at entry so the exit lines never read
// past what the caller's buffer holds.
inline ULONG CapacityOf(const ULONG* p) { return p != nullptr ? *p : 0; }

// Entry lines run before the route checks anything, so a caller's buffer is dumped only up to
// the largest length its call takes: past that the line shows the length alone. A wrong length
// then never copies the bytes beside the caller's buffer into the trace, nor reads far past it.
constexpr ULONG kSm2DigestBound = 32;      // ECCSignData signs a 32-byte SM3 digest only
constexpr ULONG kCertificateBound = 8192;  // the largest certificate the device imports
// The one-call signing routes hash data of any length; their dump stops where the hex text would
// outgrow the frame's 4,096-character text buffer.
constexpr ULONG kSignDataBound = FrameText::kCapacity / 2;

inline void TraceCallerBytes(const char* tag, const BYTE* bytes, ULONG length, ULONG bound) {
  if (length <= bound) {
    TraceHex(kFrameLevel, tag, bytes, length);
    return;
  }
  TraceLength(kFrameLevel, tag, length);
}

// ---- Frames of their own ----
struct Def_SKF_Transmit : Standard {
  static constexpr const char* kName = "SKF_Transmit";
  static constexpr Frame kFrame = Frame::Untraced;
};
struct Def_SKF_InitDevice : Standard {
  static constexpr const char* kName = "SKF_InitDevice";
  static constexpr Frame kFrame = Frame::Own;
};

// ---- Form A: argument text ----
#define KX_DEV_ONLY(Name)                                       \
  KX_DEF(Name, A)                                               \
  template <class... R>                                         \
  static void Args(FrameText& t, DEVHANDLE hDev, const R&...) { \
    t.Format("hDev = %p", hDev);                                \
  }                                                             \
  KX_END
#define KX_APP_ONLY(Name)                                                  \
  KX_DEF(Name, A)                                                          \
  template <class... R>                                                    \
  static void Args(FrameText& t, HAPPLICATION hApplication, const R&...) { \
    t.Format("hApplication = %p", hApplication);                           \
  }                                                                        \
  KX_END

KX_DEV_ONLY(ChangeDevAuthKey)
KX_DEV_ONLY(CreateApplication)
KX_DEV_ONLY(DevAuth)
KX_DEV_ONLY(DevAuthEx)
KX_DEV_ONLY(DisConnectDev)
KX_DEV_ONLY(UnlockDev)
KX_APP_ONLY(ChangePIN)
KX_APP_ONLY(ClearSecureState)
KX_APP_ONLY(GetPINInfo)
KX_APP_ONLY(UnblockPIN)
KX_APP_ONLY(VerifyPIN)

KX_DEF(ConnectDev, A)
static void Args(FrameText& t, LPSTR szName, DEVHANDLE* phDev) { t.Format("szName = %p, phDev = %p", szName, phDev); }
static void Enter(Context&, LPSTR szName, DEVHANDLE*) {
  if (szName != nullptr) TraceText(kFrameLevel, "szName", szName);
}
KX_END

KX_DEF(EnumDev, A)
static void Args(FrameText& t, BOOL bPresent, LPSTR szNameList, ULONG* pulSize) {
  t.Format("bPresent = %d, szNameList = %p, pulSize = %p", bPresent, szNameList, pulSize);
}
KX_END

// The event's token and kind close the call, once the name has been handed out.
KX_DEF(WaitForDevEvent, A)
struct Context {
  ULONG capacity = 0;
};
static void Args(FrameText& t, LPSTR szDevName, ULONG* pulDevNameLen, ULONG* pulEvent) {
  t.Format("szDevName = %p, pulDevNameLen = %p, pulEvent = %p", szDevName, pulDevNameLen, pulEvent);
}
static void Enter(Context& c, LPSTR, ULONG* pulDevNameLen, ULONG*) { c.capacity = CapacityOf(pulDevNameLen); }
static void Leave(Context& c, uint32_t raw, LPSTR szDevName, ULONG*, ULONG* pulEvent) {
  if (raw != 0 || szDevName == nullptr || pulEvent == nullptr || c.capacity == 0 ||
      std::memchr(szDevName, 0, c.capacity) == nullptr)
    return;
  TraceText(kFrameLevel, "szDevName", szDevName);
  TraceValue(kFrameLevel, "ulEvent", *pulEvent);
}
KX_END

KX_DEF(ExportCACertificate, A)
struct Context {
  ULONG capacity = 0;
};
static void Args(FrameText& t, HCONTAINER hContainer, BYTE* pbCert, ULONG* pulCertLen) {
  t.Format("HCONTAINER = %p, pbCert = %p, pulCertLen = %p", hContainer, pbCert, pulCertLen);
}
static void Enter(Context& c, HCONTAINER, BYTE*, ULONG* pulCertLen) { c.capacity = CapacityOf(pulCertLen); }
static void Leave(Context& c, uint32_t raw, HCONTAINER, BYTE* pbCert, ULONG* pulCertLen) {
  // A certificate larger than the caller's buffer is reported by length only: show the bytes
  // only when they were copied.
  if (raw == 0 && pbCert != nullptr && pulCertLen != nullptr && *pulCertLen <= c.capacity)
    TraceHex(kFrameLevel, "SKF_ExportCACertificate Leave", pbCert, *pulCertLen);
}
KX_END

KX_DEF(GetDevInfo, A)
static void Args(FrameText& t, DEVHANDLE hDev, DEVINFO* pDevInfo) {
  t.Format("hDev = %p, pDevInfo = %p", hDev, pDevInfo);
}
KX_END

KX_DEF(GetDevState, A)
static void Args(FrameText& t, LPSTR szDevName, ULONG* pulDevState) {
  t.Format("szDevName = %p, pulDevState = %p", szDevName, pulDevState);
}
KX_END

KX_DEF(LockDev, A)
static void Args(FrameText& t, DEVHANDLE hDev, ULONG ulTimeOut) {
  t.Format("hDev = %p, ulTimeOut = %08X", hDev, ulTimeOut);
}
KX_END

KX_DEF(SetLabel, A)
static void Args(FrameText& t, DEVHANDLE hDev, LPSTR szLabel) { t.Format("hDev = %p, szLabel = %p", hDev, szLabel); }
KX_END

// ---- Form B: empty entry text ----
KX_SIMPLE(CloseHandle, B)
KX_SIMPLE(Decrypt, B)
KX_SIMPLE(DecryptFinal, B)
KX_SIMPLE(DecryptInit, B)
KX_SIMPLE(DecryptUpdate, B)
KX_SIMPLE(Digest, B)
KX_SIMPLE(DigestFinal, B)
KX_SIMPLE(DigestInit, B)
KX_SIMPLE(DigestUpdate, B)
KX_SIMPLE(ECCDecrypt, B)
KX_SIMPLE(Encrypt, B)
KX_SIMPLE(EncryptFinal, B)
KX_SIMPLE(EncryptInit, B)
KX_SIMPLE(EncryptUpdate, B)
KX_SIMPLE(ImportSessionKey, B)
KX_SIMPLE(Mac, B)
KX_SIMPLE(MacFinal, B)
KX_SIMPLE(MacInit, B)
KX_SIMPLE(MacUpdate, B)
KX_SIMPLE(VerifyPINEx, B)

KX_DEF(SetSymmKey, B)
static constexpr bool kLeaveText = false;
KX_END

KX_DEF(ImportCACertificate, B)
static void Enter(Context&, HCONTAINER, BYTE* pbCert, ULONG ulCertLen) {
  if (pbCert != nullptr) TraceCallerBytes("pbCert", pbCert, ulCertLen, kCertificateBound);
}
KX_END

// The two one-shot signing calls: the serial number and the data are shown, the PIN never.
#define KX_SIGN_EX(Name)                                                                                         \
  KX_DEF(Name, B)                                                                                                \
  struct Context {                                                                                               \
    ULONG capacity = 0;                                                                                          \
  };                                                                                                             \
  static void Enter(Context& c, LPSTR szDevSN, LPSTR, BYTE* pbData, ULONG ulDataLen, LPSTR, ULONG* pulSignLen) { \
    c.capacity = CapacityOf(pulSignLen);                                                                         \
    if (szDevSN != nullptr) TraceText(kFrameLevel, "szDevSN", szDevSN);                                          \
    if (pbData != nullptr) TraceCallerBytes("pbData", pbData, ulDataLen, kSignDataBound);                        \
  }                                                                                                              \
  static void Leave(Context& c, uint32_t raw, LPSTR, LPSTR, BYTE*, ULONG, LPSTR out, ULONG*) {                   \
    if (raw == 0 && out != nullptr && c.capacity > 0 && std::memchr(out, 0, c.capacity))                         \
      TraceText(kFrameLevel, "pbSignatureBase64", out);                                                          \
  }                                                                                                              \
  KX_END
KX_SIGN_EX(RSASignDataEx)
KX_SIGN_EX(SM2SignDataEx)

// ---- Form C: tag alone, text "Enter" ----
KX_SIMPLE(CancelWaitForDevEvent, C)
KX_SIMPLE(CloseApplication, C)
KX_SIMPLE(CloseContainer, C)
KX_SIMPLE(CreateContainer, C)
KX_SIMPLE(CreateFile, C)
KX_SIMPLE(DeleteApplication, C)
KX_SIMPLE(DeleteContainer, C)
KX_SIMPLE(DeleteFile, C)
KX_SIMPLE(ECCExportSessionKey, C)
KX_SIMPLE(ECCVerify, C)
KX_SIMPLE(EnumApplication, C)
KX_SIMPLE(EnumContainer, C)
KX_SIMPLE(EnumFiles, C)
KX_SIMPLE(ExportPublicKey, C)
KX_SIMPLE(ExtECCDecrypt, C)
KX_SIMPLE(ExtECCEncrypt, C)
KX_SIMPLE(ExtECCSign, C)
KX_SIMPLE(ExtECCVerify, C)
KX_SIMPLE(ExtRSAPriKeyOperation, C)
KX_SIMPLE(ExtRSAPubKeyOperation, C)
KX_SIMPLE(GenExtRSAKey, C)
KX_SIMPLE(GenECCKeyPair, C)
KX_SIMPLE(GenRSAKeyPair, C)
KX_SIMPLE(GenRandom, C)
KX_SIMPLE(GenerateAgreementDataAndKeyWithECC, C)
KX_SIMPLE(GenerateAgreementDataWithECC, C)
KX_SIMPLE(GenerateKeyWithECC, C)
KX_SIMPLE(GetFileInfo, C)
// The block and the result are never traced: the result may be a decrypted message.
KX_SIMPLE(KX_RSAPrivateRaw, C)
KX_SIMPLE(ImportCertificate, C)
KX_SIMPLE(ImportECCKeyPair, C)
KX_SIMPLE(ImportRSAKeyPair, C)
KX_SIMPLE(RSAExportSessionKey, C)
KX_SIMPLE(RSASignData, C)
KX_SIMPLE(RSAVerify, C)
KX_SIMPLE(ReadFile, C)
KX_SIMPLE(WriteFile, C)

KX_DEF(OpenApplication, C)
static void Enter(Context&, DEVHANDLE, LPSTR szAppName, HAPPLICATION*) {
  if (szAppName != nullptr) TraceText(kFrameLevel, "szAppName", szAppName);
}
KX_END

KX_DEF(OpenContainer, C)
static void Enter(Context&, HAPPLICATION, LPSTR szContainerName, HCONTAINER*) {
  if (szContainerName != nullptr) TraceText(kFrameLevel, "szContainerName", szContainerName);
}
KX_END

KX_DEF(ECCSignData, C)
static void Enter(Context&, HCONTAINER, BYTE* pbData, ULONG ulDataLen, PECCSIGNATUREBLOB) {
  if (pbData != nullptr) TraceCallerBytes("SignData", pbData, ulDataLen, kSm2DigestBound);
}
static void Leave(Context&, uint32_t raw, HCONTAINER, BYTE*, ULONG, PECCSIGNATUREBLOB pSignature) {
  // Only a signature that was made: a failed call wrote nothing the caller's record holds.
  if (raw == 0 && pSignature != nullptr) TraceHex(kFrameLevel, "pSignature", pSignature, sizeof(ECCSIGNATUREBLOB));
}
KX_END

KX_DEF(ExportCertificate, C)
static constexpr bool kBlankLine = false;
struct Context {
  ULONG capacity = 0;
};
static void Enter(Context& c, HCONTAINER, BOOL, BYTE*, ULONG* pulCertLen) { c.capacity = CapacityOf(pulCertLen); }
static void Leave(Context& c, uint32_t raw, HCONTAINER, BOOL, BYTE* pbCert, ULONG* pulCertLen) {
  if (raw == 0 && pbCert != nullptr && pulCertLen != nullptr && *pulCertLen <= c.capacity)
    TraceHex(kFrameLevel, "pbCert = ", pbCert, *pulCertLen);
}
KX_END

KX_DEF(GetContainerType, C)
static void Leave(Context&, uint32_t, HCONTAINER, ULONG* pulContainerType) {
  if (pulContainerType != nullptr) TraceValue(kFrameLevel, "ContainerType", *pulContainerType);
}
KX_END

#undef KX_SIGN_EX
#undef KX_APP_ONLY
#undef KX_DEV_ONLY
#undef KX_SIMPLE
#undef KX_END
#undef KX_DEF

}  // namespace korvex::api
