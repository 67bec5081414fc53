// Windows backend of the loopback sockets (Winsock; NetStartup has run WSAStartup) and the
// stop signals. Every address is 127.0.0.1, built here from the port alone.
#include <winsock2.h>
#include <windows.h>
#include <ws2tcpip.h>

#include <cstring>

#include "platform/platform.h"

namespace korvex::platform {

namespace {

sockaddr_in LoopbackAddress(uint16_t port, uint8_t host = 1) {
  sockaddr_in a;
  std::memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl((INADDR_LOOPBACK & 0xFFFFFF00u) | host);
  return a;
}

const char kNoLocalSockets[] = "local (Unix-domain) sockets are not used on Windows; give 127.0.0.1:PORT";

// -1 marks "no socket" in the classes here. The explicit test matters on 32-bit Windows, where a
// plain cast of INVALID_SOCKET would give 4294967295.
long long FromSocket(SOCKET s) { return s == INVALID_SOCKET ? -1 : static_cast<long long>(s); }
SOCKET ToSocket(long long h) { return static_cast<SOCKET>(h); }

// Splits milliseconds into seconds and microseconds: 1500 becomes 1 s and 500000 us.
timeval Interval(unsigned ms) {
  timeval tv;
  tv.tv_sec = static_cast<long>(ms / 1000);
  tv.tv_usec = static_cast<long>((ms % 1000) * 1000);
  return tv;
}

// 1 when the socket is ready for the asked direction, 0 on timeout, -1 on error.
int SelectOne(SOCKET s, bool forWrite, unsigned ms) {
  // Winsock reports a failed non-blocking connect in the error set, not the write set. Without it
  // a refused connection would look like a timeout.
  fd_set set, errors;
  FD_ZERO(&set);
  FD_ZERO(&errors);
  FD_SET(s, &set);
  FD_SET(s, &errors);
  timeval tv = Interval(ms);
  // Winsock ignores the first argument. The call changes the sets to hold only what is ready, so a
  // positive count without `s` in `set` means the error set fired.
  int n = select(0, forWrite ? nullptr : &set, forWrite ? &set : nullptr, &errors, &tv);
  if (n < 0) return -1;
  if (n == 0) return 0;
  return FD_ISSET(s, &set) ? 1 : -1;
}

std::string WsaText(int code) { return "Winsock error " + std::to_string(code); }

volatile LONG g_stop = 0;

// Windows calls this on a thread of its own, hence the interlocked write. TRUE marks the event as
// handled, so Ctrl+C does not end the process and the program can stop by polling StopSignalled.
BOOL WINAPI OnConsoleEvent(DWORD) {
  InterlockedExchange(&g_stop, 1);
  return TRUE;
}

}  // namespace

Socket::~Socket() { Close(); }

// The source is left at -1, so only one object closes the handle.
Socket::Socket(Socket&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }

Socket& Socket::operator=(Socket&& other) noexcept {
  // Without this test a self-move would close the socket and lose it.
  if (this != &other) {
    Close();
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

void Socket::Close() {
  if (handle_ != -1) closesocket(ToSocket(handle_));
  handle_ = -1;
}

// send may take fewer bytes than offered, so it repeats until all are accepted. Pieces of at most
// 1 MiB keep the cast to int in range. After false an unknown part may have gone out, so the
// stream cannot be resumed; a length of 0 gives true on an open socket.
bool Socket::SendAll(const uint8_t* data, size_t length) {
  if (handle_ == -1) return false;
  size_t done = 0;
  while (done < length) {
    size_t chunk = length - done > 1u << 20 ? 1u << 20 : length - done;
    int n = send(ToSocket(handle_), reinterpret_cast<const char*>(data + done), static_cast<int>(chunk), 0);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Fills the whole buffer or fails. Bytes received before a failure are in `data`, but their count
// is lost. A timeout from SetTimeouts applies to each recv, so a slow peer can stretch the total
// well past it.
bool Socket::ReceiveExact(uint8_t* data, size_t length) {
  if (handle_ == -1) return false;
  size_t done = 0;
  while (done < length) {
    size_t chunk = length - done > 1u << 20 ? 1u << 20 : length - done;
    int n = recv(ToSocket(handle_), reinterpret_cast<char*>(data + done), static_cast<int>(chunk), 0);
    if (n <= 0) return false;  // closed, error or timeout
    done += static_cast<size_t>(n);
  }
  return true;
}

// One recv: a positive count may be less than `length`, 0 means the peer closed its side (or
// `length` was 0), and -1 is an error, a timeout or a closed socket.
long Socket::ReceiveSome(uint8_t* data, size_t length) {
  if (handle_ == -1) return -1;
  int chunk = length > 1u << 20 ? 1 << 20 : static_cast<int>(length);
  int n = recv(ToSocket(handle_), reinterpret_cast<char*>(data), chunk, 0);
  return n < 0 ? -1 : static_cast<long>(n);
}

bool Socket::SetTimeouts(unsigned milliseconds) {
  if (handle_ == -1) return false;
  // Winsock takes these timeouts as a DWORD of milliseconds, not a timeval; 0 means wait without
  // limit.
  DWORD ms = milliseconds;
  const char* p = reinterpret_cast<const char*>(&ms);
  return setsockopt(ToSocket(handle_), SOL_SOCKET, SO_RCVTIMEO, p, sizeof ms) == 0 &&
         setsockopt(ToSocket(handle_), SOL_SOCKET, SO_SNDTIMEO, p, sizeof ms) == 0;
}

// 1 also when the peer has closed: the receive that follows then returns 0 at once.
int Socket::WaitReadable(unsigned milliseconds) {
  if (handle_ == -1) return -1;
  return SelectOne(ToSocket(handle_), false, milliseconds);
}

void Socket::ShutdownSend() {
  if (handle_ != -1) (void)shutdown(ToSocket(handle_), SD_SEND);
}

bool Socket::Peer(PeerCredentials&) const { return false; }

std::string Socket::PeerAddress() const {
  if (handle_ == -1) return std::string();
  sockaddr_in a;
  std::memset(&a, 0, sizeof a);
  int len = sizeof a;
  if (getpeername(ToSocket(handle_), reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET)
    return std::string();
  const uint32_t v = ntohl(a.sin_addr.s_addr);
  return std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 255) + "." + std::to_string((v >> 8) & 255) + "." +
         std::to_string(v & 255);
}

bool LocalSocketsSupported() { return false; }

std::string DefaultLocalSocketPath() { return std::string(); }

Socket ConnectLocal(const std::string&, unsigned, std::string& error) {
  error = kNoLocalSockets;
  return Socket();
}

bool CurrentUserId(uint32_t&) { return false; }

bool LookUpGroup(const std::string&, uint32_t&, std::string& error) {
  error = "groups are not used on Windows";
  return false;
}

bool PeerInGroup(const PeerCredentials&, uint32_t) { return false; }

bool ListenSocket::ListenLocal(const std::string&, const LocalSocketAccess&, std::string& error) {
  error = kNoLocalSockets;
  return false;
}

Socket ConnectLoopback(uint16_t port, unsigned timeoutMs, std::string& error, uint8_t fromHost) {
  error.clear();
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) {
    error = WsaText(WSAGetLastError());
    return Socket();
  }
  Socket owned(FromSocket(s));
  if (fromHost != 0) {
    sockaddr_in from = LoopbackAddress(0, fromHost);
    if (bind(s, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      error = WsaText(WSAGetLastError());
      return Socket();
    }
  }
  u_long nonBlocking = 1;
  if (ioctlsocket(s, FIONBIO, &nonBlocking) != 0) {
    error = WsaText(WSAGetLastError());
    return Socket();
  }
  sockaddr_in a = LoopbackAddress(port);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    int code = WSAGetLastError();
    if (code != WSAEWOULDBLOCK && code != WSAEINPROGRESS) {
      error = WsaText(code);
      return Socket();
    }
    int ready = SelectOne(s, true, timeoutMs);
    if (ready != 1) {
      int so = 0;
      int len = sizeof so;
      getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so), &len);
      error = ready == 0 ? "no answer within " + std::to_string(timeoutMs) + " ms"
                         : WsaText(so != 0 ? so : WSAECONNREFUSED);
      return Socket();
    }
  }
  nonBlocking = 0;
  if (ioctlsocket(s, FIONBIO, &nonBlocking) != 0) {
    error = WsaText(WSAGetLastError());
    return Socket();
  }
  BOOL one = TRUE;
  (void)setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  return owned;
}

ListenSocket::~ListenSocket() { Close(); }

void ListenSocket::Close() {
  if (handle_ != -1) closesocket(ToSocket(handle_));
  handle_ = -1;
  port_ = 0;
}

bool ListenSocket::Listen(uint16_t port, std::string& error) {
  Close();
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) {
    error = WsaText(WSAGetLastError());
    return false;
  }
  // Exclusive use, so that no other program can take the same port alongside.
  BOOL one = TRUE;
  (void)setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
  sockaddr_in a = LoopbackAddress(port);
  int len = sizeof a;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 64) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    error = WsaText(WSAGetLastError());
    closesocket(s);
    return false;
  }
  handle_ = FromSocket(s);
  port_ = ntohs(a.sin_port);
  return true;
}

// A closed Socket stands for timeout, error and a listener that is not open alike; callers cannot
// tell them apart.
Socket ListenSocket::Accept(unsigned timeoutMs) {
  if (handle_ == -1 || SelectOne(ToSocket(handle_), false, timeoutMs) != 1) return Socket();
  SOCKET c = accept(ToSocket(handle_), nullptr, nullptr);
  if (c == INVALID_SOCKET) return Socket();
  BOOL one = TRUE;
  (void)setsockopt(c, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  return Socket(FromSocket(c));
}

void WatchStopSignals() { SetConsoleCtrlHandler(OnConsoleEvent, TRUE); }

// Swapping 0 for 0 changes nothing and serves as an atomic read. Nothing here resets the flag, so
// once set it stays set.
bool StopSignalled() { return InterlockedCompareExchange(&g_stop, 0, 0) != 0; }

}  // namespace korvex::platform
