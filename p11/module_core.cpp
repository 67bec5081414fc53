// The module's frame: initialisation and its arguments, a forked child's fresh start, slots
// that follow the keys as they come and go, tokens, sessions, logins and PINs.
#include <cstring>
#include <filesystem>
#include <system_error>

#include "session_guard.h"

namespace korvex::p11 {

namespace {

// Names the running process without an OS call: on Linux, /proc/self names the process id;
// elsewhere it is empty (there is no fork there to recognise).
std::string ProcessTag() {
  // Read afresh at each call, as a stored value would survive fork() and name the parent in the
  // child. A link that cannot be read gives the empty tag, not an exception.
  std::error_code ec;
  const auto p = std::filesystem::read_symlink("/proc/self", ec);
  return ec ? std::string() : p.string();
}

constexpr CK_ULONG kMinPin = 6, kMaxPin = 16;

// A PIN as the SKF calls take it: a zero-terminated text of 6 to 16 bytes without a zero.
bool PinText(CK_UTF8CHAR_PTR pin, CK_ULONG len, SecretText& out) {
  // The length is checked first, so memchr runs over at most 16 bytes. A zero inside would end the
  // text early for the library, which would then see a shorter PIN than the caller typed.
  if (pin == nullptr || len < kMinPin || len > kMaxPin) return false;
  if (std::memchr(pin, 0, len) != nullptr) return false;
  out.Set(reinterpret_cast<const char*>(pin), len);
  return true;
}

// Splits the library's name lists, where each name ends in a zero and an empty name ends the list:
// "A", 0, "BC", 0, 0 gives "A" and "BC". The search is bounded by the buffer, so a list without
// its final zeros still ends.
std::vector<std::string> MultiString(const std::vector<char>& buf) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < buf.size() && buf[i] != 0) {
    const size_t n = strnlen(buf.data() + i, buf.size() - i);
    out.emplace_back(buf.data() + i, n);
    i += n + 1;
  }
  return out;
}

// Reads a fixed-size text field that may fill its whole width without a closing zero, and drops
// the blanks it is padded with.
std::string FieldText(const char* field, size_t size) {
  std::string s(field, strnlen(field, size));
  while (!s.empty() && (s.back() == ' ' || s.back() == 0)) s.pop_back();
  return s;
}

}  // namespace

void Wipe(void* p, size_t n) {
  // Written through a volatile pointer, because the compiler may drop an ordinary memset on memory
  // that is about to be freed.
  volatile unsigned char* v = static_cast<volatile unsigned char*>(p);
  while (n-- > 0) *v++ = 0;
}

// Cryptoki's text fields are blank-padded and carry no closing zero. A 5-byte label in a 32-byte
// field gets 27 blanks, and a longer text is cut at the field's end without notice.
void PadField(CK_UTF8CHAR* field, size_t size, const std::string& text) {
  std::memset(field, ' ', size);
  std::memcpy(field, text.data(), text.size() < size ? text.size() : size);
}

CK_RV MapResult(ULONG sar) {
  // Gives the general meaning of a library result. Where a code means something else in context,
  // the caller looks at it first, as Sm2Decrypt does with SAR_INDATAERR. Codes not named here,
  // such as SAR_FAIL, become CKR_DEVICE_ERROR.
  switch (sar) {
    case SAR_OK:
      return CKR_OK;
    case SAR_DEVICE_REMOVED:
      return CKR_DEVICE_REMOVED;
    case SAR_PIN_INCORRECT:
      return CKR_PIN_INCORRECT;
    case SAR_PIN_LOCKED:
      return CKR_PIN_LOCKED;
    case SAR_PIN_INVALID:
      return CKR_PIN_INVALID;
    case SAR_PIN_LEN_RANGE:
      return CKR_PIN_LEN_RANGE;
    case SAR_USER_NOT_LOGGED_IN:
      return CKR_USER_NOT_LOGGED_IN;
    case SAR_USER_ALREADY_LOGGED_IN:
      return CKR_USER_ALREADY_LOGGED_IN;
    case SAR_BUFFER_TOO_SMALL:
      return CKR_BUFFER_TOO_SMALL;
    case SAR_NO_ROOM:
    case SAR_REACH_MAX_CONTAINER_COUNT:
      return CKR_DEVICE_MEMORY;
    case SAR_MEMORYERR:
      return CKR_HOST_MEMORY;
    case SAR_INDATALENERR:
      return CKR_DATA_LEN_RANGE;
    case SAR_INDATAERR:
      return CKR_DATA_INVALID;
    case SAR_DECRYPTPADERR:
      return CKR_ENCRYPTED_DATA_INVALID;
    case SAR_NOTSUPPORTYETERR:
      return CKR_FUNCTION_NOT_SUPPORTED;
    case SAR_FILE_ALREADY_EXIST:
      return CKR_ATTRIBUTE_VALUE_INVALID;
    default:
      return CKR_DEVICE_ERROR;
  }
}

