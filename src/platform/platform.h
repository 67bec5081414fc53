// The only door to the operating system. Everything above this folder reaches time, threads,
// files, the console, the environment and the token devices through these declarations; each
// backend folder (linux/, win32/, virtual/) supplies them for its system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace korvex::platform {

// ---- Time and threads ----

struct LocalTime {
  int year = 0;    // e.g. 2026
  int month = 0;   // 1-12
  int day = 0;     // 1-31
  int hour = 0;    // 0-23
  int minute = 0;  // 0-59
  int second = 0;  // 0-60
  int millisecond = 0;
};

// Local wall-clock time with millisecond resolution.
LocalTime Now();

// Decimal-printable id of the calling thread.
unsigned long CurrentThreadId();

// Runs `handler` in the child of a fork, in the thread that forked, before fork returns there
// (where processes do not fork, nothing). For state a child must not act on twice.
void OnForkChild(void (*handler)());

// ---- Locks ----

// Recursive lock for the owning thread (a critical section on Windows).
class RecursiveLock {
 public:
  RecursiveLock();
  ~RecursiveLock();
  RecursiveLock(const RecursiveLock&) = delete;
  RecursiveLock& operator=(const RecursiveLock&) = delete;
  void Lock();
  void Unlock();

 private:
  alignas(16) unsigned char storage_[64];
};

// A plain mutex with a condition to wait on, for waits that have a time bound. Not recursive:
// Wait is called with the lock held by the caller, and returns with it held again.
class Monitor {
 public:
  static constexpr unsigned kForever = 0xFFFFFFFFu;
  Monitor();
  ~Monitor();
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;
  void Lock();
  void Unlock();
  // Waits for a NotifyAll, at most `milliseconds` (kForever: no bound). Returns false when the
  // time ran out; a wake-up may also come without a notification, so callers re-check.
  bool Wait(unsigned milliseconds);
  void NotifyAll();

 private:
  friend class Condition;
  alignas(16) unsigned char storage_[160];
};

// A condition of its own for one waiter, waited on under a Monitor's lock: a lock that hands
// its turn to one chosen waiter wakes that one alone, not every thread waiting on the monitor.
class Condition {
 public:
  Condition();
  ~Condition();
  Condition(const Condition&) = delete;
  Condition& operator=(const Condition&) = delete;
  // Called with `monitor` locked; returns with it locked again. False when the time ran out; a
  // wake-up may come without a notification, so callers re-check.
  bool Wait(Monitor& monitor, unsigned milliseconds);
  void Notify();

 private:
  alignas(16) unsigned char storage_[64];
};

// Milliseconds on a clock that never goes back (not the wall clock).
uint64_t MonotonicMs();
// The same clock read cheaply, a few milliseconds coarse: for timers that need no finer grain.
uint64_t CoarseMonotonicMs();
// The same clock in nanoseconds, the same for every process of the machine.
uint64_t MonotonicNs();

// Sleeps the calling thread.
void SleepMs(unsigned milliseconds);

// A lock shared by every process of this machine that may use the devices, named by `name`
// (letters and digits only, at most 64: the caller derives it so that no outside text reaches
// a path). It is held by this object, not by a thread: any thread may release what another
// took. A process that ends while holding it releases it. A small counter kept with the lock
// lets its holders see whether anybody else held it since they last did. A lock folder or file
// that another user could have planted is checked before use and refused when it is not what
// the library makes; then Open fails, and the reason goes to the diagnostics (the trace).
class MachineLock {
 public:
  MachineLock() = default;
  ~MachineLock();
  MachineLock(const MachineLock&) = delete;
  MachineLock& operator=(const MachineLock&) = delete;
  // Opens (creating when needed) the lock in the machine-wide folder, or in the user's own
  // when this user may not use that one; false when neither can be used safely.
  bool Open(const std::string& name);
  bool IsOpen() const { return handle_ != -1; }
  void Close();
  // 1 when taken, 0 when `timeoutMs` passed first (Monitor::kForever: no bound), -1 on error.
  int Acquire(unsigned timeoutMs);
  void Release();
  // The counter; read and written only while the lock is held.
  uint64_t ReadCounter();
  void WriteCounter(uint64_t value);

