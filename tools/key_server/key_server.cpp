// The many-client key server: one thread per connection, at most a fixed number of them; the
// requests of every client to one key go one at a time through that key's lock.
#include "key_server/key_server.h"

#include <system_error>
#include <thread>

#include "platform/virtual/socket_wire.h"

namespace korvex::keyserver {

using platform::IDeviceBackend;
using platform::ListenSocket;
using platform::Socket;
namespace vkeynet = platform::vkeynet;

namespace {
constexpr unsigned kAcceptPollMs = 100;
constexpr unsigned kRefusalSendMs = 500;

// Tells a client why it is turned away, then closes. What it has sent already is read first, so
// that the close does not reset the connection and lose the refusal before the client reads it.
void Refuse(Socket& socket, vkeynet::Refusal why) {
  (void)socket.SetTimeouts(kRefusalSendMs);
  (void)vkeynet::WriteFrame(socket, vkeynet::EncodeRefusal(why));
  socket.ShutdownSend();
  uint8_t sink[512];
  for (int i = 0; i < 16 && socket.WaitReadable(0) == 1 && socket.ReceiveSome(sink, sizeof sink) > 0; ++i) {
  }
  socket.Close();
}
}  // namespace

struct KeyServer::Client {
  Socket socket;
  std::string key;  // what the per-address limit counts it under; empty: not counted
  std::thread thread;
  std::atomic<bool> done{false};
};

KeyServer::KeyServer(IDeviceBackend& keys, const ServerLimits& limits, const ServerAccess& access)
    : keys_(keys), limits_(limits), access_(access) {
  (void)platform::CurrentUserId(ownUid_);
}

bool KeyServer::Admit(Socket& socket, bool local, std::string& key) const {
  if (!local) {
    const std::string address = socket.PeerAddress();
    key = address.empty() ? "?" : address;
    return true;
  }
  platform::PeerCredentials peer;
  if (!socket.Peer(peer)) return false;
  key.clear();
  if (peer.uid == ownUid_ || peer.uid == 0) return true;
  // Members of the group count one place set per user, so that one cannot crowd out the rest.
  key = "uid " + std::to_string(peer.uid);
  return access_.group && platform::PeerInGroup(peer, access_.gid);
}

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
    std::string key;
    if (!Admit(socket, listener.IsLocal(), key)) {
      ++refused_;
      ++notAllowed_;
      Refuse(socket, vkeynet::Refusal::kNotAllowed);
      continue;
    }
    // Beyond the bounds a client is refused at once, with the reason, never left waiting.
    size_t fromKey = 0;
    if (!key.empty())
      for (const auto& c : clients_) fromKey += !c->done && c->key == key ? 1 : 0;
    if (live_ >= limits_.maxClients || fromKey >= limits_.maxPerAddress) {
      ++refused_;
      Refuse(socket, live_ >= limits_.maxClients ? vkeynet::Refusal::kServerFull : vkeynet::Refusal::kAddressFull);
      continue;
    }
    auto client = std::make_unique<Client>();
    client->socket = std::move(socket);
    client->key = std::move(key);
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
      Refuse(c->socket, vkeynet::Refusal::kServerFull);
      continue;  // no thread to spare: the client is closed with its record
    }
    clients_.push_back(std::move(client));
  }
  Reap(true);
}

}  // namespace korvex::keyserver