// Translates a failed library call, but first finds out whether the key is still there, since
// unplugging can surface as almost any error. A key found missing is marked removed, so later
// failures skip the question and Rescan drops the key.
CK_RV KeyFailure(CKeyLink& key, ULONG sar) {
  if (sar == SAR_DEVICE_REMOVED || key.removed) return CKR_DEVICE_REMOVED;
  ULONG state = DEV_PRESENT_STATE;
  std::string serial = key.serial;
  // The state counts only when the query itself succeeds. Otherwise the original error is
  // reported.
  if (SKF_GetDevState(serial.data(), &state) == SAR_OK && state != DEV_PRESENT_STATE) {
    key.removed = true;
    return CKR_DEVICE_REMOVED;
  }
  return MapResult(sar);
}

CModule& CModule::Get() {
  // The language makes the first call's construction happen once, even when several threads arrive
  // together.
  static CModule* module = new CModule();  // never destroyed: a host may call in at exit
  return *module;
}

// ---- Start and stop ----

CK_RV CModule::Initialize(CK_VOID_PTR pInitArgs) {
  bool cantCreateThreads = false;
  if (pInitArgs != nullptr) {
    const auto* a = static_cast<const CK_C_INITIALIZE_ARGS*>(pInitArgs);
    if (a->pReserved != nullptr) return CKR_ARGUMENTS_BAD;
    const int given = (a->CreateMutex != nullptr) + (a->DestroyMutex != nullptr) + (a->LockMutex != nullptr) +
                      (a->UnlockMutex != nullptr);
    // The four mutex callbacks come all together or not at all; one to three of them are an
    // argument error.
    if (given != 0 && given != 4) return CKR_ARGUMENTS_BAD;
    // The module locks with the system's primitives; it cannot run on the caller's alone.
    if (given == 4 && (a->flags & CKF_OS_LOCKING_OK) == 0) return CKR_CANT_LOCK;
    cantCreateThreads = (a->flags & CKF_LIBRARY_CANT_CREATE_OS_THREADS) != 0;
  }
  CHold g(mu_);
  // Tells a second call in the same process from the first call in a forked child, which inherits
  // initialized_ as true along with the parent's tag. If the parent was 4711, the child reads its
  // own number here and the two differ.
  const std::string me = ProcessTag();
  if (initialized_) {
    if (owner_ == me) return CKR_CRYPTOKI_ALREADY_INITIALIZED;
    // A child of fork(): the parent's sessions, logins and handles are not the child's. They
    // are left behind untouched (ending them would act on the parent's behalf).
    new auto(std::move(sessions_));
    new auto(std::move(slots_));
    new auto(std::move(keys_));
    sessions_.clear();
    slots_.clear();
    keys_.clear();
    events_.clear();
    waiting_ = 0;  // the parent's waiting threads are not here
  }
  initialized_ = true;
  owner_ = me;
  cantCreateThreads_ = cantCreateThreads;
  return CKR_OK;
}

CK_RV CModule::Finalize(CK_VOID_PTR pReserved) {
  if (pReserved != nullptr) return CKR_ARGUMENTS_BAD;
  {
    CHold g(mu_);
    if (!initialized_) return CKR_CRYPTOKI_NOT_INITIALIZED;
    // Cleared under the lock before the teardown, so a thread that gets the lock afterwards sees a
    // stopped module and does not use what is gone.
    initialized_ = false;
    TearDown();
  }
  // A thread in C_WaitForSlotEvent returns CKR_CRYPTOKI_NOT_INITIALIZED: wake it, also when it
  // was only about to wait. The bound keeps a stuck waiter from holding the caller here.
  const uint64_t until = 500;
  // Runs without mu_, because a waiter needs that lock to count itself out of waiting_. 500 rounds
  // of 10 ms bound the wait at about five seconds.
  for (uint64_t i = 0; waiting_ > 0 && i < until; ++i) {
    SKF_CancelWaitForDevEvent();
    platform::SleepMs(10);
  }
  return CKR_OK;
}

