// The module's exported functions. Each only forwards to the module object inside one guard
// that turns anything thrown into a PKCS#11 code; nothing else happens here.
#include <new>

#include "module.h"

using korvex::p11::CModule;

namespace {

// Adapts the C interface of PKCS#11 to the single C++ module object. An application obtains the
// table of function pointers from C_GetFunctionList and calls through it, or calls the exported
// names directly; a supported call passes its arguments to the CModule method of the same name
// through Guard, which returns the method's own code unless something is thrown. Operations that
// are not offered answer with a fixed code and do not reach the module. No session or operation
// state is kept here, so the order of calls is a matter for the module alone.
template <typename F>
CK_RV Guard(F&& f) {
  // An exception must not cross into a C caller, which has no way to handle it. The bad_alloc
  // handler has to stand before the catch-all, or running out of memory would be reported as
  // CKR_GENERAL_ERROR.
  try {
    return f();
  } catch (const std::bad_alloc&) {
    return CKR_HOST_MEMORY;
  } catch (...) {
    return CKR_GENERAL_ERROR;
  }
}

// Called inside the lambdas rather than before them, so that an exception from CModule::Get is
// also caught by Guard.
CModule& M() { return CModule::Get(); }

}  // namespace

// Defines a whole function that ignores its arguments. The parameter list is passed in its own
// parentheses, which keeps its commas from splitting the macro argument. The body cannot throw and
// so needs no Guard, and a use takes no semicolon because the expansion ends with the function's
// closing brace.
#define KX_UNSUPPORTED(name, args) \
  CK_RV name args { return CKR_FUNCTION_NOT_SUPPORTED; }

