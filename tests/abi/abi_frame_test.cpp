// The shipped library as an application sees it: every export resolves by its plain name,
// the load-time lines come first, and the frame's codes and lines reach the trace file.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/export_list.h"
#include "korvex/skf.h"
#include "test_util.h"

namespace {

// Owns one dlopen handle. RTLD_LOCAL keeps the library's symbols out of the global scope, so the
// tests reach the exports through this handle. A failed load leaves it null, which each test
// asserts against before calling Get.
class Library {
 public:
  Library() { handle_ = dlopen(KORVEX_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL); }
  ~Library() {
    if (handle_ != nullptr) dlclose(handle_);
  }
  void* handle() const { return handle_; }
  template <class F>
  F Get(const char* name) const {
    // The cast checks nothing: F has to match the export's real signature, and an unknown name
    // gives a null pointer.
    return reinterpret_cast<F>(dlsym(handle_, name));
  }

 private:
  void* handle_ = nullptr;
};

// Loaded on first use and shared by both tests, so the load-time lines precede the calls whichever
// test runs first.
const Library& Lib() {
  static Library lib;
  return lib;
}

std::string ExeDir() {
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  return self.substr(0, self.rfind('/') + 1);
}

// This process's lines (its thread id) of today's trace files beside the test program.
std::vector<std::string> MyTraceLines() {
  std::vector<std::string> out;
  // Spaces on both sides keep thread 471 from matching 4711. The id is compared at column 23; for
  // " 4711 " (6 characters) the kept text starts at column 29.
  std::string tid = " ";
  tid += std::to_string(gettid());
  tid += ' ';
  std::vector<std::string> files;
  for (auto& e : std::filesystem::directory_iterator(ExeDir() + "_Log")) files.push_back(e.path().string());
  // Directory order is unspecified, and the caller relies on which lines come first.
  std::sort(files.begin(), files.end());
  for (const std::string& f : files)
    for (const std::string& l : korvex::test::Lines(korvex::test::ReadAll(f)))
      if (l.size() > 23 && l.compare(23, tid.size(), tid) == 0) out.push_back(l.substr(23 + tid.size()));
  return out;
}

TEST(Abi, EveryExportResolvesByItsPlainName) {
  ASSERT_NE(Lib().handle(), nullptr) << dlerror();
// Expands once per listed export; EXPECT lets one run report every missing name.
#define KORVEX_CHECK_NAME(Name, Params, Args) \
  EXPECT_NE(dlsym(Lib().handle(), "SKF_" #Name), nullptr) << "SKF_" #Name;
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
  // A non-null address that the library never issued as a handle.
  int forged = 0;
  EXPECT_NE(closeHandle(&forged), SAR_OK);
  DEVINFO info;
  EXPECT_NE(getDevInfo(nullptr, &info), SAR_OK);

  auto lines = MyTraceLines();
  // Stops here on a short trace, before lines[0] and lines[1] are read.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Version : 2.0");
  EXPECT_EQ(lines[1], "Time : 20200527");
  bool sawEnter = false, sawWait = false, sawCancel = false;
  for (const std::string& l : lines) {
    sawWait = sawWait || l == "SKF_WaitForDevEvent Leave : RV = 0A000006";
    sawCancel = sawCancel || l == "SKF_CancelWaitForDevEvent Leave : RV = 00000000";
    // Only the start is compared, because the address of info varies between runs.
    if (l.rfind("SKF_GetDevInfo Enter : hDev = 00000000, pDevInfo = ", 0) == 0) sawEnter = true;
  }
  EXPECT_TRUE(sawEnter);
  EXPECT_TRUE(sawWait);
  EXPECT_TRUE(sawCancel);
}

}  // namespace