  // The waiting room, where a process that waits for the lock says so, so that a holder whose
  // threads keep it busy can give it up while somebody waits and the waiters take their turns
  // in the order they came. Where the system has no such room, OthersWaiting is always false
  // (and holders do not keep the lock for their threads: CanTellWaiters).
  bool CanTellWaiters() const;
  // Whether a process other than this one waits in the room.
  bool OthersWaiting();
  // Where the lock lives (for tests and diagnostics).
  const std::string& Path() const { return path_; }

 private:
  // What each system supplies: one try without waiting (1 taken, 0 held elsewhere, -1 error)
  // and the counter's eight bytes at the start of the file.
  int TryAcquire();
  // Enters the room (false where there is none, or on an error) and leaves it.
  bool EnterRoom();
  void LeaveRoom();
  // Whether a process that entered the room before this one still waits there.
  bool OlderWaiter();
  bool ReadCounterBytes(uint8_t bytes[8]);
  void WriteCounterBytes(const uint8_t bytes[8]);
  static bool ValidName(const std::string& name);

  long long handle_ = -1;
  std::string path_;
  bool shared_ = false;      // in the machine-wide folder (not the user's own)
  unsigned long group_ = 0;  // that folder's group, whose members' lock files are trusted
  bool groupShared_ = false;
  uint64_t fileDevice_ = 0, fileIndex_ = 0;  // the open lock file, to see that its name still names it
  uint64_t seat_ = 0;                        // this process's place in the room while it waits (0: none)
};

// A thread of the library's own, running `entry(context)` to its end. Join waits for that end;
// an object still holding a started thread joins it when it goes.
class Thread {
 public:
  Thread() = default;
  ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  // False when the system cannot start a thread (or one was started and not yet joined).
  bool Start(void (*entry)(void*), void* context);
  void Join();
  bool Started() const { return state_ != nullptr; }

 private:
  void* state_ = nullptr;  // the backend's record of the thread
};

// ---- Processor ----

// The ARMv8 instruction groups the crypto paths may use, as the operating system reports them
// (the kernel's hardware capabilities on Linux). All false on other processors and systems.
struct ArmFeatures {
  bool neon = false;  // Advanced SIMD
  bool aes = false;
  bool sha1 = false;
  bool sha2 = false;  // SHA-256
  bool sm3 = false;
  bool sm4 = false;
};
ArmFeatures ArmCpuFeatures();

// ---- Process ----

// Directory of the host process's executable (not of this library), with its trailing
// separator; empty when it cannot be found.
std::string HostExecutableDir();

// Directory of this library's own file, with its trailing separator; empty when unknown.
std::string LibraryDir();

// Reads an environment variable into `value`; false when it is not set.
bool GetEnv(const char* name, std::string& value);

// Sets an environment variable of this process (for tools: skftool --verbose sets KORVEX_DEBUG
// before its first call into the library); false when the system refuses.
bool SetEnv(const char* name, const std::string& value);

// The library's own diagnostics (a refused settings file, a missing virtual-key plug-in…):
// they go to the sink the library installs (its trace), never to the host's console. Without
// a sink they are dropped.
using DiagnosticSink = void (*)(const std::string& text);
void SetDiagnosticSink(DiagnosticSink sink);
void ReportDiagnostic(const std::string& text);

// One line to the process's standard output or standard error, written as given (for tools).
void WriteStdout(const std::string& text);
void WriteStderr(const std::string& text);

// Standard input and output carry bytes as they are (no line-end translation where the C
// library would translate), for tools that read and write binary data there. The streams stay
// the ones the process was given: a file opened for appending keeps its place.
void UseBinaryStdio();

// Reads one line of secret input (a PIN) without echoing it: from the controlling terminal,
// with `prompt` shown there, or from standard input when there is no terminal. The line
// comes without its line end; false when nothing could be read. The caller wipes `secret`.
bool ReadSecretLine(const std::string& prompt, std::string& secret);

// Socket library start-up and clean-up (no-ops where there is nothing to start).
void NetStartup();
void NetCleanup();

// ---- Loopback and local sockets ----
// TCP on 127.0.0.1 only: the calls take a port, never an address, so nothing built on them can
// reach another host. On Linux also Unix-domain stream sockets ("local" sockets), in a folder of
// the user's own, whose peers the kernel names by their user.

