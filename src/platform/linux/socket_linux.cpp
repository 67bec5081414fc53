// Linux backend of the loopback and local sockets and the stop signals. Every TCP address is
// 127.0.0.x, built here from the port alone; local sockets live in a folder of the user's own.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/platform.h"

namespace korvex::platform {

namespace {

sockaddr_in LoopbackAddress(uint16_t port, uint8_t host = 1) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl((INADDR_LOOPBACK & 0xFFFFFF00u) | host);
  return a;
}

constexpr int kBacklog = 64;

// A local socket address for `path`; false when it does not fit.
bool LocalAddress(const std::string& path, sockaddr_un& a) {
  a = sockaddr_un{};
  a.sun_family = AF_UNIX;
  // The size must stay below the array's, so that the zeroed structure keeps a closing zero after
  // the copied bytes. A zero inside the path would cut it short and name another file.
  if (path.empty() || path.size() >= sizeof a.sun_path || path.find('\0') != std::string::npos) return false;
  std::memcpy(a.sun_path, path.c_str(), path.size());
  return true;
}

std::string Errno() { return strerror(errno); }

std::string Octal(unsigned mode) {
  char b[8];
  // The mask leaves permission and special bits only, so a folder's 040755 prints as "0755": four
  // digits and the closing zero fit the buffer.
  snprintf(b, sizeof b, "%04o", mode & 07777u);
  return b;
}

// Gives 1 when the descriptor is ready, 0 when the time ran out or a signal came, -1 on failure.
// Ready includes an error or a hang-up, so 1 means the next call has an answer, not that data is
// there. A timeout above INT_MAX turns negative in the cast, and poll then waits without limit.
int PollOne(int fd, short events, unsigned timeoutMs) {
  pollfd p{fd, events, 0};
  for (;;) {
    int n = poll(&p, 1, static_cast<int>(timeoutMs));
    if (n < 0 && errno == EINTR) return 0;  // a signal: let the caller look at its flags
    if (n < 0) return -1;
    return n > 0 ? 1 : 0;
  }
}

// Read by other threads than the one the signal lands on (skftool watch), so an atomic that
// is lock-free, and so safe in a signal handler, rather than a plain sig_atomic_t.
std::atomic<int> g_stop{0};
static_assert(std::atomic<int>::is_always_lock_free);

// Does nothing but the store, since little else is allowed inside a signal handler; the waiting
// loops learn of it through StopSignalled.
void OnStopSignal(int) { g_stop.store(1); }

}  // namespace

Socket::~Socket() { Close(); }

// The source gives up its descriptor; otherwise both destructors would close the same number,
// which might by then belong to another open file.
Socket::Socket(Socket&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }

