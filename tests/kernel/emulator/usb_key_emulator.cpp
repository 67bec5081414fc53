// korvex-usb-key-emulator: plugs virtual keys (and plain disks) into the running kernel as USB
// mass-storage devices, through the kernel's USB/IP virtual host controller (vhci_hcd). Each
// device gets a stream socket whose other end the kernel takes over; the emulator then answers
// the URBs the kernel's USB stack sends over it. Development tooling for the kernel bench only.
//
//   korvex-usb-key-emulator [--control FIFO] [--verbose] DEVICE...
//     DEVICE: key=FILE.vkey | disk=VENDOR,PRODUCT,SERIAL, prefixed "later:" to wait for "attach N"
//   Control lines on the FIFO: "detach N", "attach N", "quit" (N counts devices from 0); with
//   --ack FILE each line is appended to FILE once it has been carried out.
//
// Detaching through vhci is a real unplug for the kernel: the hub reports the port empty and
// the storage stack tears the disk down.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kernel/emulator/usb_key_device.h"
#include "korvex/vkey_plugin.h"

namespace {

using korvex::usbemu::DeviceIdentity;
using korvex::usbemu::UsbKeyDevice;

constexpr uint32_t kCmdSubmit = 1, kCmdUnlink = 2, kRetSubmit = 3, kRetUnlink = 4;
constexpr uint32_t kShortNotOk = 0x0001;  // URB_SHORT_NOT_OK
constexpr unsigned kSpeedHigh = 3;        // USB_SPEED_HIGH
constexpr size_t kHeader = 48;
constexpr int32_t kMaxTransfer = 1 << 20;

std::mutex logLock;
bool verbose = false;

void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Log(const char* format, ...) {
  std::lock_guard<std::mutex> hold(logLock);
  std::fprintf(stderr, "usb-key-emulator: ");
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
}

uint32_t Be32(const uint8_t* p) { return static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
void PutBe32(uint8_t* p, uint32_t x) {
  p[0] = static_cast<uint8_t>(x >> 24);
  p[1] = static_cast<uint8_t>(x >> 16);
  p[2] = static_cast<uint8_t>(x >> 8);
  p[3] = static_cast<uint8_t>(x);
}

bool ReadAll(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t got = ::read(fd, p, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

bool WriteAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t put = ::send(fd, p, n, MSG_NOSIGNAL);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    p += put;
    n -= static_cast<size_t>(put);
  }
  return true;
}

bool WriteText(const std::string& path, const std::string& text, std::string& error) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  if (!ok) error = path + " refused \"" + text + "\": " + std::strerror(errno);
  ::close(fd);
  return ok;
}

// One device: its description, and while attached its socket and serving thread.
struct Plug {
  std::string description;  // as given: key=FILE or disk=VENDOR,PRODUCT,SERIAL
  bool later = false;       // attached only when the control channel asks
  std::string keyFile;      // empty: a plain disk
  DeviceIdentity identity;
  unsigned port = 0;
  int fd = -1;
  std::thread server;
  std::atomic<bool> attached{false};
};

bool Describe(Plug& plug, std::string& error) {
  if (plug.description.rfind("key=", 0) == 0) {
    plug.keyFile = plug.description.substr(4);
    KorvexVKeyInfo info{};
    char why[256] = {};
    if (korvex_vkey_describe(plug.keyFile.c_str(), &info, why, sizeof why) != KORVEX_VKEY_OK) {
      error = plug.keyFile + ": " + why;
      return false;
    }
    DeviceIdentity& id = plug.identity;
    // Test identities: the pid.codes open-source vendor range, one product per family.
    id.idVendor = 0x1209;
    id.idProduct = static_cast<uint16_t>(0x4B30 + info.family);
    id.manufacturer = id.scsiVendor = info.vendor;
    id.product = id.scsiProduct = info.product;
    id.serial = info.serial;
    id.scsiRevision = "1.00";
    return true;
  }
  if (plug.description.rfind("disk=", 0) == 0) {
    const std::string rest = plug.description.substr(5);
    const size_t a = rest.find(','), b = rest.find(',', a == std::string::npos ? a : a + 1);
    if (a == std::string::npos || b == std::string::npos) {
      error = "disk= takes VENDOR,PRODUCT,SERIAL";
      return false;
    }
    DeviceIdentity& id = plug.identity;
    id.idVendor = 0x1209;
    id.idProduct = 0x4B40;
    id.manufacturer = id.scsiVendor = rest.substr(0, a);
    id.product = id.scsiProduct = rest.substr(a + 1, b - a - 1);
    id.serial = rest.substr(b + 1);
    id.scsiRevision = "1.00";
    return true;
  }
  error = "unknown device \"" + plug.description + "\" (key=FILE or disk=VENDOR,PRODUCT,SERIAL)";
  return false;
}

// Answers the kernel's URBs until it lets the connection go (detach, or the port reset away).
void Serve(Plug* plug, KorvexVKey* key) {
  korvex::usbemu::Firmware firmware;
  if (key != nullptr)
    firmware = [key](const uint8_t cdb[16], bool dataIn, uint8_t* data, uint32_t& length, uint8_t sense[18],
                     uint32_t& senseLength) {
      KorvexVKeyExchange x{};
      x.cdb = cdb;
      x.cdbLength = 16;
      x.dataIn = dataIn ? 1 : 0;
      x.data = data;
      x.dataLength = length;
      x.sense = sense;
      x.senseCapacity = 18;
      if (korvex_vkey_exchange(key, &x) != KORVEX_VKEY_OK) return false;
      length = x.dataLength;
      senseLength = x.senseLength;
      return true;
    };
  UsbKeyDevice device(plug->identity, firmware, key != nullptr ? 2048 : 8192);
  device.verbose = verbose;
  device.log = [plug](const std::string& text) { Log("%s: %s", plug->identity.serial.c_str(), text.c_str()); };
  const int fd = plug->fd;
  std::vector<uint8_t> out, in;
  uint8_t h[kHeader], r[kHeader];
  while (ReadAll(fd, h, kHeader)) {
    const uint32_t command = Be32(h), seqnum = Be32(h + 4), direction = Be32(h + 12), ep = Be32(h + 16);
    std::memset(r, 0, sizeof r);
    PutBe32(r + 4, seqnum);
    if (command == kCmdUnlink) {
      // Every URB is answered as it arrives, so there is never one left to cancel.
      PutBe32(r, kRetUnlink);
      if (!WriteAll(fd, r, kHeader)) break;
      continue;
    }
    if (command != kCmdSubmit) {
      Log("%s: unknown USB/IP command %u; connection dropped", plug->identity.serial.c_str(), command);
      break;
    }
    const uint32_t flags = Be32(h + 20);
    const int32_t length = static_cast<int32_t>(Be32(h + 24));
    if (length < 0 || length > kMaxTransfer) break;
    out.clear();
    if (direction == 0 && length > 0) {
      out.resize(static_cast<size_t>(length));
      if (!ReadAll(fd, out.data(), out.size())) break;
    }
    in.clear();
    int status = korvex::usbemu::kStall;
    int32_t actual = 0;
    if (ep == 0) {
      status = device.Control(h + 40, out.data(), out.size(), in);
      if (in.size() > static_cast<size_t>(length)) in.resize(static_cast<size_t>(length));
      actual = direction == 0 ? length : static_cast<int32_t>(in.size());
    } else if (direction == 1 && ep == (korvex::usbemu::kBulkInEndpoint & 0x0F)) {
      status = device.BulkIn(static_cast<size_t>(length), (flags & kShortNotOk) != 0, in);
      actual = static_cast<int32_t>(in.size());
    } else if (direction == 0 && ep == korvex::usbemu::kBulkOutEndpoint) {
      status = device.BulkOut(out.data(), out.size());
      actual = status == 0 ? length : 0;
    }
    if (direction == 0) in.clear();
    PutBe32(r, kRetSubmit);
    PutBe32(r + 20, static_cast<uint32_t>(status));
    PutBe32(r + 24, static_cast<uint32_t>(actual));
    if (!WriteAll(fd, r, kHeader) || (!in.empty() && !WriteAll(fd, in.data(), in.size()))) break;
  }
  Log("%s: detached after %u commands", plug->identity.serial.c_str(), device.CommandsServed());
}

class Emulator {
 public:
  explicit Emulator(std::string vhci) : vhci_(std::move(vhci)) {}

