// The wire codec of virtual keys over a loopback socket: messages and their frames. Every
// length read from the peer is checked against the limits and against the call it answers.
#include "platform/virtual/socket_wire.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace korvex::platform {

namespace vkeynet {

namespace {

// Turns device calls and their results into message bodies, and sends or receives those bodies as
// frames. A body starts with a type byte, to which replies add kReplyBit and a status byte, 0 for
// success and 1 for failure; numbers go low byte first. The client encodes a request and decodes
// the reply, the server does the reverse, and both use WriteFrame and ReadFrame, which put a
// four-byte length before the body. Decoders read through Reader and refuse a body that is too
// short or has bytes left over.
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
  // Keeps a reference, so the body must outlive the reader. A read that fails leaves pos_ where it
  // was, so pos_ never passes the size and the subtractions below cannot wrap.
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
    // Starts from the last byte, the highest: 05 01 00 00 gives 0x105, which is 261.
    for (int i = 3; i >= 0; --i) v = v << 8 | b_[pos_ + static_cast<size_t>(i)];
    pos_ += 4;
    return true;
  }
  bool Take(uint8_t* out, size_t n) {
    if (b_.size() - pos_ < n) return false;
    // An empty vector may give a null pointer, which memcpy must not be handed even for zero
    // bytes.
    if (n != 0) std::memcpy(out, b_.data() + pos_, n);
    pos_ += n;
    return true;
  }
  bool Type(uint8_t expected) {
    uint8_t t = 0;
    return U8(t) && t == expected;
  }
  // Only 0 and 1 are statuses; any other byte makes the message malformed rather than a failure.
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

// The length is checked before the string is allocated, and path is set only once the bytes are
// read and found valid.
bool ReadPath(Reader& r, std::string& path) {
  uint32_t len = 0;
  if (!r.U16(len) || len == 0 || len > kMaxPathLength) return false;
  std::string p(len, '\0');
  if (!r.Take(reinterpret_cast<uint8_t*>(p.data()), len) || !ValidPath(p)) return false;
  path = std::move(p);
  return true;
}

// The length goes out as 16 bits, so callers bound the path first: by ValidPath for a list, by
// cutting in EncodeOpen.
void PutPath(Bytes& b, const std::string& path) {
  Put16(b, static_cast<uint32_t>(path.size()));
  b.insert(b.end(), path.begin(), path.end());
}

}  // namespace

bool ValidPath(const std::string& p) {
  return !p.empty() && p.size() <= kMaxPathLength && p.find('\0') == std::string::npos;
}

Bytes EncodeEnumerate() { return {kEnumerate}; }

Bytes EncodeEnumerateReply(bool ok, const std::vector<std::string>& paths) {
  Bytes b{kEnumerate | kReplyBit, static_cast<uint8_t>(ok ? 0 : 1)};
  // The paths that fit a frame: 512 of the longest would not, and a frame past kMaxFrame is
  // never sent, which would leave the client with no device at all.
  std::vector<const std::string*> kept;
  // Counts the type, the status and the two count bytes, so it starts at 4; a path of 20
  // characters then adds 22.
  size_t size = b.size() + 2;
  for (const std::string& p : paths) {
    // One invalid path would make the client's decoder refuse the whole list, so it is left out.
    if (!ValidPath(p)) continue;
    // Stops at the first path that does not fit, so what is sent keeps the order given and later
    // paths are dropped even if shorter.
    if (kept.size() == kMaxPaths || size + 2 + p.size() > kMaxFrame) break;
    size += 2 + p.size();
    kept.push_back(&p);
  }
  Put16(b, static_cast<uint32_t>(kept.size()));
  for (const std::string* p : kept) PutPath(b, *p);
  return b;
}