Socket& Socket::operator=(Socket&& other) noexcept {
  // Without this test a self-move would close the descriptor and then keep nothing.
  if (this != &other) {
    Close();
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

void Socket::Close() {
  if (handle_ != -1) close(static_cast<int>(handle_));
  handle_ = -1;
}

// Loops because send may take only part of the data. On false some bytes may already have gone
// out, so the stream can't be resumed at a known place.
bool Socket::SendAll(const uint8_t* data, size_t length) {
  if (handle_ == -1) return false;
  size_t done = 0;
  while (done < length) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // would end the process.
    ssize_t n = send(static_cast<int>(handle_), data + done, length - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// True only when the full length has arrived. On false the buffer may be partly filled and those
// bytes are gone from the stream. A timeout from SetTimeouts counts for each recv, not for the
// whole length.
bool Socket::ReceiveExact(uint8_t* data, size_t length) {
  if (handle_ == -1) return false;
  size_t done = 0;
  while (done < length) {
    ssize_t n = recv(static_cast<int>(handle_), data + done, length - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;  // closed, error or timeout
    done += static_cast<size_t>(n);
  }
  return true;
}

// Returns what one recv brings: a positive count that may be below `length`, 0 when the peer has
// ended its stream, -1 on an error, a timeout or a closed socket.
long Socket::ReceiveSome(uint8_t* data, size_t length) {
  if (handle_ == -1) return -1;
  for (;;) {
    ssize_t n = recv(static_cast<int>(handle_), data, length, 0);
    if (n < 0 && errno == EINTR) continue;
    return n < 0 ? -1 : static_cast<long>(n);
  }
}

bool Socket::SetTimeouts(unsigned milliseconds) {
  if (handle_ == -1) return false;
  timeval tv{};
  // 1500 ms becomes 1 s and 500000 us. Zero in both fields means no timeout to the system, so 0
  // waits without limit here.
  tv.tv_sec = milliseconds / 1000;
  tv.tv_usec = static_cast<suseconds_t>((milliseconds % 1000) * 1000);
  int fd = static_cast<int>(handle_);
  return setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0 &&
         setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
}

int Socket::WaitReadable(unsigned milliseconds) {
  if (handle_ == -1) return -1;
  return PollOne(static_cast<int>(handle_), POLLIN, milliseconds);
}

// Closes only the sending half: the peer reads an end of stream while its answer can still be
// received here.
void Socket::ShutdownSend() {
  if (handle_ != -1) (void)shutdown(static_cast<int>(handle_), SHUT_WR);
}

bool Socket::Peer(PeerCredentials& peer) const {
  if (handle_ == -1) return false;
  ucred c{};
  socklen_t len = sizeof c;
  // The kernel recorded these ids when the connection was set up; they don't follow later changes
  // in the peer process. `peer` is written only after both checks pass.
  if (getsockopt(static_cast<int>(handle_), SOL_SOCKET, SO_PEERCRED, &c, &len) != 0 || len != sizeof c) return false;
  sockaddr_storage a{};
  socklen_t alen = sizeof a;
  // A TCP socket has no credentials worth the name (the call answers with nobody's).
  if (getsockname(static_cast<int>(handle_), reinterpret_cast<sockaddr*>(&a), &alen) != 0 || a.ss_family != AF_UNIX)
    return false;
  peer.uid = c.uid;
  peer.gid = c.gid;
  peer.pid = c.pid;
  return true;
}

std::string Socket::PeerAddress() const {
  if (handle_ == -1) return std::string();
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (getpeername(static_cast<int>(handle_), reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.ss_family != AF_INET)
    return std::string();
  char text[INET_ADDRSTRLEN] = {};
  if (inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&a)->sin_addr, text, sizeof text) == nullptr)
    return std::string();
  return text;
}

// Connects without blocking so that the wait can be bounded, then returns the socket to blocking
// mode. A nonzero `fromHost` picks the source address 127.0.0.fromHost. On failure the result is
// an empty socket and `error` has the reason.
Socket ConnectLoopback(uint16_t port, unsigned timeoutMs, std::string& error, uint8_t fromHost) {
  error.clear();
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    error = strerror(errno);
    return Socket();
  }
  // From here `s` owns the descriptor, so each early return closes it. The error text is taken
  // before that, because closing may change errno.
  Socket s(fd);
  if (fromHost != 0) {
    // Port 0 leaves the choice of the source port to the system.
    sockaddr_in from = LoopbackAddress(0, fromHost);
    if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      error = strerror(errno);
      return Socket();
    }
  }
  sockaddr_in a = LoopbackAddress(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (errno != EINPROGRESS) {
      error = strerror(errno);
      return Socket();
    }
    if (PollOne(fd, POLLOUT, timeoutMs) != 1) {
      error = "no answer within " + std::to_string(timeoutMs) + " ms";
      return Socket();
    }
    // Becoming writable only says that the attempt has ended; SO_ERROR tells whether it succeeded.
    int so = 0;
    socklen_t len = sizeof so;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &so, &len) != 0 || so != 0) {
      error = strerror(so != 0 ? so : errno);
      return Socket();
    }
  }
  // Left non-blocking, the socket would make ReceiveExact fail whenever no data had arrived yet,
  // and SetTimeouts would have no effect.
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    error = strerror(errno);
    return Socket();
  }
  // Small messages go out at once instead of waiting to be joined with later ones.
  int one = 1;
  (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return s;
}

ListenSocket::~ListenSocket() { Close(); }

// Serves both kinds of listener: `folder_` is -1 for TCP, so the removal of a name applies to
// local sockets only. It may be called repeatedly, and both listen methods call it first.
void ListenSocket::Close() {
  if (handle_ != -1) close(static_cast<int>(handle_));
  handle_ = -1;
  port_ = 0;
  if (folder_ != -1) {
    // Only the socket this object bound: a later server's socket under the name stays.
    struct stat st {};
    const int dir = static_cast<int>(folder_);
    // Device and inode must match those ListenLocal recorded. The name is looked up in the folder
    // held open since then, so renaming the folder doesn't lead the removal elsewhere.
    if (fstatat(dir, localName_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(st.st_mode) &&
        static_cast<uint64_t>(st.st_dev) == boundDevice_ && static_cast<uint64_t>(st.st_ino) == boundIndex_)
      (void)unlinkat(dir, localName_.c_str(), 0);
    close(dir);
  }
  folder_ = -1;
  localName_.clear();
  boundDevice_ = boundIndex_ = 0;
}

bool ListenSocket::Listen(uint16_t port, std::string& error) {
  Close();
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = strerror(errno);
    return false;
  }
  // Lets a restarted server bind its port while old connections on it are still in TIME_WAIT.
  int one = 1;
  (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = LoopbackAddress(port);
  socklen_t len = sizeof a;
  // With port 0 the system chooses one; getsockname then writes it into `a`, from which `port_` is
  // taken.
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, kBacklog) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    error = strerror(errno);
    close(fd);
    return false;
  }
  handle_ = fd;
  port_ = ntohs(a.sin_port);
  return true;
}