// Reads "127.0.0.1:PORT" (PORT 1-65535, decimal, nothing else); false for any other text.
bool ParseLoopbackAddress(const std::string& text, uint16_t& port);

// The peer of a local socket.
struct PeerCredentials {
  uint32_t uid = 0;
  uint32_t gid = 0;
  int32_t pid = 0;
};

// A connected stream socket, closed on destruction.
class Socket {
 public:
  Socket() = default;
  ~Socket();
  Socket(Socket&& other) noexcept;
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  bool Valid() const { return handle_ != -1; }
  // Sends every byte; false on any failure (the peer gone, the send timeout passed).
  bool SendAll(const uint8_t* data, size_t length);
  // Receives exactly `length` bytes; false when the peer closes, an error occurs or the
  // receive timeout passes first.
  bool ReceiveExact(uint8_t* data, size_t length);
  // Receives what has arrived, at most `length` bytes: the count, 0 when the peer has closed,
  // -1 on an error or when the receive timeout passes first.
  long ReceiveSome(uint8_t* data, size_t length);
  // Timeout of each single receive and send, in milliseconds (0: none).
  bool SetTimeouts(unsigned milliseconds);
  // 1 when bytes (or the peer's close) are waiting, 0 after `milliseconds` with none, -1 on error.
  int WaitReadable(unsigned milliseconds);
  // Sends the end of the stream after what was sent; receiving goes on.
  void ShutdownSend();
  // Who is at the other end of a local socket, as the kernel saw it when the connection was
  // made (for a client: the server's user when it began to listen); false on a TCP socket.
  bool Peer(PeerCredentials& peer) const;
  // The peer's IPv4 address ("127.0.0.2") on a TCP socket; empty on a local socket or when unknown.
  std::string PeerAddress() const;
  void Close();

  // For the backends only.
  explicit Socket(long long handle) : handle_(handle) {}

 private:
  long long handle_ = -1;
};

// Connects to 127.0.0.1:port, giving up after `timeoutMs`; an invalid socket on failure, with
// the system's reason in `error`. `fromHost` non-zero sends from 127.0.0.fromHost (tests of
// what the server does per address); 0 leaves the source to the system.
Socket ConnectLoopback(uint16_t port, unsigned timeoutMs, std::string& error, uint8_t fromHost = 0);

// Whether this system has local sockets (Linux: yes; Windows: no, every call below fails).
bool LocalSocketsSupported();

// Reads "unix:/absolute/path" (at most kMaxLocalPath bytes of path, no zero byte); false for any
// other text.
constexpr size_t kMaxLocalPath = 107;
bool ParseLocalAddress(const std::string& text, std::string& path);

// Where a local key server listens unless told: $XDG_RUNTIME_DIR/korvex-vkey/keys.sock when
// XDG_RUNTIME_DIR is an absolute folder of this user's, else /tmp/korvex-vkey-<uid>/keys.sock;
// empty where there are no local sockets.
std::string DefaultLocalSocketPath();

// Connects to the local socket at `path`, giving up after `timeoutMs`; an invalid socket on
// failure, with the reason in `error`.
Socket ConnectLocal(const std::string& path, unsigned timeoutMs, std::string& error);

// This process's effective user id; false where the system has none.
bool CurrentUserId(uint32_t& uid);
// The id of the group called `name` (or given by its number); false with a reason otherwise.
bool LookUpGroup(const std::string& name, uint32_t& gid, std::string& error);
// Whether the peer belongs to group `gid`: its own group id, or a group its user is a member
// of (the system's group list for the user's name).
bool PeerInGroup(const PeerCredentials& peer, uint32_t gid);

// Who may reach a local listening socket besides its user: nobody, or the members of a group.
struct LocalSocketAccess {
  bool group = false;
  uint32_t gid = 0;
};