void CModule::TearDown() {
  // Goes from the inside out: sessions, then applications, then devices. EndSession still needs
  // the slot's application handle to log out, and the applications need their device. Runs under
  // mu_ and takes each key's io inside it, which is the lock order of the whole module.
  for (auto& [h, s] : sessions_) {
    CHold io(s->slot->key->io);
    EndSession(*s);
  }
  sessions_.clear();
  for (auto& [id, slot] : slots_) {
    CHold io(slot->key->io);
    // The handle of a removed key is no longer given to the library, just forgotten.
    if (slot->app != nullptr && !slot->key->removed) SKF_CloseApplication(slot->app);
    slot->app = nullptr;
  }
  slots_.clear();
  for (auto& [serial, key] : keys_) DropKey(key);
  keys_.clear();
  events_.clear();
}

CK_RV CModule::GetInfo(CK_INFO_PTR pInfo) {
  if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
  {
    // The lock covers the state check alone, since the rest is constant.
    CHold g(mu_);
    if (!initialized_) return CKR_CRYPTOKI_NOT_INITIALIZED;
  }
  std::memset(pInfo, 0, sizeof *pInfo);
  pInfo->cryptokiVersion.major = CRYPTOKI_VERSION_MAJOR;
  pInfo->cryptokiVersion.minor = CRYPTOKI_VERSION_MINOR;
  PadField(pInfo->manufacturerID, sizeof pInfo->manufacturerID, "Korvex");
  PadField(pInfo->libraryDescription, sizeof pInfo->libraryDescription, "Korvex keys over libKorvexSKF");
  pInfo->libraryVersion.major = 2;
  pInfo->libraryVersion.minor = 0;
  return CKR_OK;
}

// ---- Keys and slots ----

void CModule::DropKey(const std::shared_ptr<CKeyLink>& key) {
  // Marked first, so that whoever still holds the key through an open session finds it removed.
  // Sessions keep their slot, and the slot its key, by shared pointer, so both outlive their
  // entries in the maps. The caller erases the entry in keys_ itself, after this returns, because
  // key may be a reference into it.
  key->removed = true;
  for (auto it = slots_.begin(); it != slots_.end();) {
    if (it->second->key == key)
      it = slots_.erase(it);
    else
      ++it;
  }
  // Waits for a call that is still using the key to finish before the device handle is closed.
  CHold io(key->io);
  if (key->dev != nullptr) SKF_DisConnectDev(key->dev);  // also ends its application handles
  key->dev = nullptr;
}

void CModule::AddKey(const std::string& serial) {
  auto key = std::make_shared<CKeyLink>();
  key->serial = serial;
  std::string name = serial;
  if (SKF_ConnectDev(name.data(), &key->dev) != SAR_OK) return;  // seen again at the next scan
  // A key that does not describe itself is kept with zeroed details. GetSlotInfo and GetTokenInfo
  // then show zero versions and the default manufacturer name.
  if (SKF_GetDevInfo(key->dev, &key->info) != SAR_OK) std::memset(&key->info, 0, sizeof key->info);
  keys_[serial] = key;
  RefreshApplications(key);
}

// Brings the slots of one key in line with its applications: one slot with a token for each
// application, or a single slot without one when the key has none. Known applications keep their
// slot object, and with it their login and sessions.
void CModule::RefreshApplications(const std::shared_ptr<CKeyLink>& key) {
  CHold io(key->io);
  ULONG size = 0;
  // The first call asks for the length and the second fetches the names. The two spare zero bytes
  // make sure the list ends for MultiString even if the library leaves its own end mark out.
  if (SKF_EnumApplication(key->dev, nullptr, &size) != SAR_OK) return;
  std::vector<char> buf(size + 2, 0);
  if (size > 0 && SKF_EnumApplication(key->dev, buf.data(), &size) != SAR_OK) return;
  const std::vector<std::string> apps = MultiString(buf);
  // One pass sorts the key's present slots into applications already shown and the possible empty
  // slot.
  std::shared_ptr<CSlot> empty;
  std::map<std::string, bool> known;
  for (auto& [id, slot] : slots_) {
    if (slot->key != key) continue;
    if (slot->HasToken())
      known[slot->appName] = true;
    else
      empty = slot;
  }
  for (const std::string& app : apps) {
    if (known.count(app) != 0) continue;
    auto slot = std::make_shared<CSlot>();
    std::string name = app;
    // An application that cannot be opened gets no slot and stays out of known, so the next scan
    // tries it again.
    if (SKF_OpenApplication(key->dev, name.data(), &slot->app) != SAR_OK) continue;
    slot->id = SlotIdFor(key->serial, app);
    slot->key = key;
    slot->appName = app;
    slots_[slot->id] = slot;
    known[app] = true;
  }
  // The empty slot gives way as soon as one application is shown. With none shown it is created
  // once and then found again by later scans, so a blank key keeps one slot and does not gain
  // another each time.
  if (!known.empty() && empty != nullptr) slots_.erase(empty->id);
  if (known.empty() && empty == nullptr) {
    auto slot = std::make_shared<CSlot>();
    slot->id = SlotIdFor(key->serial, std::string());
    slot->key = key;
    slots_[slot->id] = slot;
  }
}

