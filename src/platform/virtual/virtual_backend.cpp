// Virtual keys as a device backend. Enumeration lists the *.vkey files of the virtual key folder as
// USB disk interface paths; opening a path finds its file again from the hex of the file name and
// hands the virtual key to the plug-in, which answers every pass-through request.
#include "platform/virtual/virtual_backend.h"

#include <algorithm>
#include <map>

#include "platform/virtual/plugin_library.h"
#include "platform/watchers.h"
#include "korvex/vkey_plugin.h"

namespace {
// Scoped hold of the seam's own lock (the threads library differs between systems).
struct Guard {
  explicit Guard(korvex::platform::RecursiveLock& l) : lock(l) { lock.Lock(); }
  ~Guard() { lock.Unlock(); }
  // A copy would unlock the same lock a second time.
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
  korvex::platform::RecursiveLock& lock;
};
}  // namespace

namespace korvex::platform {

namespace {

// Paths must be shorter than this, so at most 259 characters, the same limit as kMaxPathLength in
// the wire codec.
constexpr size_t kMaxPath = 260;
constexpr const char kPrefix[] = "\\\\?\\usbstor#disk&ven_";
constexpr const char kSuffix[] = "&0#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
constexpr const char kPluginName[] = "libKorvexVKey.so";
constexpr unsigned kFolderPollMs = 1000;

// Folds ASCII letters only, independent of the locale, so both sides of a path comparison fold
// alike.
std::string Upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// A name that stays in the virtual key folder: no separators, no terminators, not hidden, a virtual
// key file.
bool SafeVirtualKeyFileName(const std::string& name) {
  // The name needs at least one character before ".vkey", hence more than 5. Refusing a leading
  // dot also rules out "..".
  if (name.size() <= 5 || name.size() > 255 || name[0] == '.' || !EndsWith(name, ".vkey")) return false;
  for (char c : name)
    if (c == '/' || c == '\\' || c == 0) return false;
  return true;
}

struct PluginApi {
  uint32_t (*abiVersion)(void) = nullptr;
  int (*describe)(const char*, KorvexVKeyInfo*, char*, size_t) = nullptr;
  int (*open)(const char*, KorvexVKey**, char*, size_t) = nullptr;
  int (*exchange)(KorvexVKey*, KorvexVKeyExchange*) = nullptr;
  void (*close)(KorvexVKey*) = nullptr;
  void (*endTurn)(KorvexVKey*) = nullptr;  // optional: a plug-in without it locks per exchange
};

class VirtualDevice final : public IDevice {
 public:
  VirtualDevice(const PluginApi& api, KorvexVKey* virtualKey, std::string file)
      : api_(api), virtualKey_(virtualKey), file_(std::move(file)) {}
  ~VirtualDevice() override { api_.close(virtualKey_); }

  bool Exchange(PassThroughRequest& r) override {
    // A null data buffer is refused even for a request that transfers no data.
    if (r.cdbLength > 16 || r.dataBuffer == nullptr) return false;
    KorvexVKeyExchange x{};
    x.cdb = r.cdb;
    x.cdbLength = r.cdbLength;
    x.dataIn = r.dataIn;
    x.data = r.dataBuffer;
    x.dataLength = r.dataTransferLength;
    x.sense = r.sense;
    // The caller's stated sense length is capped at the real size of the request's sense array, so
    // the plug-in is never offered more room than exists.
    x.senseCapacity = r.senseInfoLength < sizeof r.sense ? r.senseInfoLength : sizeof r.sense;
    if (api_.exchange(virtualKey_, &x) != KORVEX_VKEY_OK) return false;
    // From here the length fields change meaning, from capacity offered to bytes returned. A
    // refused exchange returns earlier and leaves them as they were.
    r.dataTransferLength = x.dataLength;
    r.senseInfoLength = static_cast<uint8_t>(x.senseLength);
    r.scsiStatus = x.senseLength ? 2 : 0;  // CHECK CONDITION when sense data is returned
    return true;
  }

  void EndTurn() override {
    if (api_.endTurn != nullptr) api_.endTurn(virtualKey_);
  }
  // Removing its file is unplugging a virtual key.
  bool Gone() override { return !IsRegularFile(file_); }

 private:
  PluginApi api_;
  KorvexVKey* virtualKey_;
  std::string file_;
};

class VirtualBackend final : public IDeviceBackend {
 public:
  VirtualBackend(std::string virtualKeyDir, bool fromEnvironment, std::string pluginDir)
      : virtualKeyDir_(std::move(virtualKeyDir)), fromEnv_(fromEnvironment), pluginDir_(std::move(pluginDir)) {}

