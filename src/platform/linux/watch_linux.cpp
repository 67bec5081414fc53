// Hot-plug notifications on Linux: the kernel's uevent broadcast for USB disks, inotify on the
// device folder when that broadcast cannot be joined, and inotify on a virtual key folder.
// Each watcher waits in poll() on its notification descriptor and an eventfd that Wake signals.
#include <errno.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "platform/linux/disk_linux.h"
#include "platform/watchers.h"

namespace korvex::platform {

namespace {

constexpr unsigned kRearmMs = 1000;     // how often a lost notification source is reopened
constexpr unsigned kDiskPollMs = 2000;  // the last resort for the system's disks
constexpr int kUeventBuffer = 256 * 1024;

// A watcher over one notification descriptor. When the descriptor breaks (the folder went, the
// socket failed), it is reopened every second; a successful reopen counts as a change, since
// what happened meanwhile is unknown.
class FdWatcher : public IDeviceWatcher {
 public:
  ~FdWatcher() override {
    if (fd_ >= 0) ::close(fd_);
    if (wake_ >= 0) ::close(wake_);
  }

  WatchResult Wait(unsigned milliseconds) override {
    const uint64_t start = MonotonicMs();
    for (;;) {
      int timeout = -1;
      if (milliseconds != Monitor::kForever) {
        const uint64_t spent = MonotonicMs() - start;
        if (spent >= milliseconds) return WatchResult::kTimedOut;
        timeout = static_cast<int>(milliseconds - spent);
      }
      if (fd_ < 0 && (timeout < 0 || timeout > static_cast<int>(kRearmMs))) timeout = kRearmMs;
      pollfd p[2] = {{wake_, POLLIN, 0}, {fd_, POLLIN, 0}};
      const int n = ::poll(p, fd_ >= 0 ? 2 : 1, timeout);
      if (n < 0 && errno != EINTR) {
        SleepMs(static_cast<unsigned>(timeout < 0 ? kRearmMs : timeout));  // never spin
        continue;
      }
      if (n > 0 && p[0].revents != 0) {
        uint64_t count = 0;
        while (::read(wake_, &count, sizeof count) < 0 && errno == EINTR) {
        }
        return WatchResult::kWoken;
      }
      if (n > 0 && fd_ >= 0 && p[1].revents != 0) {
        bool broken = false;
        bool changed = Drain(fd_, broken);
        if (broken) {
          ::close(fd_);
          fd_ = -1;
          changed = true;
        }
        if (changed) return WatchResult::kChanged;
        continue;
      }
      if (fd_ < 0) {
        fd_ = Open();
        if (fd_ >= 0) return WatchResult::kChanged;
      }
    }
  }