CK_SLOT_ID CModule::SlotIdFor(const std::string& serial, const std::string& app) {
  // Programs keep a slot id across C_Finalize and C_Initialize, and a key plugged in again is
  // the same token: the id follows the key's serial number and the application for as long as
  // the process lives, and a number once given never names another token.
  const auto known = slotIds_.find({serial, app});
  // The id belongs to the pair of serial and application. The empty slot uses an empty application
  // name, so its id differs from that of any application created later on the same key.
  if (known != slotIds_.end()) return known->second;
  const CK_SLOT_ID id = nextSlot_++;
  slotIds_[{serial, app}] = id;
  return id;
}

// Compares the keys known with the keys present and queues an event for each that went or came.
// Runs under mu_. Removals are handled first, so a key that was pulled and plugged in again
// between two scans is dropped here and then added anew.
void CModule::Rescan() {
  ULONG size = 0;
  if (SKF_EnumDev(TRUE, nullptr, &size) != SAR_OK) return;  // keep what we know
  std::vector<char> buf(size + 2, 0);
  if (size > 0 && SKF_EnumDev(TRUE, buf.data(), &size) != SAR_OK) return;
  const std::vector<std::string> present = MultiString(buf);
  for (auto it = keys_.begin(); it != keys_.end();) {
    // A key marked removed by KeyFailure is dropped even if its serial is in the list again,
    // because its old device handle belongs to the connection that was lost.
    bool here = !it->second->removed;
    if (here) {
      here = false;
      for (const auto& s : present) here = here || s == it->first;
    }
    if (!here) {
      // The slot must be looked up before DropKey erases it. A key gives one event, however many
      // applications it has.
      const CK_SLOT_ID gone = SlotOfSerial(it->first);
      if (gone != 0) events_.push_back(gone);
      DropKey(it->second);
      it = keys_.erase(it);
    } else {
      // A key that stayed may have gained applications, created by this process or another.
      RefreshApplications(it->second);
      ++it;
    }
  }
  for (const auto& serial : present) {
    if (keys_.count(serial) != 0) continue;
    AddKey(serial);
    // Zero when the connection failed or no slot came of it, and then nothing is announced.
    const CK_SLOT_ID added = SlotOfSerial(serial);
    if (added != 0) events_.push_back(added);
  }
}

CK_SLOT_ID CModule::SlotOfSerial(const std::string& serial) {
  for (auto& [id, slot] : slots_)
    if (slot->key->serial == serial) return id;
  // Zero stands for no slot, so it must not be given out as a real id.
  return 0;
}

bool CModule::NextEvent(CK_SLOT_ID* slot) {
  // Events are handed out one at a time, oldest first. If a scan finds two changes, the second
  // stays queued for the next call.
  Rescan();
  if (events_.empty()) return false;
  *slot = events_.front();
  events_.erase(events_.begin());
  return true;
}

CK_RV CModule::GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount) {
  if (pulCount == nullptr) return CKR_ARGUMENTS_BAD;
  CHold g(mu_);
  if (!initialized_) return CKR_CRYPTOKI_NOT_INITIALIZED;
  // The list is looked at again when the caller asks for its length, so that the following
  // call with a buffer agrees with it; a call with a buffer alone looks again too.
  if (pSlotList == nullptr || !lengthAsked_) {
    Rescan();
    events_.clear();  // the caller sees the new list; nothing is left to announce
  }
  lengthAsked_ = pSlotList == nullptr;
  std::vector<CK_SLOT_ID> ids;
  for (auto& [id, slot] : slots_)
    if (!tokenPresent || slot->HasToken()) ids.push_back(id);
  if (pSlotList == nullptr) {
    *pulCount = ids.size();
    return CKR_OK;
  }
  // The count is set to what is needed, so the caller can enlarge its buffer and call again.
  if (*pulCount < ids.size()) {
    *pulCount = ids.size();
    return CKR_BUFFER_TOO_SMALL;
  }
  for (size_t i = 0; i < ids.size(); ++i) pSlotList[i] = ids[i];
  *pulCount = ids.size();
  return CKR_OK;
}

