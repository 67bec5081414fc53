// One client of the key server: its requests decoded, answered from the served keys under each
// key's lock, and the keys it opened closed when it goes.
#include <algorithm>
#include <cstring>
#include <map>

#include "key_server/key_server.h"
#include "platform/virtual/socket_wire.h"

namespace korvex::keyserver {

using namespace platform;
using namespace platform::vkeynet;  // the messages

namespace {

// A client at this limit gets the ordinary failed-open reply and keeps its connection; closing a
// key makes room again.
constexpr size_t kMaxOpenPerClient = 64;
constexpr unsigned kFrameTimeoutMs = 10000;  // a started frame must arrive within this
// Bounds how long a quiet client can delay the next look at `stop` and at the idle timeout.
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
  // Each device is destroyed under its key's lock, so closing cannot overlap an exchange another
  // client runs under the same lock. The entry still owns the lock while the hold exists, because
  // the map is freed after this body.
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
        // The counter starts at 1 and would wrap to 0 after 4294967295 opens; from then on every
        // open is refused rather than an id repeated.
        if (open_.size() < kMaxOpenPerClient && nextId_ != 0) {
          if (locks_ != nullptr) key.lock = locks_->For(path);
          KeyHold hold(key.lock.get());
          key.device = keys_.OpenDevice(path);
        }
        // A full table, used-up ids and a device that did not open all end here with id 0, which
        // is not given to any key.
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
        // An unknown id is answered with false and the connection goes on. The entry is erased
        // after the hold's block has ended: the hold keeps a plain pointer, so erasing inside it
        // could free the lock before it is released.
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
      if (!carried) x.gone = it->second.device->Gone();
    }
    // What the device reports is held to the request before it goes back.
    if (!carried || r.dataTransferLength > call.dataLength || r.senseInfoLength > call.senseCapacity) return x;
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

// Paths that differ in ASCII letter case get the same lock. The map holds weak pointers, so a lock
// lives as long as some client keeps the returned pointer.
std::shared_ptr<RecursiveLock> KeyLocks::For(const std::string& path) {
  std::string key = path;
  for (char& c : key)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  lock_.Lock();
  std::shared_ptr<RecursiveLock> held;
  try {
    for (auto it = locks_.begin(); it != locks_.end();)  // forget the locks of keys nobody holds
      it = it->second.expired() ? locks_.erase(it) : std::next(it);
    // A new slot is an empty weak pointer, and locking it gives null, so the branch below makes
    // the lock for a first use.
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

// The session lives inside the try block, so its keys are closed before the socket is, on a normal
// end and on an exception alike.
void ServeClient(Socket& client, IDeviceBackend& keys, const std::function<bool()>& stop, const ServeOptions& options) {
  try {
    ClientSession session(keys, options.locks);
    if (!client.SetTimeouts(kFrameTimeoutMs)) return;
    uint64_t lastRequest = MonotonicMs();
    while (!stop()) {
      int ready = client.WaitReadable(kPollMs);
      if (ready < 0) break;
      if (ready == 0) {
        // Idle time runs from the last answered request and is checked when a poll passes without
        // data; 0 turns the limit off.
        if (options.idleTimeoutMs != 0 && MonotonicMs() - lastRequest >= options.idleTimeoutMs) break;
        continue;
      }
      Bytes request, reply;
      // The order matters: a malformed request ends the connection without a reply, because
      // `Answer` returning false skips the write.
      if (!ReadFrame(client, request, kFrameTimeoutMs) || !session.Answer(request, reply) || !WriteFrame(client, reply))
        break;
      lastRequest = MonotonicMs();
    }
  } catch (...) {
    // Out of memory for one client ends that client's connection, not the server.
  }
  client.Close();
}

}  // namespace korvex::keyserver
