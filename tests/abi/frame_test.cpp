// The shipped library as an application sees it: every export resolves by its plain name,
// the load-time lines come first, and the frame's codes and lines reach the trace file.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "api/export_list.h"
#include "korvex/skf.h"
#include "test_util.h"

namespace {

// Owns one dlopen handle for its lifetime. A failed load leaves the handle null instead of
// throwing, so the tests assert on it before they look up a name.
class Library {
 public:
  // RTLD_NOW binds all undefined symbols at load, so a missing dependency fails here and not in
  // some later call. RTLD_LOCAL keeps the library's names out of the global scope, leaving dlsym
  // on this handle as the way in.
  Library() { handle_ = dlopen(KORVEX_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL); }
  ~Library() {
    if (handle_ != nullptr) dlclose(handle_);
  }
  void* handle() const { return handle_; }
  template <class F>
  F Get(const char* name) const {
    // Nothing checks F against the export's real signature, so each caller must spell it exactly.
    // An unknown name gives a null pointer.
    return reinterpret_cast<F>(dlsym(handle_, name));
  }

 private:
  void* handle_ = nullptr;
};

// Loaded on the first call and then shared by the tests of this process, so the load-time lines
// are written once per process.
const Library& Lib() {
  static Library lib;
  return lib;
}

std::string ExeDir() {
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // Keeps the trailing slash: "/a/b/test" gives "/a/b/", so a folder name can be appended
  // directly.
  return self.substr(0, self.rfind('/') + 1);
}

// This process's lines (its thread id) of today's trace files beside the test program.
std::vector<std::string> MyTraceLines() {
  std::vector<std::string> out;
  std::string tid = " ";
  tid += std::to_string(gettid());
  tid += ' ';
  std::vector<std::string> files;
  for (auto& e : std::filesystem::directory_iterator(ExeDir() + "_Log")) files.push_back(e.path().string());
  std::sort(files.begin(), files.end());
  for (const std::string& f : files)
    for (const std::string& l : korvex::test::Lines(korvex::test::ReadAll(f)))
      if (l.size() > 23 && l.compare(23, tid.size(), tid) == 0) out.push_back(l.substr(23 + tid.size()));
  // An earlier process may have had the same id (ids are reused): ours start at its load lines.
  for (size_t i = out.size(); i-- > 0;)
    if (out[i] == "Version : 2.0") {
      out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  return out;
}

TEST(Abi, EveryExportResolvesByItsPlainName) {
  ASSERT_NE(Lib().handle(), nullptr) << dlerror();
#define KORVEX_CHECK_NAME(Name, Params, Args) EXPECT_NE(dlsym(Lib().handle(), "SKF_" #Name), nullptr) << "SKF_" #Name;
  KORVEX_EXPORTS(KORVEX_CHECK_NAME)
#undef KORVEX_CHECK_NAME
}

TEST(Abi, LoadWritesVersionAndTimeFirstThenFramesCalls) {
  ASSERT_NE(Lib().handle(), nullptr) << dlerror();
  auto wait = Lib().Get<ULONG (*)(LPSTR, ULONG*, ULONG*)>("SKF_WaitForDevEvent");
  auto cancel = Lib().Get<ULONG (*)()>("SKF_CancelWaitForDevEvent");
  auto closeHandle = Lib().Get<ULONG (*)(HANDLE)>("SKF_CloseHandle");
  auto getDevInfo = Lib().Get<ULONG (*)(DEVHANDLE, DEVINFO*)>("SKF_GetDevInfo");
  EXPECT_EQ(wait(nullptr, nullptr, nullptr), SAR_INVALIDPARAMERR);
  EXPECT_EQ(cancel(), SAR_OK);
  // The address of a local variable is a non-null handle that the library never gave out.
  int forged = 0;
  EXPECT_NE(closeHandle(&forged), SAR_OK);
  DEVINFO info;
  EXPECT_NE(getDevInfo(nullptr, &info), SAR_OK);

  // Read while the library is still loaded, so each line must be in the file by the time its call
  // returns.
  auto lines = MyTraceLines();
  // On a failure, show what this process wrote (the folder is shared with other tests).
  std::string seen;
  for (size_t i = 0; i < lines.size() && i < 12; ++i) seen += "\n  " + lines[i];
  ASSERT_GE(lines.size(), 2u) << seen;
  EXPECT_EQ(lines[0], "Version : 2.0") << seen;
  EXPECT_EQ(lines[1], "Time : 20200527") << seen;
  bool sawEnter = false, sawWait = false, sawCancel = false;
  for (const std::string& l : lines) {
    sawWait = sawWait || l == "SKF_WaitForDevEvent Leave : RV = 0A000006";
    sawCancel = sawCancel || l == "SKF_CancelWaitForDevEvent Leave : RV = 00000000";
    // Only the start is compared, because the address printed after pDevInfo changes from run to
    // run.
    if (l.rfind("SKF_GetDevInfo Enter : hDev = 00000000, pDevInfo = ", 0) == 0) sawEnter = true;
  }
  EXPECT_TRUE(sawEnter) << seen;
  EXPECT_TRUE(sawWait) << seen;
  EXPECT_TRUE(sawCancel) << seen;
}

// The trace settings, seen by a fresh process that loads the library: this program again, run
// for the one child test below with the environment a case gives.
TEST(AbiTraceSettings, ChildCalls) {
  if (getenv("KORVEX_TEST_TRACE_CHILD") == nullptr) GTEST_SKIP() << "runs only as the child of the test below";
  void* lib = dlopen(KORVEX_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  auto getDevInfo = reinterpret_cast<ULONG (*)(DEVHANDLE, DEVINFO*)>(dlsym(lib, "SKF_GetDevInfo"));
  auto enumDev = reinterpret_cast<ULONG (*)(BOOL, LPSTR, ULONG*)>(dlsym(lib, "SKF_EnumDev"));
  DEVINFO info;
  // One call that fails and one that succeeds: this pair is what tells "errors" mode, which omits
  // SKF_EnumDev, from "calls" mode, which shows both.
  EXPECT_NE(getDevInfo(nullptr, &info), SAR_OK);
  ULONG size = 0;
  EXPECT_EQ(enumDev(TRUE, nullptr, &size), SAR_OK);
}

// A missing folder reads as empty text, so "off" passes whether or not the folder was created.
// Files are joined in no fixed order; callers may only search the result.
std::string FolderText(const std::string& folder) {
  std::string all;
  if (!std::filesystem::is_directory(folder)) return all;
  for (auto& e : std::filesystem::directory_iterator(folder)) all += korvex::test::ReadAll(e.path().string());
  return all;
}

TEST(AbiTraceSettings, ModeAndFolderComeFromTheSettingsAndEnvironment) {
  struct Case {
    const char* settings;  // %s: the folder the file names
    bool envFolder;        // KORVEX_TRACE_DIR names another folder, which wins
    std::vector<const char*> present, absent;
  } cases[] = {
      {"trace = errors\ntrace_dir = %s\n",
       false,
       {"Version : 2.0", "SKF_GetDevInfo Enter", "SKF_GetDevInfo Leave : RV = "},
       {"SKF_EnumDev"}},
      {"trace = calls\ntrace_dir = %s\n", true, {"SKF_GetDevInfo Leave", "SKF_EnumDev Leave : RV = 00000000"}, {}},
      {"trace = off\n", true, {}, {"Version", "SKF_"}},
      // A refused file keeps the built-in values; its diagnostic reaches the folder in force.
      {"trace = sometimes\n", true, {"settings file refused", "SKF_EnumDev Leave"}, {}},
  };
  for (const Case& c : cases) {
    korvex::test::TempDir dir;
    const std::string fileFolder = dir / "from-file", envFolder = dir / "from-env";
    std::filesystem::create_directories(dir / "keys");
    char text[512];
    std::snprintf(text, sizeof text, c.settings, fileFolder.c_str());
    std::ofstream(dir / "settings.conf") << text;
    // Writable by its owner only, whatever the umask: the library refuses any other.
    std::filesystem::permissions(dir / "settings.conf",
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      setenv("KORVEX_TEST_TRACE_CHILD", "1", 1);
      setenv("KORVEX_SETTINGS", (dir / "settings.conf").c_str(), 1);
      setenv("KORVEX_VKEY_DIR", (dir / "keys").c_str(), 1);
      if (c.envFolder)
        setenv("KORVEX_TRACE_DIR", envFolder.c_str(), 1);
      else
        unsetenv("KORVEX_TRACE_DIR");
      execl("/proc/self/exe", "test_abi_frame", "--gtest_filter=AbiTraceSettings.ChildCalls",
            static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
    const std::string got = FolderText(c.envFolder ? envFolder : fileFolder);
    if (c.envFolder) {
      EXPECT_EQ(FolderText(fileFolder), "") << text;
    }
    for (const char* p : c.present) EXPECT_NE(got.find(p), std::string::npos) << text << " lacks " << p;
    for (const char* a : c.absent) EXPECT_EQ(got.find(a), std::string::npos) << text << " has " << a;
    if (c.present.empty()) {
      EXPECT_EQ(got, "") << text;
    }
  }
}

}  // namespace