// A timeout, a signal and an error all give an empty socket, so a serving loop gets the chance to
// look at StopSignalled between calls.
Socket ListenSocket::Accept(unsigned timeoutMs) {
  if (handle_ == -1 || PollOne(static_cast<int>(handle_), POLLIN, timeoutMs) != 1) return Socket();
  int fd = accept4(static_cast<int>(handle_), nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return Socket();
  // On a local socket this option fails, and the result is ignored because both kinds of listener
  // accept through here.
  int one = 1;
  (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return Socket(fd);
}

// ---- Local sockets ----

namespace {

// The path by which a name in an open folder is reached: through the folder's descriptor, so
// that what is bound or probed is in the folder that was checked, whatever is renamed meanwhile.
std::string ViaFolder(int dir, const std::string& name) {
  // Looked up once per process. Without /proc the result is empty and callers fall back to the
  // full path. Folder descriptor 7 and "keys.sock" give "/proc/self/fd/7/keys.sock".
  static const bool proc = access("/proc/self/fd", X_OK) == 0;
  if (!proc) return std::string();
  return "/proc/self/fd/" + std::to_string(dir) + "/" + name;
}

// Opens the socket's folder, made when absent, after checking that it is a real folder of this
// user's that nobody else may write to; then gives it the mode (and group) asked for.
int OpenOwnFolder(const std::string& folder, const LocalSocketAccess& access, std::string& error) {
  // With a group, its members may enter and list the folder but not create or remove names in it.
  // A folder already there is accepted at this step and judged below.
  const mode_t wanted = access.group ? 0750 : 0700;
  if (mkdir(folder.c_str(), wanted) != 0 && errno != EEXIST) {
    error = "cannot make the folder " + folder + ": " + Errno();
    return -1;
  }
  // From here on the checks and changes go through this descriptor, so they apply to one and the
  // same folder even if its path is renamed.
  int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) {
    error = errno == ELOOP || errno == ENOTDIR ? folder + " is not a folder (a link or a file is there)"
                                               : "cannot open the folder " + folder + ": " + Errno();
    return -1;
  }
  struct stat st {};
  if (fstat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) {
    error = folder + " is not a folder";
    close(dir);
    return -1;
  }
  if (st.st_uid != geteuid()) {
    error = folder + " belongs to user " + std::to_string(st.st_uid) + ", not to this user";
    close(dir);
    return -1;
  }
  // Another user who could write there could have left anything inside: refused. Read and
  // search rights alone are taken back.
  if ((st.st_mode & 022) != 0) {
    error = folder + " may be written by its group or others (mode " + Octal(st.st_mode) + ")";
    close(dir);
    return -1;
  }
  // A uid of -1 leaves the owner as it is.
  if (access.group && st.st_gid != access.gid && fchown(dir, static_cast<uid_t>(-1), access.gid) != 0) {
    error = "cannot give the folder " + folder + " to group " + std::to_string(access.gid) + ": " + Errno();
    close(dir);
    return -1;
  }
  // Without a group, an existing 0755 folder passes the write check and is narrowed to 0700. This
  // also restores bits that the umask took from a folder just made.
  if ((st.st_mode & 07777) != wanted && fchmod(dir, wanted) != 0) {
    error = "cannot set the mode of " + folder + ": " + Errno();
    close(dir);
    return -1;
  }
  return dir;
}

// What is at `name` in the folder: nothing (or a dead server's socket of ours, now removed) is
// true; a live server, a file or another user's socket is false with the reason.
bool ClearName(int dir, const std::string& name, const std::string& path, std::string& error) {
  struct stat st {};
  // A link is looked at itself and not followed, so it fails the socket test below even if it
  // leads to a socket.
  if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return true;
    error = "cannot look at " + path + ": " + Errno();
    return false;
  }
  if (!S_ISSOCK(st.st_mode) || st.st_uid != geteuid()) {
    error = path + " is there and is not a socket of this user's";
    return false;
  }
  std::string via = ViaFolder(dir, name);
  sockaddr_un a;
  if (!LocalAddress(via.empty() ? path : via, a)) {
    error = "the socket path " + path + " is too long";
    return false;
  }
  int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (probe < 0) {
    error = Errno();
    return false;
  }
  // Only a connection attempt tells a live socket from a leftover one: success or a full backlog
  // (EAGAIN) means a listener, ECONNREFUSED means that the file remains without one. Other answers
  // leave the file in place.
  const int rc = connect(probe, reinterpret_cast<sockaddr*>(&a), sizeof a);
  const int code = errno;
  close(probe);
  if (rc == 0 || code == EAGAIN) {
    error = "another server is listening on " + path;
    return false;
  }
  if (code != ECONNREFUSED) {
    error = "cannot tell whether a server listens on " + path + ": " + strerror(code);
    return false;
  }
  if (unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) {
    error = "cannot remove the stale socket " + path + ": " + Errno();
    return false;
  }
  return true;
}

}  // namespace