// A listening socket on 127.0.0.1.
class ListenSocket {
 public:
  ListenSocket() = default;
  ~ListenSocket();
  ListenSocket(const ListenSocket&) = delete;
  ListenSocket& operator=(const ListenSocket&) = delete;
  // Listens on 127.0.0.1:port (0: a free port the system picks); false with `error` on failure.
  bool Listen(uint16_t port, std::string& error);
  // Listens on a local socket at the absolute `path`. Its folder is made when absent (0700, or
  // 0750 with the access group); one already there must be a real folder (no link) of this
  // user's that nobody else may write to, and is then given that mode. The socket is 0600 (0660
  // with the group). A socket of this user's left at `path` by a server that is gone is
  // replaced; anything else there (a live server, a file, another user's socket) is refused.
  // The socket file is removed again on Close.
  bool ListenLocal(const std::string& path, const LocalSocketAccess& access, std::string& error);
  // The port listened on (the picked one when 0 was asked); 0 for a local socket.
  uint16_t Port() const { return port_; }
  bool IsLocal() const { return folder_ != -1; }
  // Waits up to `timeoutMs` for a client; an invalid socket when none came.
  Socket Accept(unsigned timeoutMs);
  void Close();

 private:
  long long handle_ = -1;
  uint16_t port_ = 0;
  long long folder_ = -1;                      // a local socket's folder, held open; -1 for TCP
  std::string localName_;                      // the socket's name in that folder
  uint64_t boundDevice_ = 0, boundIndex_ = 0;  // the socket file as bound: Close removes only that one
};

// Makes the interrupt and termination signals (Ctrl+C and console close on Windows) set a
// flag instead of ending the process, for a server that wants to stop cleanly.
void WatchStopSignals();
bool StopSignalled();

// ---- Files ----

// The path separator of this system ('\\' on Windows, '/' elsewhere).
char PathSeparator();

bool PathExists(const std::string& path);
// Whether `path` itself names a regular file: not followed through a link, and no folder,
// device or pipe.
bool IsRegularFile(const std::string& path);
bool CreateDir(const std::string& path);
bool RemoveFile(const std::string& path);

// Who a file is: the same (device, index) pair names the same file however it is reached, so a
// file removed or replaced under a path shows as a different pair. `size` is its length then.
struct FileIdentity {
  uint64_t device = 0, index = 0;
  int64_t size = 0;
  bool SameFile(const FileIdentity& o) const { return device == o.device && index == o.index; }
};

// The identity of what `path` names now; false when nothing is there.
bool PathIdentity(const std::string& path, FileIdentity& id);

// Whether files may be made and removed in `folder` without another user swapping them under
// us: a real folder (no link to one), owned by the system's administrator or by this process's
// user, and, when others may write in it, one where only a file's owner can remove or rename it
// (sticky). Windows cannot tell the owner here: there only links and junctions are refused.
bool FolderSafeForFiles(const std::string& folder);

// A file kept open for appending: each Write lands whole at the end of the file, whatever other
// processes append to it at the same time (O_APPEND, FILE_APPEND_DATA). Lines are written in
// text mode (CR LF on Windows). Writes may come from several threads at once.
class AppendFile {
 public:
  enum class OpenResult {
    kOpened,
    // The path is there but is not a file this process may use: not a regular file, another
    // user's, with more than one name (a hard link), or readable or writable by others.
    kNotOurs,
    kFolderRefused,  // the folder fails FolderSafeForFiles: nothing is opened in it
    kFailed,         // no such folder, no right, no room
  };
  AppendFile() = default;
  ~AppendFile();
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;
  // Opens the file, creating it owner-only when absent, and keeps it only when it is a regular
  // file of this process's user with one name and no access for anybody else (checked on the
  // open file, not the name). A symbolic link is not followed, and a FIFO or device at the
  // name never blocks the open.
  OpenResult Open(const std::string& path);
  bool IsOpen() const { return handle_ != -1; }
  // The file's identity and size when it was opened.
  const FileIdentity& Opened() const { return opened_; }
  // Appends the bytes with one system write; false when they did not all go. `written`, when
  // given, receives how many did (a full disk may take the first part of a line).
  bool Write(const char* data, size_t length, size_t* written = nullptr);
  void Close();

 private:
  long long handle_ = -1;
  FileIdentity opened_;
};

// A short text naming this process's user in file names (the user id), so that users sharing
// one folder keep apart; empty where files are not kept apart by user.
std::string UserFileTag();

// Reads a whole file; false when it cannot be read.
bool ReadFile(const std::string& path, std::string& content);