  bool EnumerateDiskInterfaces(std::vector<std::string>& paths) override {
    Guard guard(mutex_);
    paths.clear();
    std::string dir;
    if (!VirtualKeyDir(dir) || !LoadPlugin()) return true;
    std::vector<DirEntry> entries;
    for (DirEntry& e : ListDir(dir, "", 100000))
      if (!e.isDirectory && SafeVirtualKeyFileName(e.name)) entries.push_back(std::move(e));
    std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    // A key file is read again only when it is another file or has changed since the last
    // listing; the others keep the path read then (a listing of many keys costs a look at each).
    if (dir != listedDir_) listed_.clear();
    listedDir_ = dir;
    std::map<std::string, Listed> now;
    for (const DirEntry& e : entries) {
      auto before = listed_.find(e.name);
      Listed entry;
      if (before != listed_.end() && before->second.identity.SameFile(e.identity) &&
          before->second.identity.size == e.identity.size && before->second.changed == e.changed) {
        entry = std::move(before->second);
      } else {
        KorvexVKeyInfo info{};
        entry.identity = e.identity;
        entry.changed = e.changed;
        if (api_.describe((dir + "/" + e.name).c_str(), &info, nullptr, 0) == KORVEX_VKEY_OK)
          entry.path = VirtualKeyPath(info.vendor, info.product, e.name);
      }
      if (!entry.path.empty() && entry.path.size() < kMaxPath) paths.push_back(entry.path);
      now.emplace(e.name, std::move(entry));
    }
    listed_.swap(now);
    return true;
  }

  std::unique_ptr<IDevice> OpenDevice(const std::string& path) override {
    Guard guard(mutex_);
    std::string dir, name, vendor, product;
    if (!VirtualKeyFileName(path, name, vendor, product) || !VirtualKeyDir(dir) || !LoadPlugin()) return nullptr;
    std::string file = dir + "/" + name;
    KorvexVKeyInfo info{};
    if (api_.describe(file.c_str(), &info, nullptr, 0) != KORVEX_VKEY_OK || Upper(info.vendor) != vendor ||
        Upper(info.product) != product)
      return nullptr;
    KorvexVKey* virtualKey = nullptr;
    if (api_.open(file.c_str(), &virtualKey, nullptr, 0) != KORVEX_VKEY_OK || virtualKey == nullptr) return nullptr;
    return std::make_unique<VirtualDevice>(api_, virtualKey, file);
  }

  // The virtual key folder's own notifications; a folder that cannot be watched (or is not there
  // yet) is listed again every second.
  std::unique_ptr<IDeviceWatcher> WatchDevices() override {
    std::string dir;
    {
      Guard guard(mutex_);
      // VirtualKeyDir leaves the folder name in dir even when it fails. Clearing it sends control
      // to the polling fallback below.
      if (!VirtualKeyDir(dir)) dir.clear();
    }
    if (!dir.empty())
      if (auto w = WatchVirtualKeyFolder(dir)) return w;
    return PollDiskList(*this, kFolderPollMs);
  }

  std::string Diagnostic() {
    Guard guard(mutex_);
    return diagnostic_;
  }

 private:
  void Report(const std::string& text) {
    // One line per distinct problem, not one per scan.
    if (text == diagnostic_) return;
    diagnostic_ = text;
    ReportDiagnostic(text);
  }

  // What the last listing read of a key file: the path it gives (empty: not a key), and which
  // file that was.
  struct Listed {
    FileIdentity identity;
    int64_t changed = 0;
    std::string path;
  };

  // With fromEnv_ the variable is read on every call, so a changed value takes effect at the next
  // scan. Trailing slashes are trimmed, "/keys//" to "/keys", but "/" itself stays.
  bool VirtualKeyDir(std::string& dir) {
    dir = virtualKeyDir_;
    if (fromEnv_ && !GetEnv("KORVEX_VKEY_DIR", dir)) {
      Report("virtual keys: KORVEX_VKEY_DIR is not set; no virtual key is attached");
      return false;
    }
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    if (dir.empty() || !PathExists(dir)) {
      Report("virtual keys: folder '" + dir + "' does not exist; no virtual key is attached");
      return false;
    }
    return true;
  }