bool LocalSocketsSupported() { return true; }

// Only picks a path and creates nothing; ListenLocal makes the last folder. The runtime folder is
// used if it is absolute, this user's, not writable by others and short enough; otherwise the name
// under /tmp carries the user id, which keeps users apart.
std::string DefaultLocalSocketPath() {
  std::string runtime;
  if (GetEnv("XDG_RUNTIME_DIR", runtime) && !runtime.empty() && runtime[0] == '/') {
    while (runtime.size() > 1 && runtime.back() == '/') runtime.pop_back();
    struct stat st {};
    if (stat(runtime.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 022) == 0 &&
        access(runtime.c_str(), W_OK | X_OK) == 0) {
      std::string path = runtime + "/korvex-vkey/keys.sock";
      if (path.size() <= kMaxLocalPath) return path;
    }
  }
  return "/tmp/korvex-vkey-" + std::to_string(geteuid()) + "/keys.sock";
}

Socket ConnectLocal(const std::string& path, unsigned timeoutMs, std::string& error) {
  error.clear();
  sockaddr_un a;
  if (path.empty() || path[0] != '/' || !LocalAddress(path, a)) {
    error = "not an absolute socket path of at most " + std::to_string(kMaxLocalPath) + " bytes";
    return Socket();
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    error = Errno();
    return Socket();
  }
  Socket s(fd);
  // A full backlog answers at once: tried again until the time is up.
  const uint64_t until = MonotonicMs() + timeoutMs;
  for (;;) {
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) break;
    if (errno == EINTR) continue;
    // The deadline was fixed before the loop, so retries share one time limit. With a timeout of 0
    // a full backlog is reported after the first try.
    if (errno == EAGAIN && MonotonicMs() < until) {
      SleepMs(20);
      continue;
    }
    if (errno == EINPROGRESS) {
      const uint64_t now = MonotonicMs();
      int so = 0;
      socklen_t len = sizeof so;
      // The comparison keeps the unsigned subtraction from wrapping to a huge wait once the
      // deadline has passed.
      if (PollOne(fd, POLLOUT, static_cast<unsigned>(until > now ? until - now : 0)) != 1 ||
          getsockopt(fd, SOL_SOCKET, SO_ERROR, &so, &len) != 0 || so != 0) {
        error = so != 0 ? strerror(so) : "no answer within " + std::to_string(timeoutMs) + " ms";
        return Socket();
      }
      break;
    }
    error = errno == EAGAIN ? "no answer within " + std::to_string(timeoutMs) + " ms" : Errno();
    return Socket();
  }
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    error = Errno();
    return Socket();
  }
  return s;
}

bool CurrentUserId(uint32_t& uid) {
  uid = geteuid();
  return true;
}

// A group's name goes before its number: a group named "100" is found by name even if its id
// differs. A number is accepted without checking that such a group exists.
bool LookUpGroup(const std::string& name, uint32_t& gid, std::string& error) {
  if (name.empty() || name.size() > 64) {
    error = "no group '" + name.substr(0, 64) + "'";
    return false;
  }
  std::vector<char> buf(16384);
  group g{};
  group* found = nullptr;
  int rc = 0;
  // The entry's strings live in `buf`, which doubles from 16 KiB to at most 4 MiB while the system
  // reports it too small.
  while ((rc = getgrnam_r(name.c_str(), &g, buf.data(), buf.size(), &found)) == ERANGE && buf.size() < (1u << 22))
    buf.resize(buf.size() * 2);
  if (rc == 0 && found != nullptr) {
    gid = found->gr_gid;
    return true;
  }
  // Nine digits reach at most 999999999, which fits 32 bits, so the conversion can't overflow.
  if (name.find_first_not_of("0123456789") == std::string::npos && name.size() <= 9) {
    gid = static_cast<uint32_t>(std::strtoul(name.c_str(), nullptr, 10));
    return true;
  }
  error = "no group '" + name + "'";
  return false;
}

