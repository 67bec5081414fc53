// The key server of `skftool vkey serve`: the keys of a folder for many clients at once (over a
// local socket, or TCP on 127.0.0.1), each client on a thread of its own, so that a silent or
// slow client never holds up another, and no one address or user takes every place.
// It speaks the messages of platform/virtual/socket_wire.h; the library carries only their
// client side.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>

#include "platform/platform.h"

namespace korvex::keyserver {

// One lock per served key, so that the requests of several clients to one key are taken one at
// a time (a key's state is never entered by two threads at once) while other keys go on.
class KeyLocks {
 public:
  KeyLocks() = default;
  KeyLocks(const KeyLocks&) = delete;
  KeyLocks& operator=(const KeyLocks&) = delete;
  // The lock of the key at an interface path (paths that differ only in case name one key);
  // it lives while anyone holds it.
  std::shared_ptr<platform::RecursiveLock> For(const std::string& path);

 private:
  platform::RecursiveLock lock_;
  std::map<std::string, std::weak_ptr<platform::RecursiveLock>> locks_;
};

struct ServeOptions {
  unsigned idleTimeoutMs = 30000;  // a client that sends nothing this long is let go (0: never)
  KeyLocks* locks = nullptr;       // null: no other client shares these keys
};

// Answers one client's requests from the keys of `keys` until the client disconnects, sends a
// malformed request, stays silent in the middle of a frame or for the idle timeout between
// requests, or `stop` returns true (asked about every fraction of a second). Every request on
// a key runs under that key's lock. The keys the client opened are closed on return.
void ServeClient(platform::Socket& client, platform::IDeviceBackend& keys, const std::function<bool()>& stop,
                 const ServeOptions& options = {});

struct ServerLimits {
  size_t maxClients = 64;          // connections served at once; one more is refused at once
  size_t maxPerAddress = 8;        // of them from one TCP address, or one other user on a local socket
  unsigned idleTimeoutMs = 30000;  // a client that sends nothing this long is let go (0: never)
};

// Who may use the keys over a local socket: the server's own user and root, and the members of
// a group when one is given. Over TCP nobody can be told apart: anyone on the machine may.
struct ServerAccess {
  bool group = false;
  uint32_t gid = 0;
};

class KeyServer {
 public:
  KeyServer(platform::IDeviceBackend& keys, const ServerLimits& limits, const ServerAccess& access = {});
  ~KeyServer();
  KeyServer(const KeyServer&) = delete;
  KeyServer& operator=(const KeyServer&) = delete;

  // Accepts the clients of `listener` until `stop` returns true (asked from every client's
  // thread too, about every fraction of a second), then waits for every client's thread.
  void Run(platform::ListenSocket& listener, const std::function<bool()>& stop);

  size_t Finished() const { return finished_; }  // clients served whose connection has ended
  // Clients turned away, each with a refusal: for the limits, or (NotAllowed) as a peer the
  // local socket does not serve.
  size_t Refused() const { return refused_; }
  size_t NotAllowed() const { return notAllowed_; }

 private:
  struct Client;
  void Reap(bool all);
  // Whether a local socket's peer may be served; `key` is what the per-address limit counts it
  // under (empty: not counted, the server's own user and root).
  bool Admit(platform::Socket& socket, bool local, std::string& key) const;

  platform::IDeviceBackend& keys_;
  ServerLimits limits_;
  ServerAccess access_;
  uint32_t ownUid_ = 0;
  KeyLocks locks_;
  std::list<std::unique_ptr<Client>> clients_;
  std::atomic<size_t> live_{0}, finished_{0}, refused_{0}, notAllowed_{0};
};

}  // namespace korvex::keyserver
