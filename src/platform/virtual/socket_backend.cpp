// Virtual keys over a loopback or local socket: the library's client backend. The client keeps one
// connection for all its virtual keys; when it breaks, every virtual key opened over it is dead
// (the server has closed them), and the next enumeration connects afresh.
#include "platform/virtual/socket_backend.h"

#include <algorithm>
#include <cstring>

#include "platform/virtual/socket_wire.h"

namespace korvex::platform {

// Carries device calls to a key server on the loopback address, one request frame and one reply
// frame at a time. SocketDeviceBackend and MakeSocketBackend build a SocketBackend on a shared
// Link, which owns the socket; enumerating or opening connects it when needed, and the
// SocketDevice objects opened keep the Link alive and talk through it. The Link's lock is held
// across a request and its reply, so threads take turns. A generation number, moved on at every
// connect and drop, tells a device whether its own connection still stands.
bool ParseLoopbackAddress(const std::string& text, uint16_t& port) {
  static const char kHost[] = "127.0.0.1:";
  const size_t hostLen = sizeof kHost - 1;
  // The prefix is 10 characters, so a text of 11 to 15 passes: one to five digits, whose largest
  // value, 99999, cannot overflow 32 bits.
  if (text.size() <= hostLen || text.size() > hostLen + 5 || text.compare(0, hostLen, kHost) != 0) return false;
  uint32_t value = 0;
  for (size_t i = hostLen; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  // A leading zero is refused, so port 08080 fails although its value is in range. The caller's
  // port is written only on success.
  if (text[hostLen] == '0' || value == 0 || value > 65535) return false;
  port = static_cast<uint16_t>(value);
  return true;
}

bool ParseLocalAddress(const std::string& text, std::string& path) {
  static const char kScheme[] = "unix:";
  const size_t schemeLen = sizeof kScheme - 1;
  if (text.size() <= schemeLen + 1 || text.size() > schemeLen + kMaxLocalPath ||
      text.compare(0, schemeLen, kScheme) != 0)
    return false;
  std::string p = text.substr(schemeLen);
  if (p[0] != '/' || p.find('\0') != std::string::npos || p.back() == '/') return false;
  path = std::move(p);
  return true;
}

namespace {

using namespace vkeynet;

constexpr unsigned kConnectTimeoutMs = 2000;
constexpr unsigned kCallTimeoutMs = 5000;
constexpr unsigned kListPollMs = 500;
constexpr unsigned kRefusalReadMs = 500;

// Ensure, Call and Drop do not lock for themselves: their callers hold this guard on the Link's
// lock first.
struct Guard {
  explicit Guard(RecursiveLock& l) : lock(l) { lock.Lock(); }
  ~Guard() { lock.Unlock(); }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
  RecursiveLock& lock;
};

// Where the server is: TCP on 127.0.0.1, or a local socket.
struct Address {
  enum class Kind { kInvalid, kLoopback, kLocal } kind = Kind::kInvalid;
  uint16_t port = 0;
  std::string path;
  std::string text;  // as given, for messages
};

// What one try to reach the server found.
enum class Reach { kConnected, kNoServer, kRefused };

// The connection to the server, shared by the backend and its open virtual keys.
class Link {
 public:
  explicit Link(Address address) : address_(std::move(address)) {
    if (address_.text.size() > 128) address_.text.resize(128);
  }

  RecursiveLock& Lock() { return lock_; }
  uint64_t Generation() const { return generation_; }
  bool Connected() const { return socket_.Valid(); }
  // Whether the last call ended because the server turned this client away.
  bool Refused() const { return refused_; }

  // Connects when there is no connection yet. kNoServer and kRefused come with one message: no
  // server, or one this client does not use (a local server of another user) or that refused it.
  Reach Ensure() {
    if (socket_.Valid()) return Reach::kConnected;
    refused_ = false;
    switch (address_.kind) {
      case Address::Kind::kInvalid:
        Report("virtual keys: KORVEX_VKEY_ADDR '" + address_.text +
               "' is not 127.0.0.1:PORT (only the loopback address is used) nor unix:/PATH; no virtual key is "
               "attached");
        return Reach::kNoServer;
      case Address::Kind::kLocal:
        if (!LocalSocketsSupported()) {
          Report("virtual keys: KORVEX_VKEY_ADDR '" + address_.text +
                 "': local sockets are not used on this system (give 127.0.0.1:PORT); no virtual key is attached");
          return Reach::kNoServer;
        }
        return ConnectLocalServer();
      case Address::Kind::kLoopback:
        break;
    }
    std::string error;
    socket_ = ConnectLoopback(address_.port, kConnectTimeoutMs, error);
    if (!socket_.Valid()) {
      Report("virtual keys: no key server at " + address_.text + " (" + error + "); no virtual key is attached");
      return Reach::kNoServer;
    }
    ++generation_;
    return Reach::kConnected;
  }

  // One request and its reply over the present connection; any failure drops the connection.
  bool Call(const Bytes& request, Bytes& reply, unsigned timeoutMs) {
    if (!socket_.Valid()) return false;
    const bool sent = socket_.SetTimeouts(timeoutMs) && WriteFrame(socket_, request);
    // A server that turns us away has sent its refusal on accepting, so it may be waiting even
    // when the request could not go (the server had already closed).
    const bool got = ReadFrame(socket_, reply, sent ? timeoutMs : kRefusalReadMs);
    uint8_t why = 0;
    if (got && DecodeRefusal(reply, why)) {
      refused_ = true;
      Drop("virtual keys: the key server refused the connection (" + RefusalText(why) + "; " + address_.text +
           "); no virtual key is attached");
      return false;
    }
    if (sent && got && reply[0] == (request[0] | kReplyBit)) {
      diagnostic_.clear();
      return true;
    }
    Drop("virtual keys: the key server at " + address_.text + " stopped answering; its keys are detached");
    return false;
  }

  void Drop(const std::string& why) {
    socket_.Close();
    ++generation_;
    Report(why);
  }

  std::string Diagnostic() {
    Guard g(lock_);
    return diagnostic_;
  }

 private:
  // A local server is used only when it runs as this user or as root: anyone may bind a socket
  // at a path the user names, and a server of another user would see every PIN and key asked.
  Reach ConnectLocalServer() {
    std::string error;
    Socket s = ConnectLocal(address_.path, kConnectTimeoutMs, error);
    if (!s.Valid()) {
      Report("virtual keys: no key server at " + address_.text + " (" + error + "); no virtual key is attached");
      return Reach::kNoServer;
    }
    PeerCredentials peer;
    uint32_t me = 0;
    if (!s.Peer(peer) || !CurrentUserId(me)) {
      Report("virtual keys: cannot tell who runs the key server at " + address_.text +
             "; it is not used, no virtual key is attached");
      refused_ = true;
      return Reach::kRefused;
    }
    if (peer.uid != me && peer.uid != 0) {
      Report("virtual keys: the key server at " + address_.text + " runs as user " + std::to_string(peer.uid) +
             ", not as this user or root; it is not used, no virtual key is attached");
      refused_ = true;
      return Reach::kRefused;
    }
    socket_ = std::move(s);
    ++generation_;
    return Reach::kConnected;
  }

  void Report(const std::string& text) {
    // One line per distinct problem, not one per scan.
    if (text == diagnostic_) return;
    diagnostic_ = text;
    ReportDiagnostic(text);
  }

  RecursiveLock lock_;
  Address address_;
  Socket socket_;
  uint64_t generation_ = 0;
  bool refused_ = false;
  std::string diagnostic_;
};

class SocketDevice final : public IDevice {
 public:
  SocketDevice(std::shared_ptr<Link> link, uint32_t id)
      : link_(std::move(link)), id_(id), generation_(link_->Generation()) {}

  // Sends a close only while the device's own connection stands, since on a newer one the id could
  // belong to another device. The status in the reply is ignored, but a malformed reply still
  // drops the connection for every device on it.
  ~SocketDevice() override {
    Guard g(link_->Lock());
    if (!Alive()) return;
    Bytes reply;
    bool ok = false;
    if (link_->Call(EncodeClose(id_), reply, kCallTimeoutMs) && !DecodeCloseReply(reply, ok))
      link_->Drop("virtual keys: the key server sent a malformed reply; its keys are detached");
  }

  bool Exchange(PassThroughRequest& r) override {
    if (r.cdbLength > kMaxCdb || r.dataBuffer == nullptr || r.dataIn > 1 || r.dataTransferLength > kMaxData)
      return false;
    ExchangeCall call;
    call.id = id_;
    call.cdbLength = r.cdbLength;
    std::memcpy(call.cdb, r.cdb, r.cdbLength);
    call.dataIn = r.dataIn;
    call.dataLength = r.dataTransferLength;
    call.senseCapacity = static_cast<uint8_t>(std::min<size_t>(r.senseInfoLength, kMaxSense));
    call.timeout = r.timeOutValue;
    if (!call.dataIn) call.data.assign(r.dataBuffer, r.dataBuffer + r.dataTransferLength);
    Bytes request, reply;
    if (!EncodeExchange(call, request)) return false;
    const unsigned timeoutMs = std::min<uint32_t>(r.timeOutValue, 60) * 1000 + kCallTimeoutMs;

    gone_ = false;
    Guard g(link_->Lock());
    if (!Alive() || !link_->Call(request, reply, timeoutMs)) return false;
    ExchangeResult x;
    if (!DecodeExchangeReply(reply, call, x)) {
      link_->Drop("virtual keys: the key server sent a malformed reply; its keys are detached");
      return false;
    }
    if (!x.ok) {
      gone_ = x.gone;
      return false;
    }
    if (call.dataIn && x.dataLength != 0) std::memcpy(r.dataBuffer, x.data.data(), x.dataLength);
    r.dataTransferLength = x.dataLength;
    r.senseInfoLength = x.senseLength;
    std::memcpy(r.sense, x.sense, x.senseLength);
    r.scsiStatus = x.scsiStatus;
    return true;
  }

  // What the server said of the last refusal; a lost connection says nothing of the key.
  bool Gone() override { return gone_; }

 private:
  // Only the connection the virtual key was opened on knows it.
  bool Alive() const { return link_->Connected() && link_->Generation() == generation_; }

  std::shared_ptr<Link> link_;
  uint32_t id_;
  uint64_t generation_;
  bool gone_ = false;
};

class SocketBackend final : public IDeviceBackend {
 public:
  explicit SocketBackend(std::shared_ptr<Link> link) : link_(std::move(link)) {}

  bool EnumerateDiskInterfaces(std::vector<std::string>& paths) override {
    paths.clear();
    Guard g(link_->Lock());
    // A connection broken since the last call is found here and made afresh once.
    // No server is no key attached; a server that refused us (or that we refuse) is a list
    // that cannot be had.
    for (int attempt = 0; attempt < 2; ++attempt) {
      const Reach reach = link_->Ensure();
      if (reach == Reach::kRefused) return false;
      if (reach == Reach::kNoServer) return true;
      Bytes reply;
      const bool fresh = attempt == 1;
      if (!link_->Call(EncodeEnumerate(), reply, kCallTimeoutMs)) {
        if (link_->Refused()) return false;
        if (fresh) return true;
        continue;
      }
      bool ok = false;
      std::vector<std::string> got;
      if (!DecodeEnumerateReply(reply, ok, got)) {
        link_->Drop("virtual keys: the key server sent a malformed reply; its keys are detached");
        return true;
      }
      if (!ok) return false;
      paths = std::move(got);
      return true;
    }
    return true;
  }

  std::unique_ptr<IDevice> OpenDevice(const std::string& path) override {
    if (!ValidPath(path)) return nullptr;
    Guard g(link_->Lock());
    Bytes reply;
    if (link_->Ensure() != Reach::kConnected || !link_->Call(EncodeOpen(path), reply, kCallTimeoutMs)) return nullptr;
    bool ok = false;
    uint32_t id = 0;
    if (!DecodeOpenReply(reply, ok, id)) {
      link_->Drop("virtual keys: the key server sent a malformed reply; its keys are detached");
      return nullptr;
    }
    if (!ok) return nullptr;
    return std::make_unique<SocketDevice>(link_, id);
  }

  // The server sends nothing unasked, so its list is asked for again at a bounded interval.
  std::unique_ptr<IDeviceWatcher> WatchDevices() override { return PollDiskList(*this, kListPollMs); }

  std::string Diagnostic() { return link_->Diagnostic(); }

 private:
  std::shared_ptr<Link> link_;
};

Address ParseAddress(const std::string& text) {
  Address a;
  a.text = text;
  if (ParseLoopbackAddress(text, a.port))
    a.kind = Address::Kind::kLoopback;
  else if (ParseLocalAddress(text, a.path))
    a.kind = Address::Kind::kLocal;
  return a;
}

}  // namespace

IDeviceBackend& SocketDeviceBackend() {
  static SocketBackend* backend = [] {
    std::string text;
    GetEnv("KORVEX_VKEY_ADDR", text);
    return new SocketBackend(std::make_shared<Link>(ParseAddress(text)));
  }();
  return *backend;
}

std::unique_ptr<IDeviceBackend> MakeSocketBackend(uint16_t port) {
  Address a;
  a.kind = port != 0 ? Address::Kind::kLoopback : Address::Kind::kInvalid;
  a.port = port;
  a.text = "127.0.0.1:" + std::to_string(port);
  return std::make_unique<SocketBackend>(std::make_shared<Link>(a));
}

std::unique_ptr<IDeviceBackend> MakeSocketBackend(const std::string& address) {
  return std::make_unique<SocketBackend>(std::make_shared<Link>(ParseAddress(address)));
}

std::string SocketBackendDiagnostic(IDeviceBackend& backend) {
  auto* s = dynamic_cast<SocketBackend*>(&backend);
  return s != nullptr ? s->Diagnostic() : std::string();
}

}  // namespace korvex::platform