  bool Attach(Plug& plug, std::string& error) {
    if (plug.attached) return true;
    if (plug.server.joinable()) plug.server.join();
    KorvexVKey* key = nullptr;
    if (!plug.keyFile.empty()) {
      char why[256] = {};
      if (korvex_vkey_open(plug.keyFile.c_str(), &key, why, sizeof why) != KORVEX_VKEY_OK) {
        error = plug.keyFile + ": " + why;
        return false;
      }
    }
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
      error = std::string("socketpair: ") + std::strerror(errno);
      korvex_vkey_close(key);
      return false;
    }
    // The kernel takes its end by descriptor; our copy of that end is closed once it has.
    const unsigned devid = 1u << 16 | (plug.port + 2);
    const std::string line = std::to_string(plug.port) + " " + std::to_string(pair[1]) + " " + std::to_string(devid) +
                             " " + std::to_string(kSpeedHigh);
    const bool ok = WriteText(vhci_ + "/attach", line, error);
    ::close(pair[1]);
    if (!ok) {
      ::close(pair[0]);
      korvex_vkey_close(key);
      return false;
    }
    plug.fd = pair[0];
    plug.attached = true;
    plug.server = std::thread([&plug, key] {
      Serve(&plug, key);
      korvex_vkey_close(key);  // a key's RAM does not outlive its power
      ::close(plug.fd);
      plug.fd = -1;
      plug.attached = false;
    });
    Log("%s attached at port %u", plug.identity.serial.c_str(), plug.port);
    return true;
  }