CK_RV CModule::GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo) {
  if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
  return WithSlot(slotID, [&](CSlot& slot) -> CK_RV {
    std::memset(pInfo, 0, sizeof *pInfo);
    const DEVINFO& info = slot.key->info;
    PadField(pInfo->slotDescription, sizeof pInfo->slotDescription, "Korvex key " + slot.key->serial);
    std::string maker = FieldText(info.Manufacturer, sizeof info.Manufacturer);
    PadField(pInfo->manufacturerID, sizeof pInfo->manufacturerID, maker.empty() ? "Korvex" : maker);
    pInfo->flags = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT | (slot.HasToken() ? CKF_TOKEN_PRESENT : 0);
    pInfo->hardwareVersion.major = info.HWVersion.major;
    pInfo->hardwareVersion.minor = info.HWVersion.minor;
    pInfo->firmwareVersion.major = info.FirmwareVersion.major;
    pInfo->firmwareVersion.minor = info.FirmwareVersion.minor;
    return CKR_OK;
  });
}

CK_RV CModule::GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo) {
  if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
  return WithSlot(slotID, [&](CSlot& slot) -> CK_RV {
    if (!slot.HasToken()) return CKR_TOKEN_NOT_PRESENT;
    std::memset(pInfo, 0, sizeof *pInfo);
    const DEVINFO& info = slot.key->info;
    PadField(pInfo->label, sizeof pInfo->label, slot.appName);
    std::string maker = FieldText(info.Manufacturer, sizeof info.Manufacturer);
    PadField(pInfo->manufacturerID, sizeof pInfo->manufacturerID, maker.empty() ? "Korvex" : maker);
    PadField(pInfo->model, sizeof pInfo->model, "SKF USB key");
    PadField(pInfo->serialNumber, sizeof pInfo->serialNumber, slot.key->serial);
    CK_FLAGS flags = CKF_RNG | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED;
    // The remaining tries come from the key at each call and are not cached. A PIN whose state
    // cannot be read simply sets no flag, while a removed key ends the call.
    for (ULONG type : {static_cast<ULONG>(USER_TYPE), static_cast<ULONG>(ADMIN_TYPE)}) {
      ULONG maxTries = 0, left = 0;
      BOOL isDefault = FALSE;
      const ULONG rv = SKF_GetPINInfo(slot.app, type, &maxTries, &left, &isDefault);
      if (rv != SAR_OK) {
        if (KeyFailure(*slot.key, rv) == CKR_DEVICE_REMOVED) return CKR_DEVICE_REMOVED;
        continue;
      }
      const bool user = type == USER_TYPE;
      // With 10 tries allowed, 3 left sets COUNT_LOW, 1 left sets FINAL_TRY and COUNT_LOW, and 0
      // left sets LOCKED alone.
      if (left == 0)
        flags |= user ? CKF_USER_PIN_LOCKED : CKF_SO_PIN_LOCKED;
      else if (left == 1)
        flags |= user ? CKF_USER_PIN_FINAL_TRY : CKF_SO_PIN_FINAL_TRY;
      if (left > 0 && left < maxTries) flags |= user ? CKF_USER_PIN_COUNT_LOW : CKF_SO_PIN_COUNT_LOW;
    }
    pInfo->flags = flags;
    pInfo->ulMaxSessionCount = CK_EFFECTIVELY_INFINITE;
    pInfo->ulSessionCount = slot.sessions;
    pInfo->ulMaxRwSessionCount = CK_EFFECTIVELY_INFINITE;
    pInfo->ulRwSessionCount = slot.rwSessions;
    pInfo->ulMaxPinLen = kMaxPin;
    pInfo->ulMinPinLen = kMinPin;
    pInfo->ulTotalPublicMemory = info.TotalSpace;
    pInfo->ulFreePublicMemory = info.FreeSpace;
    pInfo->ulTotalPrivateMemory = CK_UNAVAILABLE_INFORMATION;
    pInfo->ulFreePrivateMemory = CK_UNAVAILABLE_INFORMATION;
    pInfo->hardwareVersion.major = info.HWVersion.major;
    pInfo->hardwareVersion.minor = info.HWVersion.minor;
    pInfo->firmwareVersion.major = info.FirmwareVersion.major;
    pInfo->firmwareVersion.minor = info.FirmwareVersion.minor;
    // The token has no clock flag set, so the time field is left blank.
    std::memset(pInfo->utcTime, ' ', sizeof pInfo->utcTime);
    return CKR_OK;
  });
}