// Reads a file whose content decides what the process trusts (the settings file), only when
// nobody else could have put it there: a regular file, not a symbolic link, of at most
// `maxBytes`, owned by root or this process's user (real or effective) and writable by no one
// else (no group or other write). Opening never blocks, so a FIFO or device at the path answers
// at once. False with the reason in `why` (naming no content); `content` is then empty and what
// was read has been wiped. The caller wipes `content` when done, since it may hold secrets.
// Where the system keeps no owners in this form (Windows), only the type and size are checked.
// `absent`, when given, tells whether the failure was that nothing at all is at the path (a
// dangling link or anything else there is not absent).
bool ReadTrustedConfigFile(const std::string& path, size_t maxBytes, std::string& content, std::string& why,
                           bool* absent = nullptr);

// The home folder of user `uid` as the system's user database gives it (not $HOME, which the
// caller of a program may set to anything); false when the user has no entry or no home.
bool UserHomeDir(uint32_t uid, std::string& home);

// Makes the folders of `below` (names separated by '/') inside the folder `base`, each missing
// one with mode 0700, and checks every one of them, made now or found, on the folder opened
// without following a link: a real folder (no link) owned by this process's user or by root and
// writable by nobody else, or sticky. `base` itself must be a folder owned by this user or by
// root. False when any of that fails; folders made until then stay (they are empty and this
// user's own). Where folders have no owners in this form (Windows) it makes nothing.
bool CreatePrivateFolders(const std::string& base, const std::string& below);

// Calendar fields of a file time, in universal time.
struct FileTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

struct DirEntry {
  std::string name;  // file name without folder
  bool isDirectory = false;
  bool isRegular = false;  // a plain file: no link, folder, FIFO or device
  bool ours = false;       // owned by this process's user (always true on Windows: not told there)
  FileTime created;        // creation time as the file system stores it (universal time)
  // Who the entry is and a stamp of its last change (content or metadata; nanoseconds on Linux,
  // the last write's 100 ns units on Windows): a listing that sees the same identity and stamp
  // again may keep what it read of the file before. Windows tells no index (0).
  FileIdentity identity;
  int64_t changed = 0;
};

// Lists the entries of `folder` whose names start with `prefix`, in the system's listing
// order, at most `maxEntries` of them.
std::vector<DirEntry> ListDir(const std::string& folder, const std::string& prefix, size_t maxEntries);

// ---- Whole files ----
// For files that must never be seen half-written (the virtual key's files, the tool's outputs).

// Reads a whole regular file without following a symbolic link; false when it cannot be read.
bool ReadRegularFile(const std::string& path, std::vector<uint8_t>& content);

// PublishFile's temporary file is `path` + this suffix + ten random decimal digits.
constexpr char kPublishTempSuffix[] = ".tmp";

// A fresh temporary name of that form beside `path` (another each call: a writer takes it with
// O_EXCL and tries the next when it is taken); empty when the system gives no random number.
std::string PublishTempName(const std::string& path);

// Writes `data` to a temporary file beside `path` (mode 0600), flushes it to the disk and
// moves it into place, then flushes the folder. With `replace` false the call fails when
// `path` exists. Either the old or the new content is at `path` whatever happens; a temporary
// file left by a crash never carries the final name.
bool PublishFile(const std::string& path, const std::vector<uint8_t>& data, bool replace);

// ---- Text ----

// Converts bytes from one character encoding to another ("utf-8" to "gbk" is the pair in
// use). Returns 0 on success, -1 when no converter for the pair can be opened, -2 when the
// conversion stops (invalid or incomplete input, or no room); `outLen` receives the bytes
// written up to that point and `errorText` the system's description of a failure.
int ConvertCharset(const char* from, const char* to, const char* in, size_t inLen, char* out, size_t outCap,
                   size_t& outLen, std::string& errorText);

// ---- Token devices ----

// The pass-through request of one exchange with a device, as a typed record: the transport
// fills every field and the backend lays out the bytes its system needs.
struct PassThroughRequest {
  uint16_t length = 0;  // size of the fixed part on the wire (44)
  uint8_t scsiStatus = 0;
  uint8_t pathId = 0;
  uint8_t targetId = 0;
  uint8_t lun = 0;
  uint8_t cdbLength = 0;
  uint8_t senseInfoLength = 0;      // in: sense capacity; out: sense bytes returned
  uint8_t dataIn = 0;               // 1: data comes from the device; 0: data goes to the device
  uint32_t dataTransferLength = 0;  // in: bytes to send or capacity; out: bytes transferred
  uint32_t timeOutValue = 0;        // seconds
  uint8_t* dataBuffer = nullptr;
  uint32_t senseInfoOffset = 0;
  uint8_t cdb[16] = {};
  uint8_t sense[96] = {};
};

