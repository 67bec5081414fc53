// Virtual keys over a loopback socket: the address rule, the message codec against malformed
// and hostile messages, frames over a real socket, and the socket backend against a key
// server thread over a temporary key folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "key_server/key_server.h"
#include "platform/virtual/socket_backend.h"
#include "platform/virtual/socket_wire.h"
#include "platform/virtual/virtual_backend.h"
#include "vkey/virtual_key_file.h"
#include "vkey_files.h"

using namespace korvex::platform;
using namespace korvex::platform::vkeynet;
using namespace korvex::keyserver;

namespace {

using TempDir = korvex::test::KeyFolder;
using korvex::test::MakeKey;

// A key server on a free loopback port (or a local socket), answering from a key folder on its
// own thread.
class ServerThread {
 public:
  explicit ServerThread(const std::string& dir, uint16_t port = 0, ServerLimits limits = {})
      : keys_(MakeVirtualBackend(dir, VKEY_PLUGIN_DIR)), server_(*keys_, limits) {
    std::string error;
    listening_ = listener_.Listen(port, error);
    EXPECT_TRUE(listening_) << error;
    thread_ = std::thread([this] { server_.Run(listener_, [this] { return stop_.load(); }); });
  }
  ServerThread(const std::string& dir, const std::string& socketPath, ServerAccess access = {})
      : keys_(MakeVirtualBackend(dir, VKEY_PLUGIN_DIR)), server_(*keys_, ServerLimits{}, access) {
    std::string error;
    LocalSocketAccess a;
    a.group = access.group;
    a.gid = access.gid;
    listening_ = listener_.ListenLocal(socketPath, a, error);
    EXPECT_TRUE(listening_) << error;
    thread_ = std::thread([this] { server_.Run(listener_, [this] { return stop_.load(); }); });
  }
  ~ServerThread() { Stop(); }
  bool Listening() const { return listening_; }
  uint16_t Port() const { return listener_.Port(); }
  size_t Refused() const { return server_.Refused(); }
  size_t NotAllowed() const { return server_.NotAllowed(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    listener_.Close();
  }

 private:
  std::unique_ptr<IDeviceBackend> keys_;
  KeyServer server_;
  ListenSocket listener_;
  bool listening_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Reads a serial number the way the family's command asks for it.
std::string SerialOf(IDevice& dev, uint8_t cla, uint8_t ins, uint8_t p1) {
  PassThroughRequest r;
  r.cdbLength = 16;
  r.senseInfoLength = 96;
  r.dataIn = 1;
  std::vector<uint8_t> buf(65536);
  r.dataBuffer = buf.data();
  r.dataTransferLength = static_cast<uint32_t>(buf.size());
  r.timeOutValue = 600;
  r.cdb[0] = 0xFE;
  r.cdb[1] = cla;
  r.cdb[2] = ins;
  r.cdb[3] = p1;
  if (!dev.Exchange(r)) return "(exchange failed)";
  if (r.senseInfoLength) return "(status " + std::to_string(r.sense[12] << 8 | r.sense[13]) + ")";
  return std::string(reinterpret_cast<char*>(buf.data()), r.dataTransferLength);
}

ExchangeCall SampleCall(bool dataIn) {
  ExchangeCall c;
  c.id = 7;
  c.cdbLength = 16;
  for (int i = 0; i < 16; ++i) c.cdb[i] = static_cast<uint8_t>(0xA0 + i);
  c.dataIn = dataIn ? 1 : 0;
  c.senseCapacity = 96;
  c.timeout = 600;
  if (dataIn) {
    c.dataLength = 8;
  } else {
    c.data = {1, 2, 3, 4, 5};
    c.dataLength = 5;
  }
  return c;
}

Bytes Frame(uint32_t length, const Bytes& body) {
  Bytes f = {static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length >> 16),
             static_cast<uint8_t>(length >> 24)};
  f.insert(f.end(), body.begin(), body.end());
  return f;
}

// A raw client connection with a short receive timeout, to play a hostile peer.
Socket RawClient(uint16_t port) {
  std::string error;
  Socket s = ConnectLoopback(port, 2000, error);
  EXPECT_TRUE(s.Valid()) << error;
  s.SetTimeouts(5000);
  return s;
}

}  // namespace

TEST(LoopbackAddress, OnlyTheLoopbackAddressWithAPortIsAccepted) {
  uint16_t port = 0;
  EXPECT_TRUE(ParseLoopbackAddress("127.0.0.1:1", port));
  EXPECT_EQ(port, 1);
  EXPECT_TRUE(ParseLoopbackAddress("127.0.0.1:65535", port));
  EXPECT_EQ(port, 65535);
  for (const char* bad :
       {"", "127.0.0.1", "127.0.0.1:", "127.0.0.1:0", "127.0.0.1:65536", "127.0.0.1:080", "127.0.0.1:+80",
        "127.0.0.1:80 ", "127.0.0.1:8o", "127.0.0.1:123456", "localhost:80", "127.0.0.2:80", "10.0.0.1:80",
        "0127.0.0.1:80", "[::1]:80", " 127.0.0.1:80", "127.0.0.1:80/x"}) {
    port = 9;
    EXPECT_FALSE(ParseLoopbackAddress(bad, port)) << bad;
    EXPECT_EQ(port, 9) << bad;
  }
}

TEST(LocalAddress, OnlyUnixWithAnAbsolutePathIsAccepted) {
  std::string path;
  EXPECT_TRUE(ParseLocalAddress("unix:/a", path));
  EXPECT_EQ(path, "/a");
  const std::string longest = "/" + std::string(kMaxLocalPath - 1, 'x');
  EXPECT_TRUE(ParseLocalAddress("unix:" + longest, path));
  EXPECT_EQ(path, longest);
  for (const std::string& bad :
       {std::string(""), std::string("unix:"), std::string("unix:/"), std::string("unix:a/b"), std::string("unix:/a/"),
        std::string("UNIX:/a"), std::string(" unix:/a"), std::string("unix:/a\0b", 9),
        std::string("unix:") + longest + "x", std::string("/a"), std::string("file:/a"), std::string("127.0.0.1:80")}) {
    path = "unchanged";
    EXPECT_FALSE(ParseLocalAddress(bad, path)) << bad;
    EXPECT_EQ(path, "unchanged") << bad;
  }
}

TEST(SocketCodec, ExchangeRoundTripsInBothDirections) {
  for (bool dataIn : {true, false}) {
    ExchangeCall call = SampleCall(dataIn), back;
    Bytes body;
    ASSERT_TRUE(EncodeExchange(call, body));
    ASSERT_TRUE(DecodeExchange(body, back));
    EXPECT_EQ(back.id, call.id);
    EXPECT_EQ(0, std::memcmp(back.cdb, call.cdb, 16));
    EXPECT_EQ(back.dataLength, call.dataLength);
    EXPECT_EQ(back.data, call.data);
    EXPECT_EQ(back.timeout, 600u);

    ExchangeResult x, got;
    x.ok = true;
    x.dataLength = dataIn ? 8 : 5;
    x.senseLength = 18;
    x.scsiStatus = 2;
    x.sense[12] = 0x6A;
    x.sense[13] = 0x82;
    if (dataIn) x.data = {9, 8, 7, 6, 5, 4, 3, 2};
    ASSERT_TRUE(DecodeExchangeReply(EncodeExchangeReply(x, dataIn), call, got));
    EXPECT_TRUE(got.ok);
    EXPECT_EQ(got.dataLength, x.dataLength);
    EXPECT_EQ(got.data, x.data);
    EXPECT_EQ(got.senseLength, 18);
    EXPECT_EQ(got.sense[13], 0x82);
  }
}

TEST(SocketCodec, RefusalsRoundTripAndOnlyWholeOnesAreRead) {
  for (Refusal r : {Refusal::kServerFull, Refusal::kAddressFull, Refusal::kNotAllowed}) {
    uint8_t why = 0;
    ASSERT_TRUE(DecodeRefusal(EncodeRefusal(r), why));
    EXPECT_EQ(why, static_cast<uint8_t>(r));
  }
  EXPECT_EQ(EncodeRefusal(Refusal::kAddressFull), (Bytes{0xFF, 0x02}));
  uint8_t why = 0;
  EXPECT_TRUE(DecodeRefusal(Bytes{0xFF, 0x09}, why));  // a reason this side does not know
  EXPECT_EQ(RefusalText(why), "reason 9");
  for (const Bytes& bad : {Bytes{0xFF}, Bytes{0xFF, 0x01, 0x00}, Bytes{0x81, 0x01}, Bytes{0x7F, 0x01}})
    EXPECT_FALSE(DecodeRefusal(bad, why)) << bad.size();
  bool ok = false;
  std::vector<std::string> paths;
  EXPECT_FALSE(DecodeEnumerateReply(EncodeRefusal(Refusal::kServerFull), ok, paths));
}

TEST(SocketCodec, CallsThatBreakALimitAreNotEncoded) {
  Bytes body;
  ExchangeCall c = SampleCall(true);
  c.cdbLength = 17;
  EXPECT_FALSE(EncodeExchange(c, body));
  c = SampleCall(true);
  c.dataLength = kMaxData + 1;
  EXPECT_FALSE(EncodeExchange(c, body));
  c = SampleCall(true);
  c.senseCapacity = 97;
  EXPECT_FALSE(EncodeExchange(c, body));
  c = SampleCall(false);
  c.dataLength = 6;  // more than the data carried
  EXPECT_FALSE(EncodeExchange(c, body));
}

TEST(SocketCodec, MalformedExchangeRequestsAreRefused) {
  Bytes good;
  ASSERT_TRUE(EncodeExchange(SampleCall(false), good));
  ExchangeCall out;
  for (size_t n = 0; n < good.size(); ++n)
    EXPECT_FALSE(DecodeExchange(Bytes(good.begin(), good.begin() + static_cast<long>(n)), out)) << n;
  Bytes longer = good;
  longer.push_back(0);
  EXPECT_FALSE(DecodeExchange(longer, out));

  // Offsets: type 0, id 1-4, cdb length 5, cdb 6-21, direction 22, data length 23-26,
  // sense capacity 27, timeout 28-31, data 32-.
  struct Case {
    size_t offset;
    uint8_t value;
    const char* what;
  } cases[] = {
      {0, kOpen, "wrong type"},
      {5, 17, "cdb longer than 16"},
      {22, 2, "direction other than 0 or 1"},
      {23, 6, "data length past the data carried"},
      {26, 0x80, "data length past the limit"},
      {27, 97, "sense capacity past 96"},
  };
  for (const Case& c : cases) {
    Bytes bad = good;
    bad[c.offset] = c.value;
    EXPECT_FALSE(DecodeExchange(bad, out)) << c.what;
  }
  // A data-in request carries no data.
  Bytes in;
  ASSERT_TRUE(EncodeExchange(SampleCall(true), in));
  in.push_back(1);
  EXPECT_FALSE(DecodeExchange(in, out));
}

TEST(SocketCodec, ARefusalTellsWhetherTheKeyIsGone) {
  const ExchangeCall call = SampleCall(true);
  for (bool gone : {false, true}) {
    ExchangeResult x, got;
    x.gone = gone;
    const Bytes b = EncodeExchangeReply(x, true);
    ASSERT_TRUE(DecodeExchangeReply(b, call, got));
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(got.gone, gone);
  }
}

TEST(SocketCodec, HostileExchangeRepliesNeverExceedTheCall) {
  ExchangeCall in = SampleCall(true);  // capacity 8
  in.senseCapacity = 18;
  ExchangeResult x, got;
  x.ok = true;
  x.dataLength = 8;
  x.data.assign(8, 0x55);
  x.senseLength = 18;
  const Bytes good = EncodeExchangeReply(x, true);
  ASSERT_TRUE(DecodeExchangeReply(good, in, got));
  for (size_t n = 0; n < good.size(); ++n)
    EXPECT_FALSE(DecodeExchangeReply(Bytes(good.begin(), good.begin() + static_cast<long>(n)), in, got)) << n;
  Bytes longer = good;
  longer.push_back(0);
  EXPECT_FALSE(DecodeExchangeReply(longer, in, got));

  // Offsets: type 0, status 1, data length 2-5, sense length 6, SCSI status 7, sense, data.
  struct Case {
    size_t offset;
    uint8_t value;
    const char* what;
  } cases[] = {
      {0, kExchange, "a request's type"},      {1, 3, "unknown status"},
      {2, 9, "more data than the capacity"},   {5, 0x80, "a huge data length"},
      {6, 19, "more sense than the capacity"}, {6, 0xFF, "more sense than 96 bytes"},
  };
  for (const Case& c : cases) {
    Bytes bad = good;
    bad[c.offset] = c.value;
    got = ExchangeResult();
    EXPECT_FALSE(DecodeExchangeReply(bad, in, got)) << c.what;
    EXPECT_TRUE(got.data.empty()) << c.what;
  }

  // Data coming back for a call that sent data to the key.
  ExchangeCall out = SampleCall(false);
  ExchangeResult w;
  w.ok = true;
  w.dataLength = 5;
  EXPECT_TRUE(DecodeExchangeReply(EncodeExchangeReply(w, false), out, got));
  EXPECT_FALSE(DecodeExchangeReply(EncodeExchangeReply(w, false), in, got));  // data-in needs its bytes
  w.dataLength = 6;
  EXPECT_FALSE(DecodeExchangeReply(EncodeExchangeReply(w, false), out, got));  // more than was sent
  Bytes extra = EncodeExchangeReply(x, false);
  extra.insert(extra.end(), 5, 0);
  EXPECT_FALSE(DecodeExchangeReply(extra, out, got));

  // A refusal is a complete reply of its own.
  ExchangeResult refused;
  EXPECT_TRUE(DecodeExchangeReply(EncodeExchangeReply(refused, true), in, got));
  EXPECT_FALSE(got.ok);
}

TEST(SocketCodec, EnumerationOpenAndCloseReplies) {
  std::vector<std::string> paths = {"\\\\?\\usbstor#a", "\\\\?\\usbstor#b"}, got;
  bool ok = false;
  Bytes good = EncodeEnumerateReply(true, paths);
  ASSERT_TRUE(DecodeEnumerateReply(good, ok, got));
  EXPECT_TRUE(ok);
  EXPECT_EQ(got, paths);
  for (size_t n = 0; n < good.size(); ++n)
    EXPECT_FALSE(DecodeEnumerateReply(Bytes(good.begin(), good.begin() + static_cast<long>(n)), ok, got)) << n;

  // The encoder keeps to the limits: no empty, overlong or NUL-carrying path, at most 512.
  std::vector<std::string> many(600, "p");
  many[0] = std::string(260, 'x');
  many[1] = std::string("a\0b", 3);
  many[2] = "";
  ASSERT_TRUE(DecodeEnumerateReply(EncodeEnumerateReply(true, many), ok, got));
  EXPECT_EQ(got.size(), kMaxPaths);
  for (const std::string& p : got) EXPECT_EQ(p, "p");

  // 512 paths of the longest length would pass the frame limit, and no such frame is sent: the
  // reply holds the first of them that fit.
  std::vector<std::string> longest;
  for (int i = 0; i < 512; ++i) longest.push_back(std::to_string(1000 + i) + std::string(kMaxPathLength - 4, 'q'));
  const Bytes full = EncodeEnumerateReply(true, longest);
  EXPECT_LE(full.size(), kMaxFrame);
  ASSERT_TRUE(DecodeEnumerateReply(full, ok, got));
  EXPECT_EQ(got.size(), (kMaxFrame - 4) / (2 + kMaxPathLength));
  EXPECT_TRUE(std::equal(got.begin(), got.end(), longest.begin()));

  Bytes hostile = {kEnumerate | kReplyBit, 0, 0x01, 0x02};  // 513 paths
  for (int i = 0; i < 513; ++i) hostile.insert(hostile.end(), {1, 0, 'p'});
  EXPECT_FALSE(DecodeEnumerateReply(hostile, ok, got));
  for (const Bytes& bad : {Bytes{kEnumerate | kReplyBit, 0, 1, 0, 0, 0},              // empty path
                           Bytes{kEnumerate | kReplyBit, 0, 1, 0, 2, 0, 'a', 0},      // NUL inside
                           Bytes{kEnumerate | kReplyBit, 0, 1, 0, 0x04, 0x01, 'a'}})  // 260 long
    EXPECT_FALSE(DecodeEnumerateReply(bad, ok, got));

  uint32_t id = 0;
  ASSERT_TRUE(DecodeOpenReply(EncodeOpenReply(true, 5), ok, id));
  EXPECT_TRUE(ok);
  EXPECT_EQ(id, 5u);
  EXPECT_FALSE(DecodeOpenReply(Bytes{kOpen | kReplyBit, 0, 0, 0, 0, 0}, ok, id));  // success, no id
  std::string path;
  ASSERT_TRUE(DecodeOpen(EncodeOpen("x.vkey"), path));
  EXPECT_EQ(path, "x.vkey");
  EXPECT_FALSE(DecodeOpen(Bytes{kOpen, 5, 0, 'a'}, path));
  ASSERT_TRUE(DecodeClose(EncodeClose(3), id));
  EXPECT_EQ(id, 3u);
  EXPECT_FALSE(DecodeClose(Bytes{kClose, 3, 0, 0}, id));
  ASSERT_TRUE(DecodeCloseReply(EncodeCloseReply(false), ok));
  EXPECT_FALSE(ok);
}

TEST(SocketFrames, LengthsPastTheLimitAndTruncatedFramesAreRefused) {
  ListenSocket listener;
  std::string error;
  ASSERT_TRUE(listener.Listen(0, error)) << error;
  ASSERT_NE(listener.Port(), 0);
  struct Case {
    Bytes wire;
    bool closeAfter;
    const char* what;
  } cases[] = {
      {Frame(0, {}), false, "empty frame"},
      {Frame(kMaxFrame + 1, {}), false, "one past the limit"},
      {Frame(0xFFFFFFFFu, {}), false, "4 GiB"},
      {Frame(10, {1, 2, 3}), true, "truncated body"},
      {Frame(10, {1, 2, 3}), false, "body that stops coming"},
      {Bytes{3, 0}, true, "truncated length"},
  };
  for (const Case& c : cases) {
    Socket sender = ConnectLoopback(listener.Port(), 2000, error);
    ASSERT_TRUE(sender.Valid()) << error;
    Socket receiver = listener.Accept(2000);
    ASSERT_TRUE(receiver.Valid());
    receiver.SetTimeouts(5000);
    ASSERT_TRUE(sender.SendAll(c.wire.data(), c.wire.size()));
    if (c.closeAfter) sender.Close();
    Bytes body;
    EXPECT_FALSE(ReadFrame(receiver, body, 300)) << c.what;
  }
  Socket sender = ConnectLoopback(listener.Port(), 2000, error);
  Socket receiver = listener.Accept(2000);
  ASSERT_TRUE(sender.Valid() && receiver.Valid());
  Bytes big(kMaxFrame, 0x5A), body;
  ASSERT_TRUE(WriteFrame(sender, big));
  ASSERT_TRUE(ReadFrame(receiver, body, 5000));
  EXPECT_EQ(body, big);
  EXPECT_FALSE(WriteFrame(sender, Bytes(kMaxFrame + 1)));
  EXPECT_FALSE(WriteFrame(sender, Bytes()));
}

TEST(SocketServer, HostileClientsAreDroppedAndTheServerGoesOn) {
  TempDir dir;
  MakeKey(dir.File("a.vkey"), 1, "KX000000000001", "VELDRANA", "KORVEX");
  ServerThread server(dir.Str());
  for (const Bytes& wire :
       {Frame(0xFFFFFFFFu, {}), Frame(1, {0x7E}), Frame(2, {kEnumerate, 0}), Frame(3, {kClose, 1, 0})}) {
    Socket s = RawClient(server.Port());
    ASSERT_TRUE(s.SendAll(wire.data(), wire.size()));
    Bytes reply;
    EXPECT_FALSE(ReadFrame(s, reply, 5000));  // the server hangs up without a reply
  }
  // A well-formed exchange on a key that was never opened is refused, not answered.
  Socket s = RawClient(server.Port());
  ExchangeCall call = SampleCall(true);
  call.id = 1;
  Bytes body, reply;
  ASSERT_TRUE(EncodeExchange(call, body));
  ASSERT_TRUE(WriteFrame(s, body));
  ASSERT_TRUE(ReadFrame(s, reply, 5000));
  ExchangeResult x;
  ASSERT_TRUE(DecodeExchangeReply(reply, call, x));
  EXPECT_FALSE(x.ok);
  ASSERT_TRUE(WriteFrame(s, EncodeEnumerate()));
  ASSERT_TRUE(ReadFrame(s, reply, 5000));
  bool ok = false;
  std::vector<std::string> paths;
  ASSERT_TRUE(DecodeEnumerateReply(reply, ok, paths));
  EXPECT_EQ(paths.size(), 1u);
}

TEST(SocketBackend, KeysOfTheServedFolderEnumerateOpenAndAnswer) {
  TempDir dir;
  MakeKey(dir.File("a key.vkey"), 1, "KX000000000001", "VELDRANA", "KORVEX");
  MakeKey(dir.File("b-key.vkey"), 2, "TL000000000002", "TALOM", "PLV-01");
  ServerThread server(dir.Str());
  auto backend = MakeSocketBackend(server.Port());
  auto folder = MakeVirtualBackend(dir.Str(), VKEY_PLUGIN_DIR);

  std::vector<std::string> paths, direct;
  ASSERT_TRUE(backend->EnumerateDiskInterfaces(paths));
  ASSERT_TRUE(folder->EnumerateDiskInterfaces(direct));
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_EQ(paths, direct);  // the same paths as the folder gives locally

  auto one = backend->OpenDevice(paths[0]);
  auto two = backend->OpenDevice(paths[1]);
  ASSERT_NE(one, nullptr);
  ASSERT_NE(two, nullptr);
  EXPECT_EQ(SerialOf(*one, 0x7F, 0x02, 0x05), "KX000000000001");
  EXPECT_EQ(SerialOf(*two, 0x6E, 0x06, 0x00), "TL000000000002");
  EXPECT_EQ(SerialOf(*two, 0x7F, 0x02, 0x05), "(status 28160)");  // 6E00 travels as sense
  EXPECT_EQ(backend->OpenDevice(VirtualKeyPath("VELDRANA", "KORVEX", "missing.vkey")), nullptr);
  EXPECT_EQ(SocketBackendDiagnostic(*backend), "");

  // A request the server could not carry whole is not sent.
  PassThroughRequest big;
  std::vector<uint8_t> buf(kMaxData + 1);
  big.cdbLength = 16;
  big.dataBuffer = buf.data();
  big.dataTransferLength = kMaxData + 1;
  EXPECT_FALSE(one->Exchange(big));
  EXPECT_FALSE(one->Gone());  // refused here, the key is still there
  EXPECT_EQ(SerialOf(*one, 0x7F, 0x02, 0x05), "KX000000000001");

  // Unplugging on the server's side: that key stops answering and says it is gone, the other
  // goes on.
  std::filesystem::remove(dir.File("a key.vkey"));
  EXPECT_EQ(SerialOf(*one, 0x7F, 0x02, 0x05), "(exchange failed)");
  EXPECT_TRUE(one->Gone());
  EXPECT_EQ(SerialOf(*two, 0x6E, 0x06, 0x00), "TL000000000002");
  ASSERT_TRUE(backend->EnumerateDiskInterfaces(paths));
  ASSERT_EQ(paths.size(), 1u);
  one.reset();  // closing a dead key is harmless
  EXPECT_EQ(SerialOf(*two, 0x6E, 0x06, 0x00), "TL000000000002");

  // The server gone: open keys fail (with nothing said of the keys), the list is empty with one
  // clear message.
  server.Stop();
  EXPECT_EQ(SerialOf(*two, 0x6E, 0x06, 0x00), "(exchange failed)");
  EXPECT_FALSE(two->Gone());
  ASSERT_TRUE(backend->EnumerateDiskInterfaces(paths));
  EXPECT_TRUE(paths.empty());
  EXPECT_NE(SocketBackendDiagnostic(*backend).find("no key server at 127.0.0.1:"), std::string::npos);
}

TEST(SocketBackend, AServerBackAgainIsFoundButOldKeysStayDead) {
  TempDir dir;
  MakeKey(dir.File("k.vkey"), 1, "KX000000000005", "VELDRANA", "KORVEX");
  auto server = std::make_unique<ServerThread>(dir.Str());
  const uint16_t port = server->Port();
  auto backend = MakeSocketBackend(port);
  std::vector<std::string> paths;
  ASSERT_TRUE(backend->EnumerateDiskInterfaces(paths));
  ASSERT_EQ(paths.size(), 1u);
  auto old = backend->OpenDevice(paths[0]);
  ASSERT_NE(old, nullptr);
  server.reset();
  server = std::make_unique<ServerThread>(dir.Str(), port);
  ASSERT_TRUE(backend->EnumerateDiskInterfaces(paths));
  ASSERT_EQ(paths.size(), 1u);
  // The new connection's first key has the id the old one had; the old handle must not reach it.
  auto fresh = backend->OpenDevice(paths[0]);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(SerialOf(*old, 0x7F, 0x02, 0x05), "(exchange failed)");
  EXPECT_EQ(SerialOf(*fresh, 0x7F, 0x02, 0x05), "KX000000000005");
}

TEST(SocketBackend, NoServerGivesAnEmptyListAndOneMessage) {
  // A port that was free a moment ago and has nobody listening now.
  uint16_t port = 0;
  {
    ListenSocket l;
    std::string error;
    ASSERT_TRUE(l.Listen(0, error)) << error;
    port = l.Port();
  }
  auto backend = MakeSocketBackend(port);
  std::vector<std::string> paths = {"stale"};
  ASSERT_TRUE(backend->EnumerateDiskInterfaces(paths));
  EXPECT_TRUE(paths.empty());
  EXPECT_NE(SocketBackendDiagnostic(*backend).find("no key server at 127.0.0.1:" + std::to_string(port)),
            std::string::npos);
  EXPECT_EQ(backend->OpenDevice(VirtualKeyPath("VELDRANA", "KORVEX", "k.vkey")), nullptr);
}

namespace {

// One enumeration over a raw connection: true when the server answered it.
bool Enumerates(Socket& s) {
  Bytes reply;
  bool ok = false;
  std::vector<std::string> paths;
  return WriteFrame(s, EncodeEnumerate()) && ReadFrame(s, reply, 5000) && DecodeEnumerateReply(reply, ok, paths) && ok;
}

uint64_t ElapsedMs(std::chrono::steady_clock::time_point since) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count());
}

}  // namespace

