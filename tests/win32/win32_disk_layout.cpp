// The Windows disk backend without a key: the pass-through request's bytes as DeviceIoControl
// reads them (offset by offset, on the 32-bit layout), the reading back of a driver's answer,
// and a SetupAPI walk and refused opens that must return cleanly (under Wine the list is
// usually empty). Prints "N passed, M failed".
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/win32/disk_win32.h"

using namespace korvex::platform;

namespace {

// Check adds to one of these for each result, and main turns the failure count into the exit code.
int passed = 0, failed = 0;

void Check(bool ok, const std::string& what) {
  std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
  // The conditional picks the counter itself, not a copy of its value, so the increment lands in
  // the right one.
  ++(ok ? passed : failed);
}

// Assembles the value byte by byte, so the result depends neither on the alignment of p nor on the
// structure's own field types.
uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// SCSI_PASS_THROUGH_DIRECT as each width of Windows lays it out: the pointer and what follows it
// move, and the structure (and so the sense buffer's offset) grows.
#if UINTPTR_MAX == 0xFFFFFFFFu
constexpr size_t kWire = 140, kFixed = 44, kBufferAt = 20, kPointer = 4, kSenseOffsetAt = 24, kCdbAt = 28;
#else
// An 8-byte pointer must sit on a multiple of 8, so it moves from 20 to 24 and pushes the sense
// offset to 32 and the command block to 36. That block ends at 52, alignment rounds the structure
// up to 56, and 96 sense bytes bring it to 152. In the 32-bit layout there are no gaps: 44 + 96 =
// 140.
constexpr size_t kWire = 152, kFixed = 56, kBufferAt = 24, kPointer = 8, kSenseOffsetAt = 32, kCdbAt = 36;
#endif

// Starts at the highest byte and shifts down to the lowest, taking 4 or 8 bytes depending on the
// build.
uint64_t LePointer(const uint8_t* p) {
  uint64_t v = 0;
  for (size_t i = kPointer; i-- > 0;) v = v << 8 | p[i];
  return v;
}

// Leaving out the end, or passing 0, labels a single offset and not a range.
std::string At(const char* what, size_t from, size_t to = 0) {
  return std::string(what) + " at " + std::to_string(from) + (to ? "-" + std::to_string(to) : "");
}

// The request as the SCSI transport fills it.
PassThroughRequest TransportRequest(bool dataIn, uint32_t length, uint8_t* buffer) {
  PassThroughRequest req;
  // This length and the sense offset below are the 32-bit figures on every build. The laid-out
  // request is checked against kFixed instead, so on a 64-bit build 44 has to become 56.
  req.length = 44;
  req.targetId = 1;
  req.cdbLength = 16;
  req.senseInfoLength = 96;
  req.dataIn = dataIn ? 1 : 0;
  req.dataTransferLength = length;
  req.timeOutValue = 600;
  req.dataBuffer = buffer;
  req.senseInfoOffset = 44;
  // The command bytes run from C0 to CF, all different, so a shifted or swapped byte shows up in
  // the comparison.
  for (int i = 0; i < 16; ++i) req.cdb[i] = static_cast<uint8_t>(0xC0 + i);
  return req;
}

void LayoutOfARead() {
  // Static storage keeps the 64 KB buffer off the stack.
  static uint8_t bounce[65536];
  PassThroughRequest req = TransportRequest(true, 65536, bounce);
  ScsiPassThroughWithSense wire;
  std::memset(&wire, 0xEE, sizeof wire);  // everything not set must come out zero
  Check(LayOutPassThrough(req, wire), "a transport request lays out");
  uint8_t b[sizeof wire];
  // Copies the structure into plain bytes so that the checks below see offsets as the system
  // would, whatever the fields are called.
  std::memcpy(b, &wire, sizeof wire);
  Check(sizeof wire == kWire, "the request is " + std::to_string(kWire) + " bytes");
  Check(b[0] == kFixed && b[1] == 0, "Length " + std::to_string(kFixed) + " at 0");
  Check(b[2] == 0 && b[3] == 0 && b[4] == 1 && b[5] == 0, "ScsiStatus 0, PathId 0, TargetId 1, Lun 0 at 2-5");
  Check(b[6] == 16 && b[7] == 96 && b[8] == 1, "CdbLength 16, SenseInfoLength 96, DataIn 1 at 6-8");
  Check(b[9] == 0 && b[10] == 0 && b[11] == 0, "padding zero at 9-11");
  Check(Le32(b + 12) == 65536, "DataTransferLength 65536 at 12");
  Check(Le32(b + 16) == 600, "TimeOutValue 600 at 16");
  Check(LePointer(b + kBufferAt) == reinterpret_cast<uintptr_t>(bounce), At("DataBuffer", kBufferAt));
  Check(Le32(b + kSenseOffsetAt) == kFixed, At("SenseInfoOffset", kSenseOffsetAt));
  bool cdb = true, sense = true, padding = true;
  // The flags gather a whole range into one result, so a bad range counts as one failure and not
  // as one for each byte.
  for (size_t i = 0; i < 16; ++i) cdb = cdb && b[kCdbAt + i] == 0xC0 + i;
  for (size_t i = kFixed; i < kWire; ++i) sense = sense && b[i] == 0;
  for (size_t i = 20; i < kBufferAt; ++i) padding = padding && b[i] == 0;        // before the pointer
  for (size_t i = kCdbAt + 16; i < kFixed; ++i) padding = padding && b[i] == 0;  // after the Cdb
  Check(cdb, At("Cdb", kCdbAt, kCdbAt + 15));
  Check(sense, At("sense buffer zero", kFixed, kWire - 1));
  Check(padding, "alignment padding zero");
}

void LayoutOfWrites() {
  uint8_t data[20] = {};
  PassThroughRequest req = TransportRequest(false, 20, data);
  // Only the length is shortened; the request still holds all 16 non-zero command bytes. The ten
  // beyond the length must come out as zeros and not be copied along.
  req.cdbLength = 6;
  ScsiPassThroughWithSense wire;
  std::memset(&wire, 0xEE, sizeof wire);
  Check(LayOutPassThrough(req, wire), "a write lays out");
  uint8_t b[sizeof wire];
  std::memcpy(b, &wire, sizeof wire);
  bool tail = true;
  for (size_t i = kCdbAt + 6; i < kCdbAt + 16; ++i) tail = tail && b[i] == 0;
  Check(b[8] == 0 && Le32(b + 12) == 20, "DataIn 0 and the data length for a write");
  Check(b[6] == 6 && tail, "a short command block: its bytes, then zeros");

  req = TransportRequest(false, 0, data);
  Check(LayOutPassThrough(req, wire), "a write of nothing still lays out");
  std::memcpy(b, &wire, sizeof wire);
  // A transfer of zero bytes must still carry the buffer's address, not a null pointer.
  Check(Le32(b + 12) == 0 && LePointer(b + kBufferAt) != 0, "length 0 with the data pointer set");

  // 200 is more than the sense buffer can hold, so the layout must lower it to the 96 bytes that
  // really follow the structure.
  req.senseInfoLength = 200;
  Check(LayOutPassThrough(req, wire) && wire.sptd.SenseInfoLength == 96, "sense capacity capped at 96");
  // Together with the 6 and 16 byte cases above, these two pin the accepted command length to 1
  // through 16.
  req.cdbLength = 0;
  Check(!LayOutPassThrough(req, wire), "no command bytes: refused");
  req.cdbLength = 17;
  Check(!LayOutPassThrough(req, wire), "17 command bytes: refused");
}

void ReadBack() {
  static uint8_t bounce[65536];
  PassThroughRequest req = TransportRequest(true, 65536, bounce);
  ScsiPassThroughWithSense wire;
  LayOutPassThrough(req, wire);
  // From here the test plays the driver and writes an answer into the laid-out request. The 18
  // sense bytes it reports include offsets 12 and 13, which are checked below.
  wire.sptd.ScsiStatus = 2;
  wire.sptd.SenseInfoLength = 18;
  wire.sptd.DataTransferLength = 20;
  wire.sense[0] = 0x70;
  wire.sense[12] = 0x69;
  wire.sense[13] = 0x82;
  ReadBackPassThrough(wire, req);
  Check(req.scsiStatus == 2 && req.senseInfoLength == 18 && req.dataTransferLength == 20,
        "status, sense length and transfer length come back");
  Check(req.sense[0] == 0x70 && req.sense[12] == 0x69 && req.sense[13] == 0x82, "sense bytes come back");

  req = TransportRequest(true, 16, bounce);
  LayOutPassThrough(req, wire);
  // The driver now claims more than it was given: 200 sense bytes against 96, and 65536 data bytes
  // against 16. Both must be cut to what was offered, or a caller would read past its buffers.
  wire.sptd.SenseInfoLength = 200;
  wire.sptd.DataTransferLength = 65536;
  ReadBackPassThrough(wire, req);
  Check(req.senseInfoLength == 96 && req.dataTransferLength == 16,
        "no more sense or data than was offered is believed");
}

void SystemDisks() {
  IDeviceBackend& backend = SystemDeviceBackend();
  // The list starts with a leftover entry, so a walk that fails must clear it to pass the check
  // below.
  std::vector<std::string> paths{"stale"};
  const bool listed = backend.EnumerateDiskInterfaces(paths);
  std::printf("     SetupAPI walk: %s, %u disk interface(s)\n", listed ? "listed" : "no device set",
              static_cast<unsigned>(paths.size()));
  // How many disks there are depends on the machine, so only the form of each path is checked: not
  // empty, and no NUL character left over from the system's string.
  bool bounded = true;
  for (const auto& p : paths) bounded = bounded && !p.empty() && p.find('\0') == std::string::npos;
  Check(listed ? bounded : paths.empty(), "the SetupAPI walk returns a clean list");
  Check(backend.OpenDevice("C:\\windows\\win.ini") == nullptr, "a file path opens nothing");
  Check(backend.OpenDevice("") == nullptr, "an empty path opens nothing");
  // This path has the form of a real disk interface, so the refusal must come from looking it up
  // in the list, not from its spelling.
  Check(backend.OpenDevice("\\\\?\\usbstor#disk&ven_veldrana&prod_korvex&rev_1.00#00&0#"
                           "{53f56307-b6bf-11d0-94f2-00a0c91efb8b}") == nullptr,
        "an interface that is not listed opens nothing");
}

// The disk watcher: notifications where the system has them, else the poll of the list
// (Wine 8 has no configuration-manager notifications). Either way it times out when nothing
// changes and returns at once when woken.
void DiskWatcher() {
  std::unique_ptr<IDeviceWatcher> watcher = SystemDeviceBackend().WatchDevices();
  Check(watcher != nullptr, "the disk backend has a watcher");
  if (watcher == nullptr) return;
  std::printf("     watcher: %s\n", watcher->Method().c_str());
  // Assumes that no disk is plugged in or removed during these 100 ms, as that would end the wait
  // with another result.
  Check(watcher->Wait(100) == WatchResult::kTimedOut, "no change: the wait times out");
  // The wake comes before the wait, so the watcher has to remember it. If it were lost, the
  // unlimited wait below would not return on its own.
  watcher->Wake();
  // The limit of 5000 ms is generous for slow machines, yet still tells a prompt wake from a long
  // delay.
  const uint64_t start = MonotonicMs();
  Check(watcher->Wait(Monitor::kForever) == WatchResult::kWoken && MonotonicMs() - start < 5000,
        "a wake ends the wait");
}

}  // namespace

// The layout checks come first, as they need no device, and the parts that ask the system follow.
// A failed check does not stop the run, so the totals cover all the groups, and the exit code is 0
// only when nothing failed.
int main() {
  LayoutOfARead();
  LayoutOfWrites();
  ReadBack();
  SystemDisks();
  DiskWatcher();
  std::printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
