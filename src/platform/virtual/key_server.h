// The key server of `skftool vkey serve`: the keys of a folder for many loopback clients at once,
// each client on a thread of its own, so that a silent or slow client never holds up another.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>

#include "platform/platform.h"
#include "platform/virtual/socket_backend.h"

namespace korvex::platform::vkeynet {

struct ServerLimits {
  size_t maxClients = 64;          // connections served at once; one more is closed at once
  unsigned idleTimeoutMs = 30000;  // a client that sends nothing this long is let go (0: never)
};

class KeyServer {
 public:
  KeyServer(IDeviceBackend& keys, const ServerLimits& limits);
  ~KeyServer();
  KeyServer(const KeyServer&) = delete;
  KeyServer& operator=(const KeyServer&) = delete;

  // Accepts the clients of `listener` until `stop` returns true (asked from every client's
  // thread too, about every fraction of a second), then waits for every client's thread.
  void Run(ListenSocket& listener, const std::function<bool()>& stop);

  size_t Finished() const { return finished_; }  // clients served whose connection has ended
  size_t Refused() const { return refused_; }    // clients turned away: maxClients were connected

 private:
  struct Client;
  void Reap(bool all);

  IDeviceBackend& keys_;
  ServerLimits limits_;
  KeyLocks locks_;
  std::list<std::unique_ptr<Client>> clients_;
  std::atomic<size_t> live_{0}, finished_{0}, refused_{0};
};

}  // namespace korvex::platform::vkeynet
