// Linux backend of the loopback sockets and the stop signals. Every address is 127.0.0.1,
// built here from the port alone.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "platform/platform.h"

namespace korvex::platform {

namespace {

// Carries byte streams over loopback TCP and records stop signals in one flag. Connecting and
// accepting both yield a Socket that owns its descriptor and closes it when destroyed. Waits go
// through one poll helper, which returns early on a signal so that the caller can check the flag;
// the send and receive loops instead carry on after one.
sockaddr_in LoopbackAddress(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Returns 1 when ready, 0 on timeout or signal, -1 on failure. An error or hang-up on the
// descriptor also counts as ready, and the call that follows reports it.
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

// Does nothing but the store, as little else is allowed in a signal handler.
void OnStopSignal(int) { g_stop.store(1); }

}  // namespace

Socket::~Socket() { Close(); }

// The source is left at -1, so its destructor does not close the descriptor now owned here.
Socket::Socket(Socket&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }

Socket& Socket::operator=(Socket&& other) noexcept {
  // Without this test, moving a socket onto itself would close its own descriptor.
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

bool Socket::SendAll(const uint8_t* data, size_t length) {
  if (handle_ == -1) return false;
  size_t done = 0;
  while (done < length) {
    // MSG_NOSIGNAL turns a send to a closed peer into an error return instead of a SIGPIPE that
    // could end the process.
    ssize_t n = send(static_cast<int>(handle_), data + done, length - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// On false some bytes may already have been taken from the stream, and their number is not told.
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

// Returns as soon as some bytes are there. Zero means the peer closed its side; -1 covers errors
// and an expired timeout.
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
  tv.tv_sec = milliseconds / 1000;
  // 1500 ms becomes 1 s and 500000 microseconds. Zero in both fields means no timeout.
  tv.tv_usec = static_cast<suseconds_t>((milliseconds % 1000) * 1000);
  int fd = static_cast<int>(handle_);
  return setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0 &&
         setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
}

int Socket::WaitReadable(unsigned milliseconds) {
  if (handle_ == -1) return -1;
  return PollOne(static_cast<int>(handle_), POLLIN, milliseconds);
}

Socket ConnectLoopback(uint16_t port, unsigned timeoutMs, std::string& error) {
  error.clear();
  // Non-blocking, so that connect returns at once and the wait for it can be limited by timeoutMs.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    error = strerror(errno);
    return Socket();
  }
  // From here s owns the descriptor, and each early return closes it.
  Socket s(fd);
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
    int so = 0;
    socklen_t len = sizeof so;
    // Writable only means the attempt has ended; SO_ERROR tells whether it succeeded or, say, was
    // refused.
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &so, &len) != 0 || so != 0) {
      error = strerror(so != 0 ? so : errno);
      return Socket();
    }
  }
  int flags = fcntl(fd, F_GETFL);
  // Back to blocking mode: SendAll and ReceiveExact would take "try again" for a failure.
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    error = strerror(errno);
    return Socket();
  }
  int one = 1;
  (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return s;
}

ListenSocket::~ListenSocket() { Close(); }

void ListenSocket::Close() {
  if (handle_ != -1) close(static_cast<int>(handle_));
  handle_ = -1;
  port_ = 0;
}

// With port 0 the system picks a free port, which getsockname reads back into port_.
bool ListenSocket::Listen(uint16_t port, std::string& error) {
  Close();
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = strerror(errno);
    return false;
  }
  // Lets a restarted listener bind its port while old connections linger in TIME_WAIT.
  int one = 1;
  (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = LoopbackAddress(port);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    error = strerror(errno);
    close(fd);
    return false;
  }
  handle_ = fd;
  port_ = ntohs(a.sin_port);
  return true;
}

Socket ListenSocket::Accept(unsigned timeoutMs) {
  // An empty Socket stands for a timeout, a signal or a failure alike.
  if (handle_ == -1 || PollOne(static_cast<int>(handle_), POLLIN, timeoutMs) != 1) return Socket();
  int fd = accept4(static_cast<int>(handle_), nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return Socket();
  // Small messages go out at once rather than waiting for earlier ones to be acknowledged.
  int one = 1;
  (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return Socket(fd);
}

void WatchStopSignals() {
  // The zeroed flags leave out SA_RESTART, so a signal interrupts a blocking call with EINTR.
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

// Once set, the flag stays set for the life of the process.
bool StopSignalled() { return g_stop.load() != 0; }

}  // namespace korvex::platform