CK_RV CModule::WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot) {
  if (pSlot == nullptr) return CKR_ARGUMENTS_BAD;
  for (;;) {
    {
      CHold g(mu_);
      if (!initialized_) return CKR_CRYPTOKI_NOT_INITIALIZED;
      // Looked at before waiting, so a change that came before this call is reported at once and
      // not slept through.
      if (NextEvent(pSlot)) return CKR_OK;
      if ((flags & CKF_DONT_BLOCK) != 0) return CKR_NO_EVENT;
      // The library's watcher is a thread of its own, which this caller forbade.
      if (cantCreateThreads_) return CKR_FUNCTION_NOT_SUPPORTED;
      // Counted while mu_ is still held: Finalize either stops this thread at the check above or
      // sees it in waiting_ and wakes it.
      ++waiting_;
    }
    char name[128];
    ULONG len = sizeof name, event = 0;
    // Waits without mu_, or every other call of the module would be blocked until a key is plugged
    // in or pulled.
    const ULONG rv = SKF_WaitForDevEvent(name, &len, &event);
    Wipe(name, sizeof name);
    CHold g(mu_);
    // Counted out before the state check, so Finalize's loop ends on this path too.
    --waiting_;
    if (!initialized_) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (rv != SAR_OK && rv != SAR_NOT_EVENTERR) return CKR_DEVICE_ERROR;
    // An event is only a reason to look: the scan tells what changed since the last look.
  }
}

// ---- Sessions ----

void CModule::EndSession(CSession& s) {
  // A second call for the same session does nothing, so the counts are not lowered twice.
  if (s.closed) return;
  s.closed = true;
  for (Operation* op : {&s.digest, &s.sign, &s.decrypt, &s.verify, &s.encrypt}) {
    if (op->hash != nullptr) SKF_CloseHandle(op->hash);
    if (op->container != nullptr) SKF_CloseContainer(op->container);
    // Gathered data can be plaintext, so it is cleared before the reset below releases its memory.
    Wipe(op->data.data(), op->data.size());
    *op = Operation();
  }
  CSlot& slot = *s.slot;
  if (slot.sessions > 0) --slot.sessions;
  if ((s.flags & CKF_RW_SESSION) != 0 && slot.rwSessions > 0) --slot.rwSessions;
  if (slot.sessions == 0 && slot.login != LoginState::kNobody) {
    // The last session's end logs the token out.
    if (!slot.key->removed) SKF_ClearSecureState(slot.app);
    slot.login = LoginState::kNobody;
    slot.soPin.Clear();
    DropValues(slot);
  }
}

void CModule::DropSession(CK_SESSION_HANDLE h) {
  // Takes mu_ itself. Elsewhere io is taken inside mu_, so a caller must not hold a key's io here
  // or the two orders could block each other.
  CHold g(mu_);
  sessions_.erase(h);
}

CK_RV CModule::OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_SESSION_HANDLE_PTR phSession) {
  if (phSession == nullptr) return CKR_ARGUMENTS_BAD;
  // Cryptoki requires this flag on every open call; it is what remains of the old parallel
  // sessions.
  if ((flags & CKF_SERIAL_SESSION) == 0) return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
  std::shared_ptr<CSession> s = std::make_shared<CSession>();
  s->flags = flags & (CKF_SERIAL_SESSION | CKF_RW_SESSION);
  s->handle = nextSession_++;
  CHold g(mu_);
  if (!initialized_) return CKR_CRYPTOKI_NOT_INITIALIZED;
  auto it = slots_.find(slotID);
  if (it == slots_.end()) return CKR_SLOT_ID_INVALID;
  s->slot = it->second;
  {
    CHold io(s->slot->key->io);
    CSlot& slot = *s->slot;
    if (slot.key->removed) return CKR_DEVICE_REMOVED;
    if (!slot.HasToken()) return CKR_TOKEN_NOT_PRESENT;
    // Cryptoki allows no read-only session beside an administrator login. Login checks the same
    // rule from the other side.
    if ((flags & CKF_RW_SESSION) == 0 && slot.login == LoginState::kSo) return CKR_SESSION_READ_WRITE_SO_EXISTS;
    if (slot.sessions == 0) slot.stale = true;  // a new user of the token reads it afresh
    ++slot.sessions;
    if ((flags & CKF_RW_SESSION) != 0) ++slot.rwSessions;
  }
  sessions_[s->handle] = s;
  *phSession = s->handle;
  return CKR_OK;
}