// The count must be present even when the status says failure, as the encoder writes it in both
// cases. The caller's paths change only when the whole body is valid.
bool DecodeEnumerateReply(const Bytes& body, bool& ok, std::vector<std::string>& paths) {
  Reader r(body);
  uint32_t count = 0;
  if (!r.Type(kEnumerate | kReplyBit) || !r.Status(ok) || !r.U16(count) || count > kMaxPaths) return false;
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

// An id of 0 stands for no device, so a success that carries it is malformed; a failed reply still
// has the id field.
bool DecodeOpenReply(const Bytes& body, bool& ok, uint32_t& id) {
  Reader r(body);
  return r.Type(kOpen | kReplyBit) && r.Status(ok) && r.U32(id) && r.Done() && (!ok || id != 0);
}

bool EncodeExchange(const ExchangeCall& c, Bytes& b) {
  // The receiver takes exactly dataLength bytes after an outgoing command, so the data must match
  // that length. For an incoming one dataLength is just the room offered, and no data is sent.
  if (c.cdbLength > kMaxCdb || c.dataIn > 1 || c.dataLength > kMaxData || c.senseCapacity > kMaxSense ||
      (!c.dataIn && c.data.size() != c.dataLength))
    return false;
  b.clear();
  // The fixed fields take 16 bytes, which leaves 16 for the command block before the vector has to
  // grow.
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

// Each length is checked against its limit before it sizes a buffer or a copy. Fields gather in a
// local call, so c is untouched when the body is refused.
bool DecodeExchange(const Bytes& body, ExchangeCall& c) {
  Reader r(body);
  ExchangeCall out;
  if (!r.Type(kExchange) || !r.U32(out.id) || !r.U8(out.cdbLength) || out.cdbLength > kMaxCdb ||
      !r.Take(out.cdb, out.cdbLength) || !r.U8(out.dataIn) || out.dataIn > 1 || !r.U32(out.dataLength) ||
      out.dataLength > kMaxData || !r.U8(out.senseCapacity) || out.senseCapacity > kMaxSense || !r.U32(out.timeout))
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
  // Status 2: refused because the key has gone from the server's folder.
  Bytes b{kExchange | kReplyBit, static_cast<uint8_t>(x.ok ? 0 : x.gone ? 2 : 1)};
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
  uint8_t status = 3;
  if (!r.Type(kExchange | kReplyBit) || !r.U8(status) || status > 2) return false;
  out.ok = status == 0;
  out.gone = status == 2;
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

Bytes EncodeRefusal(Refusal why) { return {kRefusal, static_cast<uint8_t>(why)}; }

bool DecodeRefusal(const Bytes& body, uint8_t& why) {
  Reader r(body);
  uint8_t w = 0;
  if (!r.Type(kRefusal) || !r.U8(w) || !r.Done()) return false;
  why = w;
  return true;
}

std::string RefusalText(uint8_t why) {
  switch (static_cast<Refusal>(why)) {
    case Refusal::kServerFull:
      return "it serves as many connections as it takes";
    case Refusal::kAddressFull:
      return "too many connections from this address";
    case Refusal::kNotAllowed:
      return "this user may not use its keys";
  }
  return "reason " + std::to_string(why);
}

bool WriteFrame(Socket& socket, const Bytes& body) {
  if (body.empty() || body.size() > kMaxFrame) return false;
  // Head and body in one send: a small request goes out whole, before a peer that closes at
  // once could make a second send fail.
  Bytes frame(4 + body.size());
  for (size_t i = 0; i < 4; ++i) frame[i] = static_cast<uint8_t>(body.size() >> (8 * i));
  std::memcpy(frame.data() + 4, body.data(), body.size());
  return socket.SendAll(frame.data(), frame.size());
}

namespace {

// The deadline covers all the bytes, so a peer that sends them one at a time cannot stretch it.
// Each wait lasts at most a second, after which the time left is worked out again; less than a
// whole millisecond counts as none.
bool ReceiveBefore(Socket& socket, uint8_t* data, size_t length, std::chrono::steady_clock::time_point deadline) {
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

// Length and body share one deadline: of 5000 ms, a length that takes 2000 leaves 3000 for the
// body. The length is checked before body is resized, so a peer cannot make it grow past
// kMaxFrame. On failure body may already be resized or partly filled.
bool ReadFrame(Socket& socket, Bytes& body, unsigned withinMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(withinMs);
  uint8_t head[4];
  if (!ReceiveBefore(socket, head, 4, deadline)) return false;
  uint32_t len = uint32_t{head[0]} | uint32_t{head[1]} << 8 | uint32_t{head[2]} << 16 | uint32_t{head[3]} << 24;
  if (len == 0 || len > kMaxFrame) return false;
  body.resize(len);
  return ReceiveBefore(socket, body.data(), len, deadline);
}

}  // namespace vkeynet

}  // namespace korvex::platform
