// The wire codec of virtual keys over a loopback socket (KORVEX_VKEY_ADDR=127.0.0.1:PORT),
// shared by the library's client backend and the virtual key server of `skftool vkey serve`.
//
// Every message travels as a frame: a 4-byte little-endian body length, then the body. A
// body starts with its type; a reply's type is its request's type with the high bit set.
//   enumerate      type                      -> status, count u16, count x (length u16, path)
//   open           type, length u16, path    -> status, device id u32
//   exchange       type, device id u32, cdb length u8, cdb, direction u8 (1: from the device),
//                  data length u32 (capacity when from the device), sense capacity u8,
//                  timeout u32, data (towards the device only)
//                                            -> status; when 0: data length u32, sense length
//                                               u8, SCSI status u8, sense, data (from the device)
//   close          type, device id u32       -> status
//   refusal        type 0xFF, reason u8      (server to client, unasked: see below)
// Status 0 is success, 1 a refusal. Each side checks every length against the limits below
// and against its own request; anything else ends the connection.
//
// A client the server turns away (too many connections, from its address or in all, or a peer
// it does not serve) gets one refusal frame as soon as it is accepted, then the end of the
// stream. The server sends it at once rather than waiting for a request, so that a refused
// client can never hold the server's accepting thread; the client reads it where it expects the
// reply to its first request, and takes it for the reason the connection ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace korvex::platform {

namespace vkeynet {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kMaxData = 65536;            // one exchange's data, either direction
constexpr uint32_t kMaxFrame = kMaxData + 256;  // the largest body of any message
constexpr size_t kMaxPaths = 512;
constexpr size_t kMaxPathLength = 259;
constexpr size_t kMaxSense = 96;
constexpr size_t kMaxCdb = 16;

enum MessageType : uint8_t { kEnumerate = 1, kOpen = 2, kExchange = 3, kClose = 4, kRefusal = 0xFF, kReplyBit = 0x80 };

// Why a server turned a client away.
enum class Refusal : uint8_t {
  kServerFull = 1,   // it serves as many connections as it takes
  kAddressFull = 2,  // as many as it takes from the client's address (or user)
  kNotAllowed = 3,   // the client's user may not use the keys
};

struct ExchangeCall {
  uint32_t id = 0;
  uint8_t cdbLength = 0;
  uint8_t cdb[kMaxCdb] = {};
  uint8_t dataIn = 0;
  uint32_t dataLength = 0;  // capacity when dataIn, else the size of `data`
  uint8_t senseCapacity = 0;
  uint32_t timeout = 0;
  Bytes data;  // towards the device only
};

struct ExchangeResult {
  bool ok = false;          // false: the server's device refused the request
  bool gone = false;        // with ok false: because the key is no longer attached there
  uint32_t dataLength = 0;  // bytes transferred
  uint8_t senseLength = 0;
  uint8_t scsiStatus = 0;
  uint8_t sense[kMaxSense] = {};
  Bytes data;  // from the device only: dataLength bytes
};

Bytes EncodeEnumerate();
Bytes EncodeEnumerateReply(bool ok, const std::vector<std::string>& paths);  // keeps to the limits
bool DecodeEnumerateReply(const Bytes& body, bool& ok, std::vector<std::string>& paths);

Bytes EncodeOpen(const std::string& path);
bool DecodeOpen(const Bytes& body, std::string& path);
Bytes EncodeOpenReply(bool ok, uint32_t id);
bool DecodeOpenReply(const Bytes& body, bool& ok, uint32_t& id);

// False when the call breaks a limit (it is then not sent).
bool EncodeExchange(const ExchangeCall& call, Bytes& body);
bool DecodeExchange(const Bytes& body, ExchangeCall& call);
Bytes EncodeExchangeReply(const ExchangeResult& result, bool dataIn);
// Checks the reply against the call it answers: the data never exceeds the call's capacity
// (nor comes back for data sent to the device), the sense never exceeds the call's capacity.
bool DecodeExchangeReply(const Bytes& body, const ExchangeCall& call, ExchangeResult& result);

Bytes EncodeClose(uint32_t id);
bool DecodeClose(const Bytes& body, uint32_t& id);
Bytes EncodeCloseReply(bool ok);
bool DecodeCloseReply(const Bytes& body, bool& ok);

Bytes EncodeRefusal(Refusal why);
// False when the body is not a refusal; a reason this side does not know is still a refusal.
bool DecodeRefusal(const Bytes& body, uint8_t& why);
// The reason in words, for a diagnostic.
std::string RefusalText(uint8_t why);

// One frame each way; a length of 0 or past kMaxFrame is refused before anything is read, and
// a frame not complete within `withinMs` of the call is abandoned (however slowly it trickles).
bool WriteFrame(Socket& socket, const Bytes& body);
bool ReadFrame(Socket& socket, Bytes& body, unsigned withinMs);

// A path the messages may carry: not empty, at most kMaxPathLength bytes, no zero byte.
bool ValidPath(const std::string& path);

}  // namespace vkeynet

}  // namespace korvex::platform