// How the system backend reaches real tokens where there is a choice (Linux): through the token's
// SCSI disk (SG_IO; vendor commands need CAP_SYS_RAWIO) or through its USB device (Bulk-Only
// Transport over usbfs). kAuto: the first when this process holds CAP_SYS_RAWIO.
enum class DeviceTransport { kAuto, kScsi, kUsb };
// Takes effect when the system backend is first used; later calls change nothing.
void SetDeviceTransport(DeviceTransport transport);
// What was set (kAuto if nothing), for the system backend.
DeviceTransport RequestedDeviceTransport();

// An open token device.
class IDevice {
 public:
  virtual ~IDevice() = default;
  // Carries one request to the device; false when the system refused the request.
  virtual bool Exchange(PassThroughRequest& request) = 0;
  // The machine-wide lock of the device's turn was given back: a device that keeps a lock of
  // its own from one exchange of the turn to the next (a virtual key's file lock) gives it back.
  virtual void EndTurn() {}
  // After a failed Exchange: whether it failed because the device is no longer attached
  // (unplugged, its key file removed, its server saying the key went), as against a failure
  // while it is still there. Asked on the failure path only, so it may cost a system call.
  virtual bool Gone() { return false; }
};

// What one wait of a device watcher saw.
enum class WatchResult {
  kChanged,   // the listed disks may have changed: rescan
  kTimedOut,  // nothing within the time given
  kWoken,     // Wake was called
};

// Tells when the disk interfaces a backend lists may have changed, from the system's own
// notifications where there are any; it never talks to a device. Wait is called from one thread
// at a time, Wake from any thread.
class IDeviceWatcher {
 public:
  virtual ~IDeviceWatcher() = default;
  // Waits at most `milliseconds` (Monitor::kForever: no bound) for a change since the watcher
  // was made or since the last kChanged. A change is never missed; a kChanged without a real
  // change may come (the caller's rescan then finds nothing new).
  virtual WatchResult Wait(unsigned milliseconds) = 0;
  // Makes the wait in progress, or else the next one, return kWoken.
  virtual void Wake() = 0;
  // How changes are learnt ("netlink uevents", "poll of the disk list every 500 ms"), for the
  // trace.
  virtual std::string Method() const = 0;
};

// Where token devices come from: the real disks of the system, or virtual keys.
class IDeviceBackend {
 public:
  virtual ~IDeviceBackend() = default;
  // Disk-interface paths in enumeration order; false when the list cannot be obtained.
  virtual bool EnumerateDiskInterfaces(std::vector<std::string>& paths) = 0;
  // Opens the device at an interface path; null when it cannot be opened.
  virtual std::unique_ptr<IDevice> OpenDevice(const std::string& path) = 0;
  // A watcher of the listed disks, made when the call returns (changes from then on count).
  // Backends without notifications of their own compare the list at a bounded interval.
  virtual std::unique_ptr<IDeviceWatcher> WatchDevices();
};

// A watcher that compares the backend's list of disk interfaces every `intervalMs` and reports
// a change when the list differs; it lists interfaces only and opens no device.
std::unique_ptr<IDeviceWatcher> PollDiskList(IDeviceBackend& backend, unsigned intervalMs);

// The backend chosen once for the process: virtual keys over a loopback socket when
// KORVEX_VKEY_ADDR is set, virtual keys of a folder when KORVEX_VKEY_DIR is, the system's
// disks otherwise.
IDeviceBackend& DeviceBackend();

// The system's own disk backend (used when no virtual keys are configured).
IDeviceBackend& SystemDeviceBackend();

// Builds the place the system backend will live in, not the backend (which one is still chosen
// on first use). The backend then lives until that place is torn down at unload, after whatever
// was built later: so the owner of the event thread and the connections that use the backend
// calls this before it is built itself.
void PrepareSystemDeviceBackend();

}  // namespace korvex::platform