  void Wake() override {
    const uint64_t one = 1;
    while (::write(wake_, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }

  std::string Method() const override { return method_; }

 protected:
  explicit FdWatcher(std::string method) : method_(std::move(method)) {}

  // Opens the wake descriptor and the first notification descriptor; false when either fails.
  bool Init() {
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    fd_ = wake_ >= 0 ? Open() : -1;
    return fd_ >= 0;
  }
  // A fresh, non-blocking notification descriptor; -1 when it cannot be had.
  virtual int Open() = 0;
  // Reads everything waiting on `fd`; true when the disk list may have changed. Sets `broken`
  // when the descriptor is of no further use.
  virtual bool Drain(int fd, bool& broken) = 0;

 private:
  std::string method_;
  int fd_ = -1;
  int wake_ = -1;
};

// inotify on one folder, for the names `relevant` accepts.
class FolderWatcher final : public FdWatcher {
 public:
  static std::unique_ptr<IDeviceWatcher> Make(const std::string& dir, bool (*relevant)(const char*),
                                              const std::string& method) {
    std::unique_ptr<FolderWatcher> w(new FolderWatcher(dir, relevant, method));
    if (!w->Init()) return nullptr;
    return w;
  }

 private:
  FolderWatcher(std::string dir, bool (*relevant)(const char*), const std::string& method)
      : FdWatcher(method), dir_(std::move(dir)), relevant_(relevant) {}

  int Open() override {
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return -1;
    const uint32_t mask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE_SELF |
                          IN_MOVE_SELF | IN_ONLYDIR;
    if (::inotify_add_watch(fd, dir_.c_str(), mask) < 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  bool Drain(int fd, bool& broken) override {
    bool changed = false;
    alignas(inotify_event) char buf[8192];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return changed;
      if (n <= 0) {
        broken = true;
        return true;
      }
      for (size_t off = 0; off + sizeof(inotify_event) <= static_cast<size_t>(n);) {
        inotify_event e;
        std::memcpy(&e, buf + off, sizeof e);
        const size_t next = off + sizeof e + e.len;
        if (next > static_cast<size_t>(n)) break;
        if (e.mask & IN_Q_OVERFLOW) changed = true;  // events were dropped: rescan
        if (e.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) broken = true;
        if (e.len > 0) {
          const char* name = buf + off + sizeof e;
          if (strnlen(name, e.len) < e.len && relevant_(name)) changed = true;
        }
        off = next;
      }
    }
  }

  std::string dir_;
  bool (*relevant_)(const char*);
};

bool IsKeyFileName(const char* name) {
  const size_t n = std::strlen(name);
  return n > 5 && name[0] != '.' && std::strcmp(name + n - 5, ".vkey") == 0;
}

bool IsDiskNodeName(const char* name) { return std::strncmp(name, "sd", 2) == 0; }

// The kernel's uevent broadcast. Only messages the kernel itself sent (sender port 0) count.
class UeventWatcher final : public FdWatcher {
 public:
  static std::unique_ptr<IDeviceWatcher> Make() {
    std::unique_ptr<UeventWatcher> w(new UeventWatcher);
    if (!w->Init()) return nullptr;
    return w;
  }

 private:
  UeventWatcher() : FdWatcher("netlink uevents") {}

  int Open() override {
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT);
    if (fd < 0) return -1;
    sockaddr_nl a{};
    a.nl_family = AF_NETLINK;
    a.nl_groups = 1;  // the kernel's own broadcast group
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kUeventBuffer, sizeof kUeventBuffer);
    return fd;
  }

  bool Drain(int fd, bool& broken) override {
    bool changed = false;
    uint8_t buf[8192];
    for (;;) {
      sockaddr_nl from{};
      iovec iov{buf, sizeof buf};
      msghdr m{};
      m.msg_name = &from;
      m.msg_namelen = sizeof from;
      m.msg_iov = &iov;
      m.msg_iovlen = 1;
      const ssize_t n = ::recvmsg(fd, &m, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return changed;
      if (n < 0 && errno == ENOBUFS) {
        changed = true;  // the socket overflowed and messages were lost: rescan
        continue;
      }
      if (n < 0) {
        broken = true;
        return true;
      }
      if (m.msg_namelen != sizeof from || from.nl_pid != 0 || (m.msg_flags & MSG_TRUNC)) continue;
      Uevent e;
      if (ParseUevent(buf, static_cast<size_t>(n), e) && UeventChangesDisks(e)) changed = true;
    }
  }
};

}  // namespace

bool ParseUevent(const uint8_t* data, size_t length, Uevent& event) {
  event = Uevent{};
  if (data == nullptr || length == 0) return false;
  const char* p = reinterpret_cast<const char*>(data);
  const char* end = p + length;
  // The header "ACTION@DEVPATH"; udev's relayed messages start "libudev" and have no '@'.
  const char* headerEnd = static_cast<const char*>(std::memchr(p, 0, length));
  if (headerEnd == nullptr) return false;
  const std::string header(p, headerEnd);
  const size_t at = header.find('@');
  if (at == 0 || at == std::string::npos || header.size() > 4096) return false;
  for (const char* field = headerEnd + 1; field < end;) {
    const char* stop = static_cast<const char*>(std::memchr(field, 0, static_cast<size_t>(end - field)));
    if (stop == nullptr) stop = end;  // a last field without its zero still counts
    const std::string kv(field, stop);
    const size_t eq = kv.find('=');
    if (eq != std::string::npos) {
      const std::string key = kv.substr(0, eq), value = kv.substr(eq + 1);
      if (key == "ACTION")
        event.action = value;
      else if (key == "DEVPATH")
        event.devpath = value;
      else if (key == "SUBSYSTEM")
        event.subsystem = value;
      else if (key == "DEVTYPE")
        event.devtype = value;
    }
    field = stop + 1;
  }
  if (event.action.empty()) event.action = header.substr(0, at);
  if (event.devpath.empty()) event.devpath = header.substr(at + 1);
  if (event.action != header.substr(0, at) || event.subsystem.empty()) return false;
  return true;
}

bool UeventChangesDisks(const Uevent& event) {
  if (event.action != "add" && event.action != "remove") return false;
  if (event.subsystem == "block") return event.devtype.empty() || event.devtype == "disk";
  return event.subsystem == "usb";
}

std::unique_ptr<IDeviceWatcher> WatchLinuxDisks(IDeviceBackend& disks, const std::string& devRoot) {
  if (auto w = UeventWatcher::Make()) return w;
  if (auto w = FolderWatcher::Make(devRoot, IsDiskNodeName, "inotify on " + devRoot)) return w;
  return PollDiskList(disks, kDiskPollMs);
}

std::unique_ptr<IDeviceWatcher> WatchVirtualKeyFolder(const std::string& dir) {
  return FolderWatcher::Make(dir, IsKeyFileName, "inotify on " + dir);
}

}  // namespace korvex::platform