// A client that connects and says nothing, one that holds a key open, and one that trickles its
// request a byte at a time do not delay another client's requests: with them all connected it
// enumerates, opens the held key and reads its serial number within 2 s (a loaded machine
// does it in milliseconds; one client at a time would never get there).
TEST(SocketServer, SilentHoldingAndSlowClientsDoNotHoldUpAnother) {
  TempDir dir;
  MakeKey(dir.File("k.vkey"), 1, "KX000000000007", "VELDRANA", "KORVEX");
  ServerThread server(dir.Str());

  Socket silent = RawClient(server.Port());
  auto holder = MakeSocketBackend(server.Port());
  std::vector<std::string> paths;
  ASSERT_TRUE(holder->EnumerateDiskInterfaces(paths));
  ASSERT_EQ(paths.size(), 1u);
  auto held = holder->OpenDevice(paths[0]);
  ASSERT_NE(held, nullptr);
  ASSERT_EQ(SerialOf(*held, 0x7F, 0x02, 0x05), "KX000000000007");

  // An open request of about 160 bytes, one byte every 15 ms: about 2.4 s on the wire (well
  // inside the server's 10 s for one frame, even when every sleep runs long).
  Socket slow = RawClient(server.Port());
  const Bytes slowBody = EncodeOpen(VirtualKeyPath("VELDRANA", "KORVEX", std::string(40, 'z') + ".vkey"));
  const Bytes wire = Frame(static_cast<uint32_t>(slowBody.size()), slowBody);
  std::atomic<bool> trickling{true};
  std::thread trickle([&] {
    for (size_t i = 0; i < wire.size() && slow.SendAll(&wire[i], 1); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(15));
    trickling = false;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the slow frame is under way

  const auto start = std::chrono::steady_clock::now();
  auto third = MakeSocketBackend(server.Port());
  ASSERT_TRUE(third->EnumerateDiskInterfaces(paths));
  ASSERT_EQ(paths.size(), 1u);
  auto same = third->OpenDevice(paths[0]);
  ASSERT_NE(same, nullptr);
  EXPECT_EQ(SerialOf(*same, 0x7F, 0x02, 0x05), "KX000000000007");
  EXPECT_LT(ElapsedMs(start), 2000u);
  EXPECT_TRUE(trickling) << "the slow request ended before the third client was answered";

  // The others are still served: the slow request gets its answer, the holder its key.
  trickle.join();
  Bytes reply;
  bool ok = true;
  uint32_t id = 0;
  ASSERT_TRUE(ReadFrame(slow, reply, 5000));
  ASSERT_TRUE(DecodeOpenReply(reply, ok, id));
  EXPECT_FALSE(ok);  // no such key file
  EXPECT_EQ(SerialOf(*held, 0x7F, 0x02, 0x05), "KX000000000007");
  EXPECT_TRUE(Enumerates(silent));
}

// 64 connections are served at once; the 65th is refused at once with the reason, unasked, and
// closed, the 64 go on working, and a place freed by a client that leaves is taken by the next.
TEST(SocketServer, ConnectionsBeyondTheBoundAreRefusedAndTheOthersWork) {
  TempDir dir;
  MakeKey(dir.File("k.vkey"), 1, "KX000000000008", "VELDRANA", "KORVEX");
  ServerLimits limits;
  limits.maxPerAddress = 64;  // every client comes from 127.0.0.1 here
  ServerThread server(dir.Str(), 0, limits);
  std::vector<Socket> clients;
  for (int i = 0; i < 64; ++i) {
    clients.push_back(RawClient(server.Port()));
    ASSERT_TRUE(Enumerates(clients.back())) << "client " << i;
  }
  Socket extra = RawClient(server.Port());
  const auto start = std::chrono::steady_clock::now();
  Bytes reply;
  uint8_t why = 0;
  ASSERT_TRUE(ReadFrame(extra, reply, 5000));
  ASSERT_TRUE(DecodeRefusal(reply, why));
  EXPECT_EQ(why, static_cast<uint8_t>(Refusal::kServerFull));
  EXPECT_EQ(extra.WaitReadable(5000), 1);
  uint8_t byte = 0;
  EXPECT_EQ(extra.ReceiveSome(&byte, 1), 0);  // then the end of the stream
  EXPECT_LT(ElapsedMs(start), 4000u);         // closed, not left waiting for the frame timeout
  EXPECT_EQ(server.Refused(), 1u);
  for (size_t i = 0; i < clients.size(); ++i) EXPECT_TRUE(Enumerates(clients[i])) << "client " << i;

  clients.front().Close();
  bool served = false;
  for (int attempt = 0; attempt < 50 && !served; ++attempt) {
    Socket next = RawClient(server.Port());
    served = Enumerates(next);
    if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(served);
}

// A client that sends nothing for the idle timeout is let go; one that keeps asking stays.
TEST(SocketServer, IdleClientsAreLetGo) {
  TempDir dir;
  MakeKey(dir.File("k.vkey"), 1, "KX000000000009", "VELDRANA", "KORVEX");
  ServerLimits limits;
  limits.idleTimeoutMs = 500;
  ServerThread server(dir.Str(), 0, limits);
  Socket idle = RawClient(server.Port()), busy = RawClient(server.Port());
  ASSERT_TRUE(Enumerates(idle));
  for (int i = 0; i < 6; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    EXPECT_TRUE(Enumerates(busy)) << i;
  }
  // 1.5 s of silence: the server has closed the idle connection.
  EXPECT_EQ(idle.WaitReadable(5000), 1);
  uint8_t byte = 0;
  EXPECT_EQ(idle.ReceiveSome(&byte, 1), 0);
}

// Clients that use one key at the same time are taken one at a time on that key: every answer
// is the key's, whoever asks and however many ask at once.
TEST(SocketServer, ManyClientsShareOneKey) {
  TempDir dir;
  MakeKey(dir.File("k.vkey"), 1, "KX000000000010", "VELDRANA", "KORVEX");
  MakeKey(dir.File("l.vkey"), 2, "TL000000000011", "TALOM", "PLV-01");
  ServerThread server(dir.Str());
  std::atomic<int> right{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&, t] {
      auto backend = MakeSocketBackend(server.Port());
      std::vector<std::string> paths;
      if (!backend->EnumerateDiskInterfaces(paths) || paths.size() != 2) return;
      auto dev = backend->OpenDevice(paths[t % 2]);
      if (!dev) return;
      for (int i = 0; i < 20; ++i) {
        const std::string serial = t % 2 == 0 ? SerialOf(*dev, 0x7F, 0x02, 0x05) : SerialOf(*dev, 0x6E, 0x06, 0x00);
        if (serial == (t % 2 == 0 ? "KX000000000010" : "TL000000000011")) ++right;
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(right, 6 * 20);
}

// 64 idle connections from 127.0.0.2 take 8 places only: the ninth and every later one is
// refused at once with the reason, and a client from 127.0.0.1 is served beside them.
TEST(SocketServer, OneAddressCannotTakeEveryPlace) {
  TempDir dir;
  MakeKey(dir.File("k.vkey"), 1, "KX000000000012", "VELDRANA", "KORVEX");
  ServerThread server(dir.Str());
  std::vector<Socket> idle;
  for (int i = 0; i < 64; ++i) {
    std::string error;
    idle.push_back(ConnectLoopback(server.Port(), 2000, error, 2));
    ASSERT_TRUE(idle.back().Valid()) << i << ": " << error;
    idle.back().SetTimeouts(5000);
  }
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(Enumerates(idle[static_cast<size_t>(i)])) << "client " << i;
  for (size_t i = 8; i < idle.size(); ++i) {
    Bytes reply;
    uint8_t why = 0;
    ASSERT_TRUE(ReadFrame(idle[i], reply, 5000)) << "client " << i;
    ASSERT_TRUE(DecodeRefusal(reply, why)) << "client " << i;
    EXPECT_EQ(why, static_cast<uint8_t>(Refusal::kAddressFull)) << "client " << i;
  }
  EXPECT_EQ(server.Refused(), 56u);

  auto other = MakeSocketBackend(server.Port());
  std::vector<std::string> paths;
  ASSERT_TRUE(other->EnumerateDiskInterfaces(paths));
  ASSERT_EQ(paths.size(), 1u);
  auto dev = other->OpenDevice(paths[0]);
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(SerialOf(*dev, 0x7F, 0x02, 0x05), "KX000000000012");
  EXPECT_EQ(SocketBackendDiagnostic(*other), "");
}

// A client turned away fails its listing with the server's reason, never an empty list.
TEST(SocketBackend, ARefusalFailsTheListWithItsReason) {
  TempDir dir;
  MakeKey(dir.File("k.vkey"), 1, "KX000000000013", "VELDRANA", "KORVEX");
  ServerLimits limits;
  limits.maxPerAddress = 1;
  ServerThread server(dir.Str(), 0, limits);
  Socket first = RawClient(server.Port());
  ASSERT_TRUE(Enumerates(first));
  auto backend = MakeSocketBackend(server.Port());
  std::vector<std::string> paths = {"stale"};
  EXPECT_FALSE(backend->EnumerateDiskInterfaces(paths));
  EXPECT_TRUE(paths.empty());
  EXPECT_EQ(SocketBackendDiagnostic(*backend).rfind("virtual keys: the key server refused the connection (too many "
                                                    "connections from this address",
                                                    0),
            0u)
      << SocketBackendDiagnostic(*backend);
  EXPECT_EQ(backend->OpenDevice(VirtualKeyPath("VELDRANA", "KORVEX", "k.vkey")), nullptr);
  // The place freed, the same backend is served.
  first.Close();
  bool served = false;
  for (int attempt = 0; attempt < 50 && !served; ++attempt) {
    served = backend->EnumerateDiskInterfaces(paths) && paths.size() == 1;
    if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(served);
  EXPECT_EQ(SocketBackendDiagnostic(*backend), "");
}

namespace {

namespace fs = std::filesystem;

fs::perms Mode(const std::string& path) { return fs::symlink_status(path).permissions() & fs::perms::mask; }

}  // namespace

// Over a local socket in a folder of the user's own: the folder 0700 and the socket 0600 while
// it serves, the keys answer, and the socket is gone when the server stops.
TEST(LocalSocket, KeysAreServedOverALocalSocket) {
  TempDir dir, run;
  MakeKey(dir.File("k.vkey"), 2, "TL000000000014", "TALOM", "PLV-01");
  const std::string path = run.File("vkey/keys.sock");
  auto backend = MakeSocketBackend("unix:" + path);
  {
    ServerThread server(dir.Str(), path);
    ASSERT_TRUE(server.Listening());
    EXPECT_EQ(Mode(run.File("vkey")), fs::perms::owner_all);
    EXPECT_TRUE(fs::is_socket(fs::symlink_status(path)));
    EXPECT_EQ(Mode(path), fs::perms::owner_read | fs::perms::owner_write);
    std::vector<std::string> paths;
    ASSERT_TRUE(backend->EnumerateDiskInterfaces(paths));
    ASSERT_EQ(paths.size(), 1u);
    auto dev = backend->OpenDevice(paths[0]);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(SerialOf(*dev, 0x6E, 0x06, 0x00), "TL000000000014");
    EXPECT_EQ(SocketBackendDiagnostic(*backend), "");
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
  std::vector<std::string> paths = {"stale"};
  EXPECT_TRUE(backend->EnumerateDiskInterfaces(paths));  // no server: no key attached
  EXPECT_TRUE(paths.empty());
  EXPECT_EQ(SocketBackendDiagnostic(*backend).rfind("virtual keys: no key server at unix:" + path, 0), 0u)
      << SocketBackendDiagnostic(*backend);
}

// What may already be at the socket's name or be its folder: a dead server's socket of ours is
// replaced, a folder only others could not write to is tightened; a live server, a file, a link,
// a folder that is a link or that others may write to are refused, and left as they were.
TEST(LocalSocket, TheNameAndItsFolderAreCheckedBeforeListening) {
  TempDir run;
  std::string error;
  const std::string folder = run.File("s"), path = folder + "/keys.sock";
  {
    // A dead server's socket: bound, then moved aside so that closing does not remove it.
    ListenSocket dead;
    ASSERT_TRUE(dead.ListenLocal(path, {}, error)) << error;
    fs::rename(path, folder + "/dead.sock");
  }
  ASSERT_TRUE(fs::is_socket(fs::symlink_status(folder + "/dead.sock")));
  fs::rename(folder + "/dead.sock", path);
  ListenSocket live;
  ASSERT_TRUE(live.ListenLocal(path, {}, error)) << "a stale socket is replaced: " << error;

  ListenSocket other;
  EXPECT_FALSE(other.ListenLocal(path, {}, error));
  EXPECT_NE(error.find("another server is listening"), std::string::npos) << error;
  live.Close();

  struct Case {
    const char* what;
    std::function<void()> make;
    const char* says;
  } cases[] = {
      {"a file at the name", [&] { std::ofstream(path) << "x"; }, "is not a socket"},
      {"a link at the name", [&] { fs::create_symlink(run.File("elsewhere"), path); }, "is not a socket"},
      {"a folder others may write to",
       [&] { fs::permissions(folder, fs::perms::owner_all | fs::perms::others_write | fs::perms::others_exec); },
       "may be written by its group or others"},
      {"a link for the folder",
       [&] {
         fs::rename(folder, run.File("real"));
         fs::create_directory_symlink(run.File("real"), folder);
       },
       "is not a folder"},
  };
  for (const Case& c : cases) {
    std::error_code ec;
    fs::remove_all(run.File("real"), ec);
    fs::remove(folder, ec);  // a link for the folder
    fs::remove_all(folder, ec);
    fs::create_directory(folder);
    fs::permissions(folder, fs::perms::owner_all);
    c.make();
    const auto before = fs::symlink_status(path).type();
    ListenSocket l;
    EXPECT_FALSE(l.ListenLocal(path, {}, error)) << c.what;
    EXPECT_NE(error.find(c.says), std::string::npos) << c.what << ": " << error;
    EXPECT_EQ(fs::symlink_status(path).type(), before) << c.what;
  }

  // Read and search rights of others are taken back; nothing could have been put inside.
  std::error_code ec;
  fs::remove(folder, ec);
  fs::remove_all(run.File("real"), ec);
  fs::create_directory(folder);
  fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  ListenSocket tightened;
  ASSERT_TRUE(tightened.ListenLocal(path, {}, error)) << error;
  EXPECT_EQ(Mode(folder), fs::perms::owner_all);
}

namespace {

constexpr uid_t kNobody = 65534;

// Runs `child` in a forked process as the unprivileged user 65534 (group 65534, no others) and
// gives its exit status (-1 when it did not exit by itself).
int AsNobody(const std::function<int()>& child) {
  pid_t pid = fork();
  if (pid == 0) {
    int rc = 100;
    if (setgroups(0, nullptr) == 0 && setresgid(kNobody, kNobody, kNobody) == 0 &&
        setresuid(kNobody, kNobody, kNobody) == 0)
      rc = child();
    _exit(rc);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

bool IsRoot() {
  uint32_t uid = 1;
  return CurrentUserId(uid) && uid == 0;
}

}  // namespace

// A server of another user at the path the client was given (a squatter's) is not used: the
// client refuses it with the reason and sends it nothing.
TEST(LocalSocket, TheClientRefusesAServerOfAnotherUser) {
  if (!IsRoot()) GTEST_SKIP() << "needs root, to run a server as another user";
  TempDir run;
  ASSERT_EQ(chown(run.path().c_str(), kNobody, kNobody), 0);  // where that user makes its folder
  const std::string path = run.File("squat/keys.sock");
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(ready[0]);
    int rc = 100;
    if (setgroups(0, nullptr) == 0 && setresgid(kNobody, kNobody, kNobody) == 0 &&
        setresuid(kNobody, kNobody, kNobody) == 0) {
      ListenSocket l;
      std::string error;
      rc = 101;
      if (l.ListenLocal(path, {}, error) && write(ready[1], "r", 1) == 1) {
        Socket s = l.Accept(10000);
        rc = !s.Valid() ? 102 : s.WaitReadable(2000) != 1 ? 103 : 0;
        uint8_t byte = 0;
        if (rc == 0 && s.ReceiveSome(&byte, 1) != 0) rc = 104;  // the client sent something
      }
    }
    _exit(rc);
  }
  close(ready[1]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1) << "the other user's server did not start";
  close(ready[0]);
  auto backend = MakeSocketBackend("unix:" + path);
  std::vector<std::string> paths;
  EXPECT_FALSE(backend->EnumerateDiskInterfaces(paths));
  EXPECT_TRUE(paths.empty());
  EXPECT_NE(SocketBackendDiagnostic(*backend).find("runs as user 65534, not as this user or root; it is not used"),
            std::string::npos)
      << SocketBackendDiagnostic(*backend);
  backend.reset();
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "102: no connection, 103: nothing came, 104: the client sent a request";
}

// The server turns away a client of another user that can reach its socket (opened up here for
// the test), with the reason; with --group the members of that group are served.
TEST(LocalSocket, TheServerRefusesAClientOfAnotherUserAndServesItsGroup) {
  if (!IsRoot()) GTEST_SKIP() << "needs root, to connect as another user";
  TempDir dir, run;
  MakeKey(dir.File("k.vkey"), 1, "KX000000000015", "VELDRANA", "KORVEX");
  fs::permissions(run.path(), fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
  const std::string path = run.File("s/keys.sock");
  {
    ServerThread server(dir.Str(), path);
    ASSERT_TRUE(server.Listening());
    // Only so that the other user reaches the socket, and it is the server that must say no.
    fs::permissions(run.File("s"), fs::perms::owner_all | fs::perms::others_exec);
    fs::permissions(path,
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read | fs::perms::others_write);
    const int rc = AsNobody([&] {
      auto backend = MakeSocketBackend("unix:" + path);
      std::vector<std::string> paths;
      if (backend->EnumerateDiskInterfaces(paths)) return 1;
      const std::string d = SocketBackendDiagnostic(*backend);
      return d.rfind("virtual keys: the key server refused the connection (this user may not use its keys", 0) == 0 ? 0
                                                                                                                    : 2;
    });
    EXPECT_EQ(rc, 0) << "1: listed, 2: another reason";
    EXPECT_EQ(server.NotAllowed(), 1u);
    EXPECT_EQ(server.Refused(), 1u);
  }
  {
    ServerAccess group;
    group.group = true;
    group.gid = kNobody;
    ServerThread server(dir.Str(), path, group);
    ASSERT_TRUE(server.Listening());
    struct stat st {};
    ASSERT_EQ(lstat(run.File("s").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    EXPECT_EQ(st.st_gid, kNobody);
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    EXPECT_EQ(st.st_gid, kNobody);
    const int rc = AsNobody([&] {
      auto backend = MakeSocketBackend("unix:" + path);
      std::vector<std::string> paths;
      return backend->EnumerateDiskInterfaces(paths) && paths.size() == 1 ? 0 : 1;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(server.NotAllowed(), 0u);
  }
}