CK_RV CModule::CloseSession(CK_SESSION_HANDLE h) {
  // Declared before the io lock below and therefore released after it. This may be the last
  // reference to the slot and its key, and the lock must not be destroyed while held.
  std::shared_ptr<CSession> s;
  {
    CHold g(mu_);
    if (!initialized_) return CKR_CRYPTOKI_NOT_INITIALIZED;
    auto it = sessions_.find(h);
    if (it == sessions_.end()) return CKR_SESSION_HANDLE_INVALID;
    s = it->second;
    // The handle stops working at once. The end itself waits below for a call in progress on the
    // key, without keeping mu_ from other threads meanwhile.
    sessions_.erase(it);
  }
  CHold io(s->slot->key->io);
  EndSession(*s);
  return CKR_OK;
}

CK_RV CModule::CloseAllSessions(CK_SLOT_ID slotID) {
  std::vector<std::shared_ptr<CSession>> ending;
  {
    CHold g(mu_);
    if (!initialized_) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (slots_.count(slotID) == 0) return CKR_SLOT_ID_INVALID;
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      // Compared by id and not by slot object: a key plugged in again gets a new slot with the
      // same id, and sessions left over from before are ended with the rest.
      if (it->second->slot->id == slotID) {
        ending.push_back(it->second);
        it = sessions_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& s : ending) {
    CHold io(s->slot->key->io);
    EndSession(*s);
  }
  return CKR_OK;
}

CK_RV CModule::GetSessionInfo(CK_SESSION_HANDLE h, CK_SESSION_INFO_PTR pInfo) {
  if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
  return WithSession(h, [&](CSession& s) -> CK_RV {
    const bool rw = (s.flags & CKF_RW_SESSION) != 0;
    pInfo->slotID = s.slot->id;
    pInfo->flags = s.flags;
    pInfo->ulDeviceError = 0;
    switch (s.slot->login) {
      case LoginState::kUser:
        pInfo->state = rw ? CKS_RW_USER_FUNCTIONS : CKS_RO_USER_FUNCTIONS;
        break;
      case LoginState::kSo:
        // No read-only variant exists, since Login and OpenSession keep read-only sessions and an
        // administrator login apart.
        pInfo->state = CKS_RW_SO_FUNCTIONS;
        break;
      default:
        pInfo->state = rw ? CKS_RW_PUBLIC_SESSION : CKS_RO_PUBLIC_SESSION;
        break;
    }
    return CKR_OK;
  });
}

// ---- Logins and PINs ----

CK_RV CModule::Login(CK_SESSION_HANDLE h, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) {
  return WithSession(h, [&](CSession& s) -> CK_RV {
    CSlot& slot = *s.slot;
    if (userType == CKU_CONTEXT_SPECIFIC) {
      // No key here asks for its PIN again before each use.
      return slot.login == LoginState::kUser ? CKR_OPERATION_NOT_INITIALIZED : CKR_USER_NOT_LOGGED_IN;
    }
    if (userType != CKU_USER && userType != CKU_SO) return CKR_USER_TYPE_INVALID;
    const LoginState wanted = userType == CKU_SO ? LoginState::kSo : LoginState::kUser;
    if (slot.login == wanted) return CKR_USER_ALREADY_LOGGED_IN;
    if (slot.login != LoginState::kNobody) return CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
    // More sessions than read-write sessions means at least one is read-only, and the
    // administrator cannot log in beside it.
    if (wanted == LoginState::kSo && slot.sessions > slot.rwSessions) return CKR_SESSION_READ_ONLY_EXISTS;
    if (pPin == nullptr) return CKR_ARGUMENTS_BAD;
    SecretText pin;
    // A PIN the key could never hold is wrong, and costs no try.
    if (!PinText(pPin, ulPinLen, pin)) return CKR_PIN_INCORRECT;
    ULONG retry = 0;
    const ULONG rv = SKF_VerifyPIN(slot.app, wanted == LoginState::kSo ? ADMIN_TYPE : USER_TYPE, pin.CStr(), &retry);
    if (rv != SAR_OK) return KeyFailure(*slot.key, rv);
    slot.login = wanted;
    // Kept until logout because InitPIN has to present it to the key again. A user PIN is not
    // kept.
    if (wanted == LoginState::kSo) slot.soPin.Set(pin.CStr(), pin.Size());
    return CKR_OK;
  });
}

CK_RV CModule::Logout(CK_SESSION_HANDLE h) {
  return WithSession(h, [&](CSession& s) -> CK_RV {
    CSlot& slot = *s.slot;
    if (slot.login == LoginState::kNobody) return CKR_USER_NOT_LOGGED_IN;
    const ULONG rv = SKF_ClearSecureState(slot.app);
    // The module's record is cleared even if the key reported an error, so the caller is never
    // left logged in by half. Of the errors, just a removed key is passed on.
    slot.login = LoginState::kNobody;
    slot.soPin.Clear();
    DropValues(slot);
    if (rv != SAR_OK && KeyFailure(*slot.key, rv) == CKR_DEVICE_REMOVED) return CKR_DEVICE_REMOVED;
    return CKR_OK;
  });
}

CK_RV CModule::SetPIN(CK_SESSION_HANDLE h, CK_UTF8CHAR_PTR pOld, CK_ULONG ulOldLen, CK_UTF8CHAR_PTR pNew,
                      CK_ULONG ulNewLen) {
  return WithSession(h, [&](CSession& s) -> CK_RV {
    CSlot& slot = *s.slot;
    if ((s.flags & CKF_RW_SESSION) == 0) return CKR_SESSION_READ_ONLY;
    if (pOld == nullptr || pNew == nullptr) return CKR_ARGUMENTS_BAD;
    SecretText oldPin, newPin;
    // As in Login, an old PIN that could not be right is answered here and does not use up one of
    // the key's tries.
    if (!PinText(pOld, ulOldLen, oldPin)) return CKR_PIN_INCORRECT;
    // Tells the two reasons apart: 5 bytes are outside the length range, while 8 bytes with a zero
    // among them have a valid length but an invalid content.
    if (!PinText(pNew, ulNewLen, newPin))
      return ulNewLen < kMinPin || ulNewLen > kMaxPin ? CKR_PIN_LEN_RANGE : CKR_PIN_INVALID;
    // The login state picks the PIN: the administrator's when he is logged in, otherwise the
    // user's, also when nobody is logged in.
    const bool so = slot.login == LoginState::kSo;
    ULONG retry = 0;
    const ULONG rv = SKF_ChangePIN(slot.app, so ? ADMIN_TYPE : USER_TYPE, oldPin.CStr(), newPin.CStr(), &retry);
    if (rv != SAR_OK) return KeyFailure(*slot.key, rv);
    // The stored copy follows the change, or a later InitPIN in the same login would present the
    // old PIN and lose a try.
    if (so) slot.soPin.Set(newPin.CStr(), newPin.Size());
    return CKR_OK;
  });
}

CK_RV CModule::InitPIN(CK_SESSION_HANDLE h, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) {
  return WithSession(h, [&](CSession& s) -> CK_RV {
    CSlot& slot = *s.slot;
    if ((s.flags & CKF_RW_SESSION) == 0) return CKR_SESSION_READ_ONLY;
    // Beyond permission, this guarantees that soPin is filled, since Login sets it together with
    // this state.
    if (slot.login != LoginState::kSo) return CKR_USER_NOT_LOGGED_IN;
    if (pPin == nullptr) return CKR_ARGUMENTS_BAD;
    SecretText pin;
    if (!PinText(pPin, ulPinLen, pin))
      return ulPinLen < kMinPin || ulPinLen > kMaxPin ? CKR_PIN_LEN_RANGE : CKR_PIN_INVALID;
    ULONG retry = 0;
    // Setting the user PIN is the unblock, which proves the administrator PIN again.
    const ULONG rv = SKF_UnblockPIN(slot.app, slot.soPin.CStr(), pin.CStr(), &retry);
    if (rv != SAR_OK) return KeyFailure(*slot.key, rv);
    return CKR_OK;
  });
}

}  // namespace korvex::p11
