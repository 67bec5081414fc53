// skftool init, label and selftest against fresh virtual keys of both families, judged through
// the library itself: what init made and which PINs open it, the label the key reports, and a
// self-test that leaves every key as it found it, with plug events seen while it runs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "abi/apps_lab.h"

extern char** environ;

namespace korvex::test {
namespace {

using Clock = std::chrono::steady_clock;

std::string Out(const std::string& name) {
  static TempDir outputs;
  return outputs / name;
}

// Runs skftool; its exit code, with standard output and error together in `out`.
int Tool(const std::string& args, std::string* out = nullptr) {
  const std::string file = Out("setup.out");
  const std::string cmd = std::string(KORVEX_SKFTOOL) + " " + args + " >'" + file + "' 2>&1 </dev/null";
  const int rc = std::system(cmd.c_str());
  if (out != nullptr) *out = ReadAll(file);
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The key as the library sees it.
struct Probe {
  DEVHANDLE dev = nullptr;
  HAPPLICATION app = nullptr;
  explicit Probe(std::string serial, std::string appName = "") {
    EXPECT_EQ(SKF_ConnectDev(S(serial), &dev), SAR_OK);
    if (!appName.empty()) {
      EXPECT_EQ(SKF_OpenApplication(dev, S(appName), &app), SAR_OK);
    }
  }
  ~Probe() {
    if (dev != nullptr) SKF_DisConnectDev(dev);
  }
  std::string Label() {
    DEVINFO info{};
    EXPECT_EQ(SKF_GetDevInfo(dev, &info), SAR_OK);
    return std::string(info.Label, strnlen(info.Label, sizeof info.Label));
  }
  ULONG Verify(ULONG type, std::string pin) {
    ULONG retry = 0;
    return SKF_VerifyPIN(app, type, S(pin), &retry);
  }
  // Tries left and whether the PIN is the factory one.
  std::pair<ULONG, bool> PinState(ULONG type) {
    ULONG max = 0, left = 0;
    BOOL factory = FALSE;
    EXPECT_EQ(SKF_GetPINInfo(app, type, &max, &left, &factory), SAR_OK);
    return {left, factory != FALSE};
  }
  std::vector<std::string> Names(bool files) {
    char list[4096] = {};
    ULONG size = sizeof list;
    EXPECT_EQ(files ? SKF_EnumFiles(app, list, &size) : SKF_EnumContainer(app, list, &size), SAR_OK);
    std::vector<std::string> names;
    for (size_t i = 0; i < size && list[i] != 0; i += std::strlen(list + i) + 1) names.push_back(list + i);
    return names;
  }
  ULONG ContainerType(std::string name) {
    HCONTAINER c = nullptr;
    ULONG type = 99;
    EXPECT_EQ(SKF_OpenContainer(app, S(name), &c), SAR_OK);
    EXPECT_EQ(SKF_GetContainerType(c, &type), SAR_OK);
    SKF_CloseContainer(c);
    return type;
  }
};

class SkftoolSetup : public ::testing::Test {
 protected:
  void SetUp() override {
    VKeyLab::Get().RemoveAll();
    setenv("SETUP_USER", "Setup-User-1", 1);
    setenv("SETUP_ADMIN", "Setup-Admin-1", 1);
    setenv("SETUP_FACTORY", LabSettings::Get().userPin.c_str(), 1);
  }
};

TEST_F(SkftoolSetup, InitSetsUpAKeyAndReplacesTheFactoryPins) {
  const std::string serial = NextSerial('I');
  VKeyLab::Get().CreateKey(1, serial);
  std::string out;
  ASSERT_EQ(
      Tool("init --serial " + serial + " --label 'Desk key' --user-pin-env SETUP_USER --admin-pin-env SETUP_ADMIN",
           &out),
      0)
      << out;
  EXPECT_TRUE(Has(out, "application SM2 created, container SM2CONTAINER0002 created (empty)")) << out;
  EXPECT_TRUE(Has(out, "user PIN: changed") && Has(out, "administrator PIN: changed")) << out;
  {
    Probe p(serial, "SM2");
    EXPECT_EQ(p.Label(), "Desk key");
    EXPECT_EQ(p.Names(false), std::vector<std::string>{"SM2CONTAINER0002"});
    EXPECT_EQ(p.ContainerType("SM2CONTAINER0002"), 0u);
    EXPECT_FALSE(p.PinState(USER_TYPE).second);
    EXPECT_FALSE(p.PinState(ADMIN_TYPE).second);
    EXPECT_EQ(p.Verify(USER_TYPE, "Setup-User-1"), SAR_OK);
    EXPECT_EQ(p.Verify(ADMIN_TYPE, "Setup-Admin-1"), SAR_OK);
  }
  // Set up already: refused before any PIN is tried, so no try is spent.
  ULONG before = 0;
  {
    Probe p(serial, "SM2");
    before = p.PinState(USER_TYPE).first;
  }
  EXPECT_EQ(Tool("init --serial " + serial + " --user-pin-env SETUP_USER --admin-pin-env SETUP_ADMIN", &out), 1);
  EXPECT_TRUE(Has(out, "set up already")) << out;
  {
    Probe p(serial, "SM2");
    EXPECT_EQ(p.PinState(USER_TYPE).first, before);
  }
  // The label: refused without a login, set with one, shown by label and by info.
  EXPECT_EQ(Tool("label --serial " + serial + " --set Other", &out), 1);
  EXPECT_TRUE(Has(out, "needs a logged-in user")) << out;
  ASSERT_EQ(Tool("label --serial " + serial + " --set 'Second key' --app SM2 --pin-env SETUP_USER", &out), 0) << out;
  ASSERT_EQ(Tool("label --serial " + serial, &out), 0) << out;
  EXPECT_EQ(out, "Second key\n");
  ASSERT_EQ(Tool("info --serial " + serial, &out), 0) << out;
  EXPECT_TRUE(Has(out, "label:           Second key\n")) << out;
  EXPECT_EQ(Tool("label --serial " + serial + " --set 123456789012345678901234567890123 --app SM2 --pin-env SETUP_USER",
                 &out),
            2);
  Probe p(serial);
  EXPECT_EQ(p.Label(), "Second key");
}

TEST_F(SkftoolSetup, InitKeepsAContainerUnlessForcedAndCanKeepTheFactoryPins) {
  const std::string serial = NextSerial('J');
  VKeyLab::Get().CreateKey(1, serial);
  std::string out;
  ASSERT_EQ(Tool("init --serial " + serial + " --keep-factory-pins", &out), 0) << out;
  EXPECT_TRUE(Has(out, "factory values")) << out;
  ASSERT_EQ(
      Tool("keygen --serial " + serial + " --app SM2 --container SM2CONTAINER0002 --alg sm2 --pin-env SETUP_FACTORY",
           &out),
      0)
      << out;
  // A second init would drop the key pair: only with --force.
  EXPECT_EQ(Tool("init --serial " + serial + " --keep-factory-pins", &out), 1);
  EXPECT_TRUE(Has(out, "--force")) << out;
  {
    Probe p(serial, "SM2");
    EXPECT_EQ(p.ContainerType("SM2CONTAINER0002"), 2u);
    EXPECT_TRUE(p.PinState(USER_TYPE).second);
  }
  ASSERT_EQ(Tool("init --serial " + serial + " --keep-factory-pins --force", &out), 0) << out;
  EXPECT_TRUE(Has(out, "application SM2 kept, container SM2CONTAINER0002 replaced by an empty one")) << out;
  Probe p(serial, "SM2");
  EXPECT_EQ(p.ContainerType("SM2CONTAINER0002"), 0u);
  EXPECT_EQ(p.Verify(USER_TYPE, LabSettings::Get().userPin), SAR_OK);
}

TEST_F(SkftoolSetup, Family2KeyRefusesInitClearlyAndTakesALabel) {
  const std::string serial = NextSerial('K');
  VKeyLab::Get().CreateKey(2, serial);
  std::string out;
  EXPECT_EQ(Tool("init --serial " + serial + " --user-pin-env SETUP_USER --admin-pin-env SETUP_ADMIN", &out), 1);
  EXPECT_TRUE(Has(out, "no free application slot")) << out;
  ASSERT_EQ(Tool("label --serial " + serial + " --set 'Family two' --app APP0 --pin-env SETUP_FACTORY", &out), 0)
      << out;
  Probe p(serial, "APP0");
  EXPECT_EQ(p.Label(), "Family two");
  EXPECT_TRUE(p.PinState(USER_TYPE).second);  // its PINs untouched
  char apps[256] = {};
  ULONG size = sizeof apps;
  ASSERT_EQ(SKF_EnumApplication(p.dev, apps, &size), SAR_OK);
  EXPECT_STREQ(apps, "APP0");
}

// A family 1 key with an application "APP0" under the factory PINs, as family 2 keys come, so
// that one self-test covers both families.
std::string Family1LikeFamily2() {
  const std::string serial = NextSerial('S');
  VKeyLab::Get().CreateKey(1, serial);
  std::string s = serial, name = "APP0", admin = LabSettings::Get().adminPin, user = LabSettings::Get().userPin,
              auth = LabSettings::Get().devAuthKey;
  DEVHANDLE dev = nullptr;
  HAPPLICATION app = nullptr;
  EXPECT_EQ(SKF_ConnectDev(S(s), &dev), SAR_OK);
  EXPECT_EQ(SKF_DevAuthEx(dev, reinterpret_cast<BYTE*>(auth.data()), 16), SAR_OK);
  EXPECT_EQ(SKF_CreateApplication(dev, S(name), S(admin), 6, S(user), 6, SECURE_USER_ACCOUNT, &app), SAR_OK);
  SKF_DisConnectDev(dev);
  return serial;
}

struct Snapshot {
  std::vector<std::string> files, containers;
  ULONG userTries = 0;
  bool operator==(const Snapshot&) const = default;
};
Snapshot Take(const std::string& serial) {
  Probe p(serial, "APP0");
  return {p.Names(true), p.Names(false), p.PinState(USER_TYPE).first};
}

TEST_F(SkftoolSetup, SelftestOnBothFamiliesLeavesTheKeysAsFound) {
  const std::string one = Family1LikeFamily2(), two = NextSerial('T');
  VKeyLab::Get().CreateKey(2, two);
  const Snapshot before1 = Take(one), before2 = Take(two);
  std::string out;
  ASSERT_EQ(Tool("selftest --serial " + one + " --serial " + two +
                     " --app APP0 --pin-env SETUP_FACTORY --threads 4 --seconds 2 --create-container",
                 &out),
            0)
      << out;
  EXPECT_TRUE(Has(out, "phase 1: 4 threads on " + one)) << out;
  EXPECT_TRUE(Has(out, "phase 2: 4 threads over ")) << out;
  for (const char* test : {"random", "digest", "pin", "sign", "file"})
    EXPECT_TRUE(Has(out, std::string(test) + std::string(8 - std::strlen(test), ' ') + "ok ")) << test << "\n" << out;
  const size_t at = out.find("\ncalls ");
  ASSERT_NE(at, std::string::npos) << out;
  EXPECT_GT(std::stoul(out.substr(at + 7)), 100u) << out;
  EXPECT_TRUE(Has(out, ", failures 0, ")) << out;
  EXPECT_TRUE(Has(out, "selftest passed")) << out;
  EXPECT_TRUE(Take(one) == before1);
  EXPECT_TRUE(Take(two) == before2);

  // Refusals that start nothing: a wrong PIN (one try spent, then the run stops), a container
  // without a key pair, a key that is not attached.
  setenv("SETUP_WRONG", "Wrong-Pin-9", 1);
  EXPECT_EQ(Tool("selftest --serial " + two + " --app APP0 --pin-env SETUP_WRONG --seconds 1", &out), 1);
  EXPECT_TRUE(Has(out, "tries left")) << out;
  EXPECT_FALSE(Has(out, "phase 1")) << out;
  EXPECT_EQ(Tool("selftest --serial KX000000000777 --app APP0 --pin-env SETUP_FACTORY --seconds 1", &out), 1);
  EXPECT_TRUE(Has(out, "attached: ")) << out;
  std::string box = "Empty", app = "APP0";
  {
    Probe p(two, "APP0");
    EXPECT_EQ(p.Verify(USER_TYPE, LabSettings::Get().userPin), SAR_OK);
    HCONTAINER c = nullptr;
    ASSERT_EQ(SKF_CreateContainer(p.app, S(box), &c), SAR_OK);
  }
  EXPECT_EQ(
      Tool("selftest --serial " + two + " --app APP0 --pin-env SETUP_FACTORY --seconds 1 --container Empty", &out), 1);
  EXPECT_TRUE(Has(out, "holds no key pair")) << out;
}

// Moves a key file away while holding its own lock (the lock is on the file itself), so that no
// exchange is half done: a write under way when the file goes would store the key again at its
// old place, and the parked copy put back later would then lose that write. A process that
// waited for the lock then finds the name gone, as an unplugged key is.
void MoveBetweenExchanges(const std::string& keyFile, const std::function<void()>& move) {
  const int fd = open(keyFile.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  move();
  flock(fd, LOCK_UN);
  close(fd);
}

// --hotplug: the key in use is unplugged mid-run and plugged back; the events are reported, the
// threads carry on once it is back, and its scratch files still go.
TEST_F(SkftoolSetup, SelftestHotplugSeesAnUnplugAndReplugOfTheKeyInUse) {
  const std::string serial = Family1LikeFamily2();
  const std::string file = VKeyLab::Get().Dir() + "/" + serial + ".vkey";
  const Snapshot before = Take(serial);
  const std::string out = Out("hotplug.out");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<std::string> words = {KORVEX_SKFTOOL, "selftest",  "--serial",      serial,      "--app",
                                    "APP0",         "--pin-env", "SETUP_FACTORY", "--threads", "4",
                                    "--seconds",    "12",        "--hotplug"};
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, KORVEX_SKFTOOL, &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  auto waitFor = [&](const std::string& text) {
    const auto until = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < until) {
      if (Has(ReadAll(out), text)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  };
  EXPECT_TRUE(waitFor("phase 1: ")) << ReadAll(out);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the threads are at work
  MoveBetweenExchanges(file, [&] { VKeyLab::Get().Unplug(file, "parked.vkey"); });
  EXPECT_TRUE(waitFor("event: removed " + serial)) << ReadAll(out);
  // Nobody can be using the parked file: it is put back whole, in one rename.
  VKeyLab::Get().Replug("parked.vkey", file);
  EXPECT_TRUE(waitFor("event: plugged " + serial)) << ReadAll(out);
  int status = -1;
  const auto until = Clock::now() + std::chrono::seconds(120);
  pid_t done = 0;
  while ((done = waitpid(pid, &status, WNOHANG)) == 0 && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (done == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    ADD_FAILURE() << "selftest did not end";
  }
  const std::string text = ReadAll(out);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
  EXPECT_TRUE(Has(text, "hotplug 2 events: removed " + serial + ", plugged " + serial)) << text;
  EXPECT_TRUE(Has(text, "selftest passed")) << text;
  EXPECT_TRUE(Take(serial) == before);
}

}  // namespace
}  // namespace korvex::test