extern "C" {

CK_RV C_Initialize(CK_VOID_PTR a) {
  // The argument is passed on as it came, null included, because PKCS#11 allows a caller to give
  // no initialisation arguments.
  return Guard([&] { return M().Initialize(a); });
}
CK_RV C_Finalize(CK_VOID_PTR r) {
  return Guard([&] { return M().Finalize(r); });
}
CK_RV C_GetInfo(CK_INFO_PTR p) {
  return Guard([&] { return M().GetInfo(p); });
}
CK_RV C_GetSlotList(CK_BBOOL t, CK_SLOT_ID_PTR l, CK_ULONG_PTR n) {
  // Output pointers are not checked here. A null list is a legitimate request for the count alone,
  // so rejecting it at this level would break callers that ask for the size first and fetch the
  // list second.
  return Guard([&] { return M().GetSlotList(t, l, n); });
}
CK_RV C_GetSlotInfo(CK_SLOT_ID s, CK_SLOT_INFO_PTR p) {
  return Guard([&] { return M().GetSlotInfo(s, p); });
}
CK_RV C_GetTokenInfo(CK_SLOT_ID s, CK_TOKEN_INFO_PTR p) {
  return Guard([&] { return M().GetTokenInfo(s, p); });
}
CK_RV C_WaitForSlotEvent(CK_FLAGS f, CK_SLOT_ID_PTR s, CK_VOID_PTR r) {
  // The last parameter is reserved and has to be null. It is tested here because the module's
  // method does not take it, so a non-null value gives CKR_ARGUMENTS_BAD whatever state the module
  // is in.
  if (r != nullptr) return CKR_ARGUMENTS_BAD;
  return Guard([&] { return M().WaitForSlotEvent(f, s); });
}
CK_RV C_GetMechanismList(CK_SLOT_ID s, CK_MECHANISM_TYPE_PTR l, CK_ULONG_PTR n) {
  return Guard([&] { return M().GetMechanismList(s, l, n); });
}
CK_RV C_GetMechanismInfo(CK_SLOT_ID s, CK_MECHANISM_TYPE t, CK_MECHANISM_INFO_PTR p) {
  return Guard([&] { return M().GetMechanismInfo(s, t, p); });
}
KX_UNSUPPORTED(C_InitToken, (CK_SLOT_ID, CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR))
CK_RV C_InitPIN(CK_SESSION_HANDLE h, CK_UTF8CHAR_PTR p, CK_ULONG n) {
  return Guard([&] { return M().InitPIN(h, p, n); });
}
CK_RV C_SetPIN(CK_SESSION_HANDLE h, CK_UTF8CHAR_PTR o, CK_ULONG on, CK_UTF8CHAR_PTR n, CK_ULONG nn) {
  // The old PIN and its length come before the new pair. Both pairs have the same types, so the
  // compiler would not notice if they were swapped.
  return Guard([&] { return M().SetPIN(h, o, on, n, nn); });
}
// The application pointer and the notification callback are left unnamed and dropped: the module
// never learns of them, so a callback given here is accepted without an error but cannot be
// called.
CK_RV C_OpenSession(CK_SLOT_ID s, CK_FLAGS f, CK_VOID_PTR, CK_NOTIFY, CK_SESSION_HANDLE_PTR ph) {
  return Guard([&] { return M().OpenSession(s, f, ph); });
}
CK_RV C_CloseSession(CK_SESSION_HANDLE h) {
  return Guard([&] { return M().CloseSession(h); });
}
CK_RV C_CloseAllSessions(CK_SLOT_ID s) {
  return Guard([&] { return M().CloseAllSessions(s); });
}
CK_RV C_GetSessionInfo(CK_SESSION_HANDLE h, CK_SESSION_INFO_PTR p) {
  return Guard([&] { return M().GetSessionInfo(h, p); });
}
KX_UNSUPPORTED(C_GetOperationState, (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR))
KX_UNSUPPORTED(C_SetOperationState, (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE))
CK_RV C_Login(CK_SESSION_HANDLE h, CK_USER_TYPE u, CK_UTF8CHAR_PTR p, CK_ULONG n) {
  return Guard([&] { return M().Login(h, u, p, n); });
}
CK_RV C_Logout(CK_SESSION_HANDLE h) {
  return Guard([&] { return M().Logout(h); });
}
CK_RV C_CreateObject(CK_SESSION_HANDLE h, CK_ATTRIBUTE_PTR t, CK_ULONG n, CK_OBJECT_HANDLE_PTR o) {
  return Guard([&] { return M().CreateObject(h, t, n, o); });
}
// Copying an object is refused, although creating, changing and destroying one are forwarded.
KX_UNSUPPORTED(C_CopyObject, (CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR))
CK_RV C_DestroyObject(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o) {
  return Guard([&] { return M().DestroyObject(h, o); });
}
CK_RV C_GetObjectSize(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o, CK_ULONG_PTR n) {
  return Guard([&] { return M().GetObjectSize(h, o, n); });
}
CK_RV C_GetAttributeValue(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_PTR t, CK_ULONG n) {
  // The template is both input and output: the caller names the attributes, and the values and
  // lengths come back in the same array. It therefore has to be passed as the caller's own pointer
  // and not as a copy.
  return Guard([&] { return M().GetAttributeValue(h, o, t, n); });
}
CK_RV C_SetAttributeValue(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_PTR t, CK_ULONG n) {
  return Guard([&] { return M().SetAttributeValue(h, o, t, n); });
}
CK_RV C_FindObjectsInit(CK_SESSION_HANDLE h, CK_ATTRIBUTE_PTR t, CK_ULONG n) {
  return Guard([&] { return M().FindObjectsInit(h, t, n); });
}
CK_RV C_FindObjects(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE_PTR o, CK_ULONG m, CK_ULONG_PTR n) {
  // The third argument is the room in the caller's handle array and the fourth receives how many
  // handles were stored, so the two must keep their order.
  return Guard([&] { return M().FindObjects(h, o, m, n); });
}
CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE h) {
  return Guard([&] { return M().FindObjectsFinal(h); });
}
CK_RV C_EncryptInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE k) {
  return Guard([&] { return M().EncryptInit(h, m, k); });
}
CK_RV C_Encrypt(CK_SESSION_HANDLE h, CK_BYTE_PTR d, CK_ULONG n, CK_BYTE_PTR o, CK_ULONG_PTR on) {
  // The output length is a pointer because it carries the buffer's size in and the result's size
  // out. A null output buffer asks for the size only, and so it is passed on and not refused here.
  return Guard([&] { return M().Encrypt(h, d, n, o, on); });
}
CK_RV C_EncryptUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR d, CK_ULONG n, CK_BYTE_PTR o, CK_ULONG_PTR on) {
  return Guard([&] { return M().EncryptUpdate(h, d, n, o, on); });
}
CK_RV C_EncryptFinal(CK_SESSION_HANDLE h, CK_BYTE_PTR o, CK_ULONG_PTR on) {
  return Guard([&] { return M().EncryptFinal(h, o, on); });
}
CK_RV C_DecryptInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE k) {
  return Guard([&] { return M().DecryptInit(h, m, k); });
}
CK_RV C_Decrypt(CK_SESSION_HANDLE h, CK_BYTE_PTR d, CK_ULONG n, CK_BYTE_PTR o, CK_ULONG_PTR on) {
  return Guard([&] { return M().Decrypt(h, d, n, o, on); });
}
CK_RV C_DecryptUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR d, CK_ULONG n, CK_BYTE_PTR o, CK_ULONG_PTR on) {
  return Guard([&] { return M().DecryptUpdate(h, d, n, o, on); });
}
CK_RV C_DecryptFinal(CK_SESSION_HANDLE h, CK_BYTE_PTR o, CK_ULONG_PTR on) {
  return Guard([&] { return M().DecryptFinal(h, o, on); });
}
CK_RV C_DigestInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m) {
  return Guard([&] { return M().DigestInit(h, m); });
}
CK_RV C_Digest(CK_SESSION_HANDLE h, CK_BYTE_PTR d, CK_ULONG n, CK_BYTE_PTR o, CK_ULONG_PTR on) {
  return Guard([&] { return M().Digest(h, d, n, o, on); });
}
CK_RV C_DigestUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR d, CK_ULONG n) {
  return Guard([&] { return M().DigestUpdate(h, d, n); });
}
// Hashing the value of a key object is not offered; digests take only data that the caller passes
// in.
KX_UNSUPPORTED(C_DigestKey, (CK_SESSION_HANDLE, CK_OBJECT_HANDLE))
CK_RV C_DigestFinal(CK_SESSION_HANDLE h, CK_BYTE_PTR o, CK_ULONG_PTR on) {
  return Guard([&] { return M().DigestFinal(h, o, on); });
}
CK_RV C_SignInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE k) {
  return Guard([&] { return M().SignInit(h, m, k); });
}
CK_RV C_Sign(CK_SESSION_HANDLE h, CK_BYTE_PTR d, CK_ULONG n, CK_BYTE_PTR o, CK_ULONG_PTR on) {
  return Guard([&] { return M().Sign(h, d, n, o, on); });
}
CK_RV C_SignUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR d, CK_ULONG n) {
  return Guard([&] { return M().SignUpdate(h, d, n); });
}
CK_RV C_SignFinal(CK_SESSION_HANDLE h, CK_BYTE_PTR o, CK_ULONG_PTR on) {
  return Guard([&] { return M().SignFinal(h, o, on); });
}
KX_UNSUPPORTED(C_SignRecoverInit, (CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE))
KX_UNSUPPORTED(C_SignRecover, (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR))
CK_RV C_VerifyInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE k) {
  return Guard([&] { return M().VerifyInit(h, m, k); });
}
CK_RV C_Verify(CK_SESSION_HANDLE h, CK_BYTE_PTR d, CK_ULONG n, CK_BYTE_PTR sig, CK_ULONG sn) {
  // Unlike in C_Sign, the signature is input here, so its length is passed by value and nothing is
  // written back.
  return Guard([&] { return M().Verify(h, d, n, sig, sn); });
}
CK_RV C_VerifyUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR d, CK_ULONG n) {
  return Guard([&] { return M().VerifyUpdate(h, d, n); });
}
CK_RV C_VerifyFinal(CK_SESSION_HANDLE h, CK_BYTE_PTR sig, CK_ULONG sn) {
  return Guard([&] { return M().VerifyFinal(h, sig, sn); });
}
// Verification with recovery, the combined two-operation updates and secret key generation are
// refused, yet they still need real functions because the table below has a slot for each of them.
KX_UNSUPPORTED(C_VerifyRecoverInit, (CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE))
KX_UNSUPPORTED(C_VerifyRecover, (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR))
KX_UNSUPPORTED(C_DigestEncryptUpdate, (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR))
KX_UNSUPPORTED(C_DecryptDigestUpdate, (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR))
KX_UNSUPPORTED(C_SignEncryptUpdate, (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR))
KX_UNSUPPORTED(C_DecryptVerifyUpdate, (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR))
KX_UNSUPPORTED(C_GenerateKey, (CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR))
CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_ATTRIBUTE_PTR pub, CK_ULONG npub,
                        CK_ATTRIBUTE_PTR priv, CK_ULONG npriv, CK_OBJECT_HANDLE_PTR hpub, CK_OBJECT_HANDLE_PTR hpriv) {
  // The public template and its count come before the private ones, and the two result handles
  // follow the same order. The types match on both sides, so a swap would compile and hand the
  // caller the wrong key under each handle.
  return Guard([&] { return M().GenerateKeyPair(h, m, pub, npub, priv, npriv, hpub, hpriv); });
}
// Wrapping, unwrapping and deriving keys are refused for every mechanism, before any handle is
// looked at.
KX_UNSUPPORTED(C_WrapKey,
               (CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR))