// Tries the cheapest answers first: the group the peer runs with, then its account's primary
// group, then the full list from the account database. A user without an account entry matches
// only by the first.
bool PeerInGroup(const PeerCredentials& peer, uint32_t gid) {
  if (peer.gid == gid) return true;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  int rc = 0;
  while ((rc = getpwuid_r(peer.uid, &pw, buf.data(), buf.size(), &found)) == ERANGE && buf.size() < (1u << 22))
    buf.resize(buf.size() * 2);
  if (rc != 0 || found == nullptr || found->pw_name == nullptr) return false;
  if (found->pw_gid == gid) return true;
  std::vector<gid_t> groups(64);
  for (int attempt = 0; attempt < 8; ++attempt) {
    int n = static_cast<int>(groups.size());
    // When the list doesn't fit, the call fails and leaves the needed count in `n`. It is tried
    // again at that size, a few times over since memberships may grow in between; a count that
    // doesn't exceed the present size would bring no progress and ends the search.
    if (getgrouplist(found->pw_name, found->pw_gid, groups.data(), &n) >= 0) {
      for (int i = 0; i < n; ++i)
        if (groups[static_cast<size_t>(i)] == gid) return true;
      return false;
    }
    if (n <= static_cast<int>(groups.size()) || n > 65536) return false;
    groups.resize(static_cast<size_t>(n));
  }
  return false;
}

bool ListenSocket::ListenLocal(const std::string& path, const LocalSocketAccess& access, std::string& error) {
  Close();
  const size_t slash = path.rfind('/');
  if (path.empty() || path[0] != '/' || path.size() > kMaxLocalPath || path.find('\0') != std::string::npos) {
    error = "the socket path must be absolute and at most " + std::to_string(kMaxLocalPath) + " bytes";
    return false;
  }
  // "/run/a/keys.sock" splits into "/run/a" and "keys.sock"; for a socket directly under the root
  // the folder is "/" rather than empty.
  const std::string folder = slash == 0 ? "/" : path.substr(0, slash), name = path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") {
    error = path + " names no socket file";
    return false;
  }
  int dir = OpenOwnFolder(folder, access, error);
  if (dir < 0) return false;
  if (!ClearName(dir, name, path, error)) {
    close(dir);
    return false;
  }
  std::string via = ViaFolder(dir, name);
  sockaddr_un a;
  if (!LocalAddress(via.empty() ? path : via, a)) {
    error = "the socket path " + path + " is too long";
    close(dir);
    return false;
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = Errno();
    close(dir);
    return false;
  }
  // Until its mode is set the socket is reached through a folder nobody else may enter (or, with
  // a group, may not write to: connecting needs write on the socket, which the group gets last).
  struct stat st {};
  const mode_t mode = access.group ? 0660 : 0600;
  // bind fails if something took the name after ClearName, and never replaces it. The name is
  // therefore not removed on this path: it may not be ours.
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    error = Errno();
    close(fd);
    close(dir);
    return false;
  }
  // The group is set before the mode opens the socket to it, and listen comes last, so connections
  // are refused until the rights are in place. The fstatat in between records the identity that
  // Close compares.
  if ((access.group && fchownat(dir, name.c_str(), static_cast<uid_t>(-1), access.gid, AT_SYMLINK_NOFOLLOW) != 0) ||
      fchmodat(dir, name.c_str(), mode, 0) != 0 || fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISSOCK(st.st_mode) || listen(fd, kBacklog) != 0) {
    error = Errno();
    (void)unlinkat(dir, name.c_str(), 0);
    close(fd);
    close(dir);
    return false;
  }
  // The object takes over both descriptors; the folder's stays open until Close needs it to remove
  // the name.
  handle_ = fd;
  folder_ = dir;
  localName_ = name;
  boundDevice_ = static_cast<uint64_t>(st.st_dev);
  boundIndex_ = static_cast<uint64_t>(st.st_ino);
  return true;
}

void WatchStopSignals() {
  // No SA_RESTART is set, and poll is interrupted by these signals in any case; PollOne then
  // returns 0 and the caller can check the flag.
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
  // Applies to the whole process, so a plain write to a closed pipe also returns an error instead
  // of ending it.
  signal(SIGPIPE, SIG_IGN);
}

// Stays true once a signal has come, since the flag is never set back.
bool StopSignalled() { return g_stop.load() != 0; }

}  // namespace korvex::platform
