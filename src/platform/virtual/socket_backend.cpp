// Virtual keys over a loopback socket: the message codec, the client backend and the server
// loop. The client keeps one connection for all its keys; when it breaks, every key opened
// over it is dead (the server has closed them), and the next enumeration connects afresh.
#include "platform/virtual/socket_backend.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>

namespace korvex::platform {

bool ParseLoopbackAddress(const std::string& text, uint16_t& port) {
  static const char kHost[] = "127.0.0.1:";
  const size_t hostLen = sizeof kHost - 1;
  if (text.size() <= hostLen || text.size() > hostLen + 5 || text.compare(0, hostLen, kHost) != 0)
    return false;
  uint32_t value = 0;
  for (size_t i = hostLen; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (text[hostLen] == '0' || value == 0 || value > 65535) return false;
  port = static_cast<uint16_t>(value);
  return true;
}

namespace vkeynet {

namespace {

void Put16(Bytes& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}

void Put32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Bounds-checked reading of a body: every call fails once the body is short.
class Reader {
 public:
  explicit Reader(const Bytes& b) : b_(b) {}
  bool U8(uint8_t& v) {
    if (b_.size() - pos_ < 1) return false;
    v = b_[pos_++];
    return true;
  }
  bool U16(uint32_t& v) {
    if (b_.size() - pos_ < 2) return false;
    v = uint32_t{b_[pos_]} | uint32_t{b_[pos_ + 1]} << 8;
    pos_ += 2;
    return true;
  }
  bool U32(uint32_t& v) {
    if (b_.size() - pos_ < 4) return false;
    v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | b_[pos_ + static_cast<size_t>(i)];
    pos_ += 4;
    return true;
  }
  bool Take(uint8_t* out, size_t n) {
    if (b_.size() - pos_ < n) return false;
    if (n != 0) std::memcpy(out, b_.data() + pos_, n);
    pos_ += n;
    return true;
  }
  bool Type(uint8_t expected) {
    uint8_t t = 0;
    return U8(t) && t == expected;
  }
  bool Status(bool& ok) {
    uint8_t s = 2;
    if (!U8(s) || s > 1) return false;
    ok = s == 0;
    return true;
  }
  bool Done() const { return pos_ == b_.size(); }

 private:
  const Bytes& b_;
  size_t pos_ = 0;
};

bool ValidPath(const std::string& p) {
  return !p.empty() && p.size() <= kMaxPathLength && p.find('\0') == std::string::npos;
}

bool ReadPath(Reader& r, std::string& path) {
  uint32_t len = 0;
  if (!r.U16(len) || len == 0 || len > kMaxPathLength) return false;
  std::string p(len, '\0');
  if (!r.Take(reinterpret_cast<uint8_t*>(p.data()), len) || !ValidPath(p)) return false;
  path = std::move(p);
  return true;
}

void PutPath(Bytes& b, const std::string& path) {
  Put16(b, static_cast<uint32_t>(path.size()));
  b.insert(b.end(), path.begin(), path.end());
}

}  // namespace

Bytes EncodeEnumerate() { return {kEnumerate}; }

Bytes EncodeEnumerateReply(bool ok, const std::vector<std::string>& paths) {
  Bytes b{kEnumerate | kReplyBit, static_cast<uint8_t>(ok ? 0 : 1)};
  std::vector<const std::string*> kept;
  for (const std::string& p : paths)
    if (ValidPath(p) && kept.size() < kMaxPaths) kept.push_back(&p);
  Put16(b, static_cast<uint32_t>(kept.size()));
  for (const std::string* p : kept) PutPath(b, *p);
  return b;
}

bool DecodeEnumerateReply(const Bytes& body, bool& ok, std::vector<std::string>& paths) {
  Reader r(body);
  uint32_t count = 0;
  if (!r.Type(kEnumerate | kReplyBit) || !r.Status(ok) || !r.U16(count) || count > kMaxPaths)
    return false;
  std::vector<std::string> out;
  for (uint32_t i = 0; i < count; ++i) {
    std::string p;
    if (!ReadPath(r, p)) return false;
    out.push_back(std::move(p));
  }
  if (!r.Done()) return false;
  paths = std::move(out);
  return true;
}

Bytes EncodeOpen(const std::string& path) {
  Bytes b{kOpen};
  PutPath(b, path.substr(0, kMaxPathLength));
  return b;
}

bool DecodeOpen(const Bytes& body, std::string& path) {
  Reader r(body);
  return r.Type(kOpen) && ReadPath(r, path) && r.Done();
}

Bytes EncodeOpenReply(bool ok, uint32_t id) {
  Bytes b{kOpen | kReplyBit, static_cast<uint8_t>(ok ? 0 : 1)};
  Put32(b, ok ? id : 0);
  return b;
}

bool DecodeOpenReply(const Bytes& body, bool& ok, uint32_t& id) {
  Reader r(body);
  return r.Type(kOpen | kReplyBit) && r.Status(ok) && r.U32(id) && r.Done() && (!ok || id != 0);
}

bool EncodeExchange(const ExchangeCall& c, Bytes& b) {
  if (c.cdbLength > kMaxCdb || c.dataIn > 1 || c.dataLength > kMaxData ||
      c.senseCapacity > kMaxSense || (!c.dataIn && c.data.size() != c.dataLength))
    return false;
  b.clear();
  b.reserve(32 + (c.dataIn ? 0 : c.data.size()));
  b.push_back(kExchange);
  Put32(b, c.id);
  b.push_back(c.cdbLength);
  b.insert(b.end(), c.cdb, c.cdb + c.cdbLength);
  b.push_back(c.dataIn);
  Put32(b, c.dataLength);
  b.push_back(c.senseCapacity);
  Put32(b, c.timeout);
  if (!c.dataIn) b.insert(b.end(), c.data.begin(), c.data.end());
  return true;
}

bool DecodeExchange(const Bytes& body, ExchangeCall& c) {
  Reader r(body);
  ExchangeCall out;
  if (!r.Type(kExchange) || !r.U32(out.id) || !r.U8(out.cdbLength) || out.cdbLength > kMaxCdb ||
      !r.Take(out.cdb, out.cdbLength) || !r.U8(out.dataIn) || out.dataIn > 1 ||
      !r.U32(out.dataLength) || out.dataLength > kMaxData || !r.U8(out.senseCapacity) ||
      out.senseCapacity > kMaxSense || !r.U32(out.timeout))
    return false;
  if (!out.dataIn) {
    out.data.resize(out.dataLength);
    if (!r.Take(out.data.data(), out.dataLength)) return false;
  }
  if (!r.Done()) return false;
  c = std::move(out);
  return true;
}

Bytes EncodeExchangeReply(const ExchangeResult& x, bool dataIn) {
  Bytes b{kExchange | kReplyBit, static_cast<uint8_t>(x.ok ? 0 : 1)};
  if (!x.ok) return b;
  uint8_t senseLength = x.senseLength <= kMaxSense ? x.senseLength : kMaxSense;
  Put32(b, x.dataLength);
  b.push_back(senseLength);
  b.push_back(x.scsiStatus);
  b.insert(b.end(), x.sense, x.sense + senseLength);
  if (dataIn) b.insert(b.end(), x.data.begin(), x.data.begin() + std::min<size_t>(x.dataLength, x.data.size()));
  return b;
}

bool DecodeExchangeReply(const Bytes& body, const ExchangeCall& c, ExchangeResult& x) {
  Reader r(body);
  ExchangeResult out;
  if (!r.Type(kExchange | kReplyBit) || !r.Status(out.ok)) return false;
  if (out.ok) {
    if (!r.U32(out.dataLength) || out.dataLength > c.dataLength || !r.U8(out.senseLength) ||
        out.senseLength > c.senseCapacity || out.senseLength > kMaxSense || !r.U8(out.scsiStatus) ||
        !r.Take(out.sense, out.senseLength))
      return false;
    if (c.dataIn) {
      out.data.resize(out.dataLength);
      if (!r.Take(out.data.data(), out.dataLength)) return false;
    }
  }
  if (!r.Done()) return false;
  x = std::move(out);
  return true;
}

Bytes EncodeClose(uint32_t id) {
  Bytes b{kClose};
  Put32(b, id);
  return b;
}

bool DecodeClose(const Bytes& body, uint32_t& id) {
  Reader r(body);
  return r.Type(kClose) && r.U32(id) && r.Done();
}

Bytes EncodeCloseReply(bool ok) { return {kClose | kReplyBit, static_cast<uint8_t>(ok ? 0 : 1)}; }

bool DecodeCloseReply(const Bytes& body, bool& ok) {
  Reader r(body);
  return r.Type(kClose | kReplyBit) && r.Status(ok) && r.Done();
}

bool WriteFrame(Socket& socket, const Bytes& body) {
  if (body.empty() || body.size() > kMaxFrame) return false;
  uint8_t head[4];
  for (int i = 0; i < 4; ++i) head[i] = static_cast<uint8_t>(body.size() >> (8 * i));
  return socket.SendAll(head, 4) && socket.SendAll(body.data(), body.size());
}

namespace {

bool ReceiveBefore(Socket& socket, uint8_t* data, size_t length,
                   std::chrono::steady_clock::time_point deadline) {
  size_t done = 0;
  while (done < length) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    int ready = socket.WaitReadable(static_cast<unsigned>(std::min<long long>(left.count(), 1000)));
    if (ready < 0) return false;
    if (ready == 0) continue;
    long n = socket.ReceiveSome(data + done, length - done);
    if (n <= 0) return false;  // closed or failed
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool ReadFrame(Socket& socket, Bytes& body, unsigned withinMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(withinMs);
  uint8_t head[4];
  if (!ReceiveBefore(socket, head, 4, deadline)) return false;
  uint32_t len = uint32_t{head[0]} | uint32_t{head[1]} << 8 | uint32_t{head[2]} << 16 |
                 uint32_t{head[3]} << 24;
  if (len == 0 || len > kMaxFrame) return false;
  body.resize(len);
  return ReceiveBefore(socket, body.data(), len, deadline);
}

// ---- Server ----

namespace {

constexpr size_t kMaxOpenPerClient = 64;
constexpr unsigned kFrameTimeoutMs = 10000;  // a started frame must arrive within this
constexpr unsigned kPollMs = 200;

// Scoped hold of a key's lock; a null lock (a key no other client shares) holds nothing.
class KeyHold {
 public:
  explicit KeyHold(RecursiveLock* lock) : lock_(lock) {
    if (lock_ != nullptr) lock_->Lock();
  }
  ~KeyHold() {
    if (lock_ != nullptr) lock_->Unlock();
  }
  KeyHold(const KeyHold&) = delete;
  KeyHold& operator=(const KeyHold&) = delete;

 private:
  RecursiveLock* lock_;
};

class ClientSession {
 public:
  ClientSession(IDeviceBackend& keys, KeyLocks* locks) : keys_(keys), locks_(locks) {}
  ~ClientSession() {
    for (auto& [id, key] : open_) {
      KeyHold hold(key.lock.get());
      key.device.reset();
    }
  }
  ClientSession(const ClientSession&) = delete;
  ClientSession& operator=(const ClientSession&) = delete;

  // The reply to one request; false when the request is malformed.
  bool Answer(const Bytes& request, Bytes& reply) {
    switch (request[0]) {
      case kEnumerate: {
        if (request.size() != 1) return false;
        std::vector<std::string> paths;
        bool ok = keys_.EnumerateDiskInterfaces(paths);
        reply = EncodeEnumerateReply(ok, paths);
        return true;
      }
      case kOpen: {
        std::string path;
        if (!DecodeOpen(request, path)) return false;
        OpenKey key;
        if (open_.size() < kMaxOpenPerClient && nextId_ != 0) {
          if (locks_ != nullptr) key.lock = locks_->For(path);
          KeyHold hold(key.lock.get());
          key.device = keys_.OpenDevice(path);
        }
        if (!key.device) {
          reply = EncodeOpenReply(false, 0);
          return true;
        }
        uint32_t id = nextId_++;  // never reused on this connection
        open_[id] = std::move(key);
        reply = EncodeOpenReply(true, id);
        return true;
      }
      case kExchange: {
        ExchangeCall call;
        if (!DecodeExchange(request, call)) return false;
        reply = EncodeExchangeReply(Exchange(call), call.dataIn != 0);
        return true;
      }
      case kClose: {
        uint32_t id = 0;
        if (!DecodeClose(request, id)) return false;
        auto it = open_.find(id);
        if (it != open_.end()) {
          KeyHold hold(it->second.lock.get());
          it->second.device.reset();
        }
        reply = EncodeCloseReply(it != open_.end());
        if (it != open_.end()) open_.erase(it);
        return true;
      }
      default:
        return false;
    }
  }

 private:
  struct OpenKey {
    std::shared_ptr<RecursiveLock> lock;
    std::unique_ptr<IDevice> device;
  };

  ExchangeResult Exchange(ExchangeCall& call) {
    ExchangeResult x;
    auto it = open_.find(call.id);
    if (it == open_.end()) return x;
    Bytes buffer(std::max<uint32_t>(call.dataLength, 1), 0);
    if (!call.dataIn && call.dataLength != 0) std::memcpy(buffer.data(), call.data.data(), call.dataLength);
    PassThroughRequest r;
    r.length = 44;
    r.cdbLength = call.cdbLength;
    std::memcpy(r.cdb, call.cdb, call.cdbLength);
    r.senseInfoLength = call.senseCapacity;
    r.senseInfoOffset = 44;
    r.dataIn = call.dataIn;
    r.dataTransferLength = call.dataLength;
    r.timeOutValue = call.timeout;
    r.dataBuffer = buffer.data();
    bool carried = false;
    {
      KeyHold hold(it->second.lock.get());
      carried = it->second.device->Exchange(r);
    }
    // What the device reports is held to the request before it goes back.
    if (!carried || r.dataTransferLength > call.dataLength || r.senseInfoLength > call.senseCapacity)
      return x;
    x.ok = true;
    x.dataLength = r.dataTransferLength;
    x.senseLength = r.senseInfoLength;
    x.scsiStatus = r.scsiStatus;
    std::memcpy(x.sense, r.sense, r.senseInfoLength);
    if (call.dataIn) x.data.assign(buffer.begin(), buffer.begin() + r.dataTransferLength);
    return x;
  }

  IDeviceBackend& keys_;
  KeyLocks* locks_;
  std::map<uint32_t, OpenKey> open_;
  uint32_t nextId_ = 1;
};

}  // namespace

std::shared_ptr<RecursiveLock> KeyLocks::For(const std::string& path) {
  std::string key = path;
  for (char& c : key)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  lock_.Lock();
  std::shared_ptr<RecursiveLock> held;
  try {
    for (auto it = locks_.begin(); it != locks_.end();)  // forget the locks of keys nobody holds
      it = it->second.expired() ? locks_.erase(it) : std::next(it);
    std::weak_ptr<RecursiveLock>& slot = locks_[key];
    held = slot.lock();
    if (!held) {
      held = std::make_shared<RecursiveLock>();
      slot = held;
    }
  } catch (...) {
    lock_.Unlock();
    throw;
  }
  lock_.Unlock();
  return held;
}

void ServeClient(Socket& client, IDeviceBackend& keys, const std::function<bool()>& stop,
                 const ServeOptions& options) {
  try {
    ClientSession session(keys, options.locks);
    if (!client.SetTimeouts(kFrameTimeoutMs)) return;
    uint64_t lastRequest = MonotonicMs();
    while (!stop()) {
      int ready = client.WaitReadable(kPollMs);
      if (ready < 0) break;
      if (ready == 0) {
        if (options.idleTimeoutMs != 0 && MonotonicMs() - lastRequest >= options.idleTimeoutMs) break;
        continue;
      }
      Bytes request, reply;
      if (!ReadFrame(client, request, kFrameTimeoutMs) || !session.Answer(request, reply) ||
          !WriteFrame(client, reply))
        break;
      lastRequest = MonotonicMs();
    }
  } catch (...) {
    // Out of memory for one client ends that client's connection, not the server.
  }
  client.Close();
}

}  // namespace vkeynet

// ---- Client backend ----

namespace {

using namespace vkeynet;

constexpr unsigned kConnectTimeoutMs = 2000;
constexpr unsigned kCallTimeoutMs = 5000;
constexpr unsigned kListPollMs = 500;

struct Guard {
  explicit Guard(RecursiveLock& l) : lock(l) { lock.Lock(); }
  ~Guard() { lock.Unlock(); }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
  RecursiveLock& lock;
};

// The connection to the server, shared by the backend and its open keys.
class Link {
 public:
  explicit Link(bool valid, uint16_t port, std::string addressText)
      : valid_(valid), port_(port), addressText_(addressText.substr(0, 64)) {}

  RecursiveLock& Lock() { return lock_; }
  uint64_t Generation() const { return generation_; }
  bool Connected() const { return socket_.Valid(); }

  // Connects when there is no connection yet; false (with one message) when there is no server.
  bool Ensure() {
    if (!valid_) {
      Report("virtual keys: KORVEX_VKEY_ADDR '" + addressText_ +
             "' is not 127.0.0.1:PORT (only the loopback address is used); no virtual key is attached");
      return false;
    }
    if (socket_.Valid()) return true;
    std::string error;
    socket_ = ConnectLoopback(port_, kConnectTimeoutMs, error);
    if (!socket_.Valid()) {
      Report("virtual keys: no key server at 127.0.0.1:" + std::to_string(port_) + " (" + error +
             "); no virtual key is attached");
      return false;
    }
    ++generation_;
    diagnostic_.clear();
    return true;
  }

  // One request and its reply over the present connection; any failure drops the connection.
  bool Call(const Bytes& request, Bytes& reply, unsigned timeoutMs) {
    if (!socket_.Valid()) return false;
    if (socket_.SetTimeouts(timeoutMs) && WriteFrame(socket_, request) &&
        ReadFrame(socket_, reply, timeoutMs) &&
        reply[0] == (request[0] | kReplyBit))
      return true;
    Drop("virtual keys: the key server at 127.0.0.1:" + std::to_string(port_) +
         " stopped answering; its keys are detached");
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
  void Report(const std::string& text) {
    // One line per distinct problem, not one per scan.
    if (text == diagnostic_) return;
    diagnostic_ = text;
    ReportDiagnostic(text);
  }

  RecursiveLock lock_;
  bool valid_;
  uint16_t port_;
  std::string addressText_;
  Socket socket_;
  uint64_t generation_ = 0;
  std::string diagnostic_;
};

class SocketDevice final : public IDevice {
 public:
  SocketDevice(std::shared_ptr<Link> link, uint32_t id) : link_(std::move(link)), id_(id), generation_(link_->Generation()) {}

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

    Guard g(link_->Lock());
    if (!Alive() || !link_->Call(request, reply, timeoutMs)) return false;
    ExchangeResult x;
    if (!DecodeExchangeReply(reply, call, x)) {
      link_->Drop("virtual keys: the key server sent a malformed reply; its keys are detached");
      return false;
    }
    if (!x.ok) return false;
    if (call.dataIn && x.dataLength != 0) std::memcpy(r.dataBuffer, x.data.data(), x.dataLength);
    r.dataTransferLength = x.dataLength;
    r.senseInfoLength = x.senseLength;
    std::memcpy(r.sense, x.sense, x.senseLength);
    r.scsiStatus = x.scsiStatus;
    return true;
  }

 private:
  // Only the connection the key was opened on knows it.
  bool Alive() const { return link_->Connected() && link_->Generation() == generation_; }

  std::shared_ptr<Link> link_;
  uint32_t id_;
  uint64_t generation_;
};

class SocketBackend final : public IDeviceBackend {
 public:
  explicit SocketBackend(std::shared_ptr<Link> link) : link_(std::move(link)) {}

  bool EnumerateDiskInterfaces(std::vector<std::string>& paths) override {
    paths.clear();
    Guard g(link_->Lock());
    // A connection broken since the last call is found here and made afresh once.
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (!link_->Ensure()) return true;
      Bytes reply;
      const bool fresh = attempt == 1;
      if (!link_->Call(EncodeEnumerate(), reply, kCallTimeoutMs)) {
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
    if (!link_->Ensure() || !link_->Call(EncodeOpen(path), reply, kCallTimeoutMs)) return nullptr;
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
  static bool ValidPath(const std::string& p) {
    return !p.empty() && p.size() <= kMaxPathLength && p.find('\0') == std::string::npos;
  }

  std::shared_ptr<Link> link_;
};

}  // namespace

IDeviceBackend& SocketDeviceBackend() {
  static SocketBackend* backend = [] {
    std::string text;
    uint16_t port = 0;
    GetEnv("KORVEX_VKEY_ADDR", text);
    bool valid = ParseLoopbackAddress(text, port);
    return new SocketBackend(std::make_shared<Link>(valid, port, text));
  }();
  return *backend;
}

std::unique_ptr<IDeviceBackend> MakeSocketBackend(uint16_t port) {
  return std::make_unique<SocketBackend>(
      std::make_shared<Link>(port != 0, port, "127.0.0.1:" + std::to_string(port)));
}

std::string SocketBackendDiagnostic(IDeviceBackend& backend) {
  auto* s = dynamic_cast<SocketBackend*>(&backend);
  return s != nullptr ? s->Diagnostic() : std::string();
}

}  // namespace korvex::platform