KX_UNSUPPORTED(C_UnwrapKey, (CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_BYTE_PTR, CK_ULONG,
                             CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR))
KX_UNSUPPORTED(C_DeriveKey, (CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG,
                             CK_OBJECT_HANDLE_PTR))
CK_RV C_SeedRandom(CK_SESSION_HANDLE h, CK_BYTE_PTR p, CK_ULONG n) {
  return Guard([&] { return M().SeedRandom(h, p, n); });
}
CK_RV C_GenerateRandom(CK_SESSION_HANDLE h, CK_BYTE_PTR p, CK_ULONG n) {
  return Guard([&] { return M().GenerateRandom(h, p, n); });
}
// This function and the next are left over from parallel sessions, which PKCS#11 no longer has.
// The standard keeps them in the table with this fixed answer, so they do not ask the module even
// whether the session exists.
CK_RV C_GetFunctionStatus(CK_SESSION_HANDLE) { return CKR_FUNCTION_NOT_PARALLEL; }
CK_RV C_CancelFunction(CK_SESSION_HANDLE) { return CKR_FUNCTION_NOT_PARALLEL; }

}  // extern "C"

namespace {

// The initialiser is positional, so the order must be that of CK_FUNCTION_LIST in the PKCS#11
// header and not that of the definitions above. C_WaitForSlotEvent, for example, is defined early
// but stands last. Exchanging two entries of equal type, such as C_Encrypt and C_Decrypt, would
// compile and send callers to the wrong operation. The table is not const because the interface
// hands it out through a non-const pointer.
CK_FUNCTION_LIST kFunctionList = {
    {CRYPTOKI_VERSION_MAJOR, CRYPTOKI_VERSION_MINOR},
    C_Initialize,
    C_Finalize,
    C_GetInfo,
    C_GetFunctionList,
    C_GetSlotList,
    C_GetSlotInfo,
    C_GetTokenInfo,
    C_GetMechanismList,
    C_GetMechanismInfo,
    C_InitToken,
    C_InitPIN,
    C_SetPIN,
    C_OpenSession,
    C_CloseSession,
    C_CloseAllSessions,
    C_GetSessionInfo,
    C_GetOperationState,
    C_SetOperationState,
    C_Login,
    C_Logout,
    C_CreateObject,
    C_CopyObject,
    C_DestroyObject,
    C_GetObjectSize,
    C_GetAttributeValue,
    C_SetAttributeValue,
    C_FindObjectsInit,
    C_FindObjects,
    C_FindObjectsFinal,
    C_EncryptInit,
    C_Encrypt,
    C_EncryptUpdate,
    C_EncryptFinal,
    C_DecryptInit,
    C_Decrypt,
    C_DecryptUpdate,
    C_DecryptFinal,
    C_DigestInit,
    C_Digest,
    C_DigestUpdate,
    C_DigestKey,
    C_DigestFinal,
    C_SignInit,
    C_Sign,
    C_SignUpdate,
    C_SignFinal,
    C_SignRecoverInit,
    C_SignRecover,
    C_VerifyInit,
    C_Verify,
    C_VerifyUpdate,
    C_VerifyFinal,
    C_VerifyRecoverInit,
    C_VerifyRecover,
    C_DigestEncryptUpdate,
    C_DecryptDigestUpdate,
    C_SignEncryptUpdate,
    C_DecryptVerifyUpdate,
    C_GenerateKey,
    C_GenerateKeyPair,
    C_WrapKey,
    C_UnwrapKey,
    C_DeriveKey,
    C_SeedRandom,
    C_GenerateRandom,
    C_GetFunctionStatus,
    C_CancelFunction,
    C_WaitForSlotEvent,
};

}  // namespace

// Stands after the table because it needs its address, while the table can name this function
// through its declaration in the header. It does not touch the module object, so it works before
// C_Initialize, as it must: an application that loads the module at run time usually finds
// C_Initialize through this table.
extern "C" CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppList) {
  if (ppList == nullptr) return CKR_ARGUMENTS_BAD;
  *ppList = &kFunctionList;
  // The caller receives a pointer to static storage, which it must not free and which stays valid
  // while the library is loaded.
  return CKR_OK;
}
