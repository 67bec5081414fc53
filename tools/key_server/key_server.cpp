// The many-client key server: one thread per connection, at most a fixed number of them; the
// requests of every client to one key go one at a time through that key's lock.
#include "key_server/key_server.h"

#include <system_error>
#include <thread>

namespace korvex::keyserver {

using platform::IDeviceBackend;
using platform::ListenSocket;
using platform::Socket;

namespace {
constexpr unsigned kAcceptPollMs = 100;
}  // namespace

struct KeyServer::Client {
  Socket socket;
  std::thread thread;
  std::atomic<bool> done{false};
};

KeyServer::KeyServer(IDeviceBackend& keys, const ServerLimits& limits) : keys_(keys), limits_(limits) {}

KeyServer::~KeyServer() { Reap(true); }

void KeyServer::Reap(bool all) {
  for (auto it = clients_.begin(); it != clients_.end();) {
    if (all || (*it)->done) {
      if ((*it)->thread.joinable()) (*it)->thread.join();
      it = clients_.erase(it);
    } else {
      ++it;
    }
  }
}

void KeyServer::Run(ListenSocket& listener, const std::function<bool()>& stop) {
  ServeOptions options;
  options.idleTimeoutMs = limits_.idleTimeoutMs;
  options.locks = &locks_;
  while (!stop()) {
    Reap(false);
    Socket socket = listener.Accept(kAcceptPollMs);
    if (!socket.Valid()) continue;
    // Beyond the bound a client is closed at once: the protocol has no unasked-for message, and
    // the client reads a closed connection as "no server" and tries again later.
    if (live_ >= limits_.maxClients) {
      ++refused_;
      socket.Close();
      continue;
    }
    auto client = std::make_unique<Client>();
    client->socket = std::move(socket);
    Client* c = client.get();
    ++live_;
    try {
      c->thread = std::thread([this, c, &stop, options] {
        ServeClient(c->socket, keys_, stop, options);
        --live_;
        ++finished_;
        c->done = true;
      });
    } catch (const std::system_error&) {
      --live_;
      ++refused_;
      continue;  // no thread to spare: the client is closed with its record
    }
    clients_.push_back(std::move(client));
  }
  Reap(true);
}

}  // namespace korvex::keyserver