  bool Detach(Plug& plug, std::string& error) {
    if (!plug.attached) return true;
    if (!WriteText(vhci_ + "/detach", std::to_string(plug.port), error)) return false;
    if (plug.server.joinable()) plug.server.join();
    return true;
  }

 private:
  std::string vhci_;
};

}  // namespace

int main(int argc, char** argv) {
  std::string control, ack, vhci = "/sys/devices/platform/vhci_hcd.0";
  std::vector<std::unique_ptr<Plug>> plugs;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--control" && i + 1 < argc) {
      control = argv[++i];
    } else if (a == "--ack" && i + 1 < argc) {
      ack = argv[++i];
    } else if (a == "--vhci" && i + 1 < argc) {
      vhci = argv[++i];
    } else if (a == "--verbose") {
      verbose = true;
    } else {
      plugs.push_back(std::make_unique<Plug>());
      plugs.back()->later = a.rfind("later:", 0) == 0;
      plugs.back()->description = plugs.back()->later ? a.substr(6) : a;
      plugs.back()->port = static_cast<unsigned>(plugs.size() - 1);
    }
  }
  if (plugs.empty() || plugs.size() > 8) {
    std::fprintf(stderr,
                 "usage: korvex-usb-key-emulator [--control FIFO] [--verbose] key=FILE|disk=V,P,S ... (1 to 8)\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  Emulator emulator(vhci);
  std::string error;
  for (auto& plug : plugs) {
    if (!Describe(*plug, error) || (!plug->later && !emulator.Attach(*plug, error))) {
      Log("%s", error.c_str());
      return 1;
    }
  }
  if (control.empty()) {
    for (;;) ::pause();
  }
  if (::mkfifo(control.c_str(), 0600) != 0 && errno != EEXIST) {
    Log("%s: %s", control.c_str(), std::strerror(errno));
    return 1;
  }
  // Opened for writing too, so that the last writer closing never reads as the end.
  FILE* commands = std::fopen(control.c_str(), "r+");
  if (commands == nullptr) {
    Log("%s: %s", control.c_str(), std::strerror(errno));
    return 1;
  }
  char line[128];
  while (std::fgets(line, sizeof line, commands) != nullptr) {
    char verb[16] = {};
    unsigned n = 0;
    const int fields = std::sscanf(line, "%15s %u", verb, &n);
    if (fields >= 1 && std::strcmp(verb, "quit") == 0) break;
    if (fields != 2 || n >= plugs.size() || (std::strcmp(verb, "attach") != 0 && std::strcmp(verb, "detach") != 0)) {
      Log("control line not understood: %s", line);
      continue;
    }
    const bool ok = verb[0] == 'a' ? emulator.Attach(*plugs[n], error) : emulator.Detach(*plugs[n], error);
    if (!ok) Log("%s", error.c_str());
    if (!ack.empty()) {
      if (FILE* f = std::fopen(ack.c_str(), "a")) {
        std::fprintf(f, "%s %u %s\n", verb, n, ok ? "ok" : "failed");
        std::fclose(f);
      }
    }
  }
  for (auto& plug : plugs) {
    emulator.Detach(*plug, error);
    if (plug->server.joinable()) plug->server.join();
  }
  return 0;
}