  bool LoadPlugin() {
    if (loaded_) return true;
    std::string error, tried;
    // Beside the library in a build tree; in the library's own private folder once installed, where
    // a plug-in without a soname belongs (not in the loader's search path).
    std::vector<std::string> candidates = {pluginDir_ + kPluginName, pluginDir_ + "korvex/" + kPluginName};
    if (EndsWith(pluginDir_, "/bin/")) candidates.push_back(pluginDir_ + "../lib/" + kPluginName);
    for (const std::string& c : candidates) {
      if (!PathExists(c)) {
        tried += (tried.empty() ? "" : ", ") + c;
        continue;
      }
      if (!library_.Load(c, error)) {
        Report("virtual keys: plug-in " + c + " cannot be loaded (" + error + ")");
        return false;
      }
      api_.abiVersion = reinterpret_cast<uint32_t (*)(void)>(library_.Symbol("korvex_vkey_abi_version"));
      api_.describe = reinterpret_cast<decltype(api_.describe)>(library_.Symbol("korvex_vkey_describe"));
      api_.open = reinterpret_cast<decltype(api_.open)>(library_.Symbol("korvex_vkey_open"));
      api_.exchange = reinterpret_cast<decltype(api_.exchange)>(library_.Symbol("korvex_vkey_exchange"));
      api_.close = reinterpret_cast<decltype(api_.close)>(library_.Symbol("korvex_vkey_close"));
      api_.endTurn = reinterpret_cast<decltype(api_.endTurn)>(library_.Symbol("korvex_vkey_end_turn"));
      if (!api_.abiVersion || !api_.describe || !api_.open || !api_.exchange || !api_.close ||
          api_.abiVersion() != KORVEX_VKEY_ABI_VERSION) {
        Report("virtual keys: plug-in " + c + " does not offer interface version " +
               std::to_string(KORVEX_VKEY_ABI_VERSION));
        return false;
      }
      loaded_ = true;
      return true;
    }
    Report("virtual keys: plug-in " + std::string(kPluginName) + " not found (looked for " + tried +
           "); no virtual key is attached");
    return false;
  }

  RecursiveLock mutex_;
  std::string virtualKeyDir_;
  bool fromEnv_;
  std::string pluginDir_;
  PluginLibrary library_;
  PluginApi api_;
  bool loaded_ = false;
  std::string diagnostic_;
  std::string listedDir_;
  std::map<std::string, Listed> listed_;
};

}  // namespace

// Hex keeps the exact bytes of the file name, including its case, even if the path is later
// upper-cased. "a.vkey" becomes "612e766b6579".
std::string VirtualKeyPath(const std::string& vendor, const std::string& product, const std::string& fileName) {
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : fileName) {
    hex.push_back(kHex[c >> 4]);
    hex.push_back(kHex[c & 15]);
  }
  return kPrefix + Lower(vendor) + "&prod_" + Lower(product) + "&rev_1.00#" + hex + kSuffix;
}

bool VirtualKeyFileName(const std::string& path, std::string& fileName, std::string& vendor, std::string& product) {
  // The token manager may have upper-cased the path: compare upper-cased, decode hex either way.
  std::string up = Upper(path), prefix = Upper(kPrefix), suffix = Upper(kSuffix);
  // Prefix and suffix cannot overlap: the suffix starts with "&0", while the only '&' in the
  // prefix is followed by "VEN_". The length subtraction below therefore cannot wrap.
  if (path.size() >= kMaxPath || up.compare(0, prefix.size(), prefix) != 0 || !EndsWith(up, suffix)) return false;
  std::string middle = up.substr(prefix.size(), up.size() - prefix.size() - suffix.size());
  size_t prod = middle.find("&PROD_"), rev = middle.rfind("&REV_1.00#");
  // Each marker has its only '&' at the front, so they cannot overlap either, and rev is at least
  // prod + 6 once this check passes.
  if (prod == std::string::npos || rev == std::string::npos || rev < prod) return false;
  vendor = middle.substr(0, prod);
  product = middle.substr(prod + 6, rev - prod - 6);
  std::string hex = middle.substr(rev + 10);
  if (vendor.empty() || product.empty() || hex.empty() || hex.size() % 2 != 0) return false;
  std::string name;
  for (size_t i = 0; i < hex.size(); i += 2) {
    int v = 0;
    for (size_t j = i; j < i + 2; ++j) {
      char c = hex[j];
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) return false;
      // "6B" gives 6 * 16 + 11 = 107, the letter 'k'.
      v = v * 16 + d;
    }
    name.push_back(static_cast<char>(v));
  }
  // The path comes from the caller and its hex may spell anything, such as "../x.vkey", so the
  // decoded name is checked as strictly as a listed one. fileName is set only on success, but
  // vendor and product may already have been overwritten.
  if (!SafeVirtualKeyFileName(name)) return false;
  fileName = std::move(name);
  return true;
}

IDeviceBackend& VirtualDeviceBackend() {
  // Never torn down: virtual keys still open when the library unloads are closed by the token
  // table's teardown, which may run after this function's statics; the plug-in must stay loaded.
  static VirtualBackend* backend = new VirtualBackend("", true, LibraryDir());
  return *backend;
}

std::unique_ptr<IDeviceBackend> MakeVirtualBackend(const std::string& virtualKeyDir, const std::string& pluginDir) {
  return std::make_unique<VirtualBackend>(virtualKeyDir, false, pluginDir);
}

std::string VirtualBackendDiagnostic(IDeviceBackend& backend) {
  // A backend of another kind yields an empty text instead of an error.
  auto* v = dynamic_cast<VirtualBackend*>(&backend);
  return v != nullptr ? v->Diagnostic() : std::string();
}

}  // namespace korvex::platform
