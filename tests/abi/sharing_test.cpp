// One key, many callers: threads sharing one key (one handle for all, or each its own
// connection), processes sharing one key, SKF_LockDev across processes. Every signature made
// is checked by OpenSSL afterwards; every file ends with the last round written.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "abi/apps_lab.h"
#include "fake_device.h"
#include "korvex/skf.h"
#include "sm2_oracle.h"

extern char** environ;

namespace {

using korvex::test::AppKey;
using korvex::test::Bytes;
using korvex::test::S;
using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

constexpr ULONG kAnyone = SECURE_ANYONE_ACCOUNT;
constexpr int kThreads = 8;

// A key with an application, a logged-in user and an SM2 signing pair in container "Shared".
struct SigningKey : AppKey {
  HCONTAINER con = nullptr;
  ECCPUBLICKEYBLOB pub{};
  std::string container = "Shared";

  void Make(int family) {
    Open(family);
    LogIn();
    ASSERT_EQ(SKF_CreateContainer(app, S(container), &con), SAR_OK);
    ASSERT_EQ(SKF_GenECCKeyPair(con, SGD_SM2_1, &pub), SAR_OK);
  }
  PKey PublicKey() const {
    const Bytes x(pub.XCoordinate + 32, pub.XCoordinate + 64), y(pub.YCoordinate + 32, pub.YCoordinate + 64);
    return PKey(korvex::test::Sm2PublicKey(x, y), EVP_PKEY_free);
  }
};

struct Signed {
  Bytes digest, rs;
};

enum class Sharing { OneHandle, OwnApplicationHandles, OwnConnections };

// Threads mixing signing, PIN verification, file writes and reads, random numbers, digests and
// public-key export on one key.
void RunThreads(SigningKey& k, Sharing mode, int rounds) {
  for (int t = 0; t < kThreads; ++t) {
    std::string name = "f";
    name += std::to_string(t);
    ASSERT_EQ(SKF_CreateFile(k.app, S(name), 64, kAnyone, kAnyone), SAR_OK);
  }
  std::atomic<int> failures{0};
  std::mutex lock;
  std::vector<Signed> made;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      DEVHANDLE dev = k.dev;
      HAPPLICATION app = k.app;
      HCONTAINER con = k.con;
      auto fail = [&](const char*) { ++failures; };
      if (mode != Sharing::OneHandle) {
        if (mode == Sharing::OwnConnections) {
          // An unbound handle bound by the serial prefix: a connection of its own to the key.
          std::string none;
          std::string named = k.serial + k.appName;
          if (SKF_ConnectDev(S(none), &dev) != SAR_OK || SKF_OpenApplication(dev, S(named), &app) != SAR_OK) {
            fail("connect");
            return;
          }
        } else if (SKF_OpenApplication(dev, S(k.appName), &app) != SAR_OK) {
          fail("open");
          return;
        }
        // A connection of its own carries its own login (the PIN protects its commands).
        ULONG retry = 0;
        if (mode == Sharing::OwnConnections && SKF_VerifyPIN(app, USER_TYPE, S(k.userPin), &retry) != SAR_OK) {
          fail("login");
          return;
        }
        if (SKF_OpenContainer(app, S(k.container), &con) != SAR_OK) {
          fail("container");
          return;
        }
      }
      std::string file = "f" + std::to_string(t);
      for (int i = 0; i < rounds; ++i) {
        Signed s{Bytes(32), {}};
        ECCSIGNATUREBLOB sig{};
        if (SKF_GenRandom(dev, s.digest.data(), 32) != SAR_OK) fail("random");
        if (SKF_ECCSignData(con, s.digest.data(), 32, &sig) == SAR_OK) {
          s.rs.assign(sig.r + 32, sig.r + 64);
          s.rs.insert(s.rs.end(), sig.s + 32, sig.s + 64);
          std::lock_guard<std::mutex> g(lock);
          made.push_back(std::move(s));
        } else {
          fail("sign");
        }
        BYTE data[16];
        std::snprintf(reinterpret_cast<char*>(data), sizeof data, "t%u-round-%05u", static_cast<unsigned>(t % 10),
                      static_cast<unsigned>(i % 100000));
        if (SKF_WriteFile(app, S(file), 0, data, sizeof data) != SAR_OK) fail("write");
        BYTE back[16] = {};
        ULONG len = sizeof back;
        if (SKF_ReadFile(app, S(file), 0, sizeof back, back, &len) != SAR_OK || len != sizeof back ||
            std::memcmp(back, data, sizeof data) != 0)
          fail("read");
        if (i % 4 == 0) {
          ULONG retry = 0;
          if (SKF_VerifyPIN(app, USER_TYPE, S(k.userPin), &retry) != SAR_OK) fail("pin");
          ECCPUBLICKEYBLOB out{};
          ULONG outLen = sizeof out;
          if (SKF_ExportPublicKey(con, TRUE, reinterpret_cast<BYTE*>(&out), &outLen) != SAR_OK ||
              std::memcmp(&out, &k.pub, sizeof out) != 0)
            fail("export");
          HANDLE h = nullptr;
          BYTE d[32];
          ULONG dLen = sizeof d;
          if (SKF_DigestInit(dev, SGD_SM3, nullptr, nullptr, 0, &h) != SAR_OK ||
              SKF_Digest(h, data, sizeof data, d, &dLen) != SAR_OK || SKF_CloseHandle(h) != SAR_OK)
            fail("digest");
        }
      }
      if (mode != Sharing::OneHandle) {
        if (SKF_CloseContainer(con) != SAR_OK) fail("close container");
        if (mode == Sharing::OwnConnections) {
          if (SKF_DisConnectDev(dev) != SAR_OK) fail("disconnect");
        } else if (SKF_CloseApplication(app) != SAR_OK) {
          fail("close application");
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(made.size(), static_cast<size_t>(kThreads * rounds));
  PKey pub = k.PublicKey();
  ASSERT_TRUE(pub);
  int bad = 0;
  for (const Signed& s : made) bad += korvex::test::Sm2VerifyDigest(pub.get(), s.digest, s.rs) ? 0 : 1;
  EXPECT_EQ(bad, 0);
}

class Sharing1 : public korvex::test::FamilyTest {};

TEST_P(Sharing1, EightThreadsOnOneKeyThroughOneHandle) {
  SigningKey k;
  k.Make(GetParam());
  RunThreads(k, Sharing::OneHandle, 40);
}

TEST_P(Sharing1, EightThreadsOnOneKeyEachWithItsOwnHandles) {
  SigningKey k;
  k.Make(GetParam());
  RunThreads(k, Sharing::OwnApplicationHandles, 40);
}

TEST_P(Sharing1, EightThreadsOnOneKeyEachWithItsOwnConnection) {
  SigningKey k;
  k.Make(GetParam());
  RunThreads(k, Sharing::OwnConnections, 40);
}

// A token unplugged while eight threads are connected to it through its one shared record:
// their disconnects, all at once, each end one connection (the last frees the token while the
// others must not touch it), and the handle is gone after them.
TEST_P(Sharing1, EightDisconnectsOfAnUnpluggedTokenAtOnce) {
  constexpr int kThreads = 8;
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    std::string serial = korvex::test::NextSerial(static_cast<char>('0' + GetParam()));
    const std::string path = korvex::test::VKeyLab::Get().CreateKey(GetParam(), serial);
    std::vector<DEVHANDLE> handles(kThreads, nullptr);
    for (DEVHANDLE& h : handles) ASSERT_EQ(SKF_ConnectDev(S(serial), &h), SAR_OK);
    korvex::test::VKeyLab::Get().Unplug(path, serial + ".parked");
    char names[4096];
    ULONG size = sizeof names;
    ASSERT_EQ(SKF_EnumDev(TRUE, names, &size), SAR_OK);  // the rescan that finds it gone
    std::atomic<int> ready{0}, ok{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        ready.fetch_add(1);
        while (ready.load() < kThreads) std::this_thread::yield();
        if (SKF_DisConnectDev(handles[static_cast<size_t>(t)]) == SAR_OK) ok.fetch_add(1);
      });
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(ok.load(), kThreads);
    EXPECT_EQ(SKF_DisConnectDev(handles[0]), SAR_INVALIDHANDLEERR);
  }
}

INSTANTIATE_TEST_SUITE_P(Families, Sharing1, ::testing::Values(1, 2), korvex::test::FamilyName);

// A child process started with pipes to its standard input and output.
struct Child {
  pid_t pid = -1;
  int in = -1, out = -1;

  bool Start(const std::vector<std::string>& args) {
    int toChild[2], fromChild[2];
    if (pipe(toChild) != 0 || pipe(fromChild) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&fa, fromChild[1], 1);
    posix_spawn_file_actions_addclose(&fa, toChild[1]);
    posix_spawn_file_actions_addclose(&fa, fromChild[0]);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(toChild[0]);
    close(fromChild[1]);
    in = toChild[1];
    out = fromChild[0];
    return rc == 0;
  }
  // Reads up to the end of the child's output.
  std::string ReadAllOutput() {
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(out, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    return text;
  }
  std::string ReadLine() {
    std::string line;
    char c;
    while (read(out, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  int Wait() {
    if (in >= 0) close(in);
    in = -1;
    int status = 0;
    if (pid > 0) waitpid(pid, &status, 0);
    pid = -1;
    if (out >= 0) close(out);
    out = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  ~Child() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      Wait();
    }
  }
};

TEST(SharingProcesses, LockDevHoldsTheKeyAgainstAnotherProcess) {
  AppKey k;
  k.Open(1);
  Child holder;
  ASSERT_TRUE(holder.Start({KORVEX_TOKEN_WORKER, "hold", k.serial}));
  ASSERT_EQ(holder.ReadLine(), "held");

  // Our own call waits for the key, and a bounded LockDev gives up with a timeout.
  auto random = std::async(std::launch::async, [&] {
    BYTE r[16];
    return SKF_GenRandom(k.dev, r, sizeof r);
  });
  EXPECT_EQ(random.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(SKF_LockDev(k.dev, 200), SAR_TIMEOUTERR);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(150));
  EXPECT_LT(waited, std::chrono::seconds(10));

  ASSERT_EQ(write(holder.in, "\n", 1), 1);  // the holder gives the key back
  EXPECT_EQ(random.get(), SAR_OK);
  EXPECT_EQ(holder.Wait(), 0);
  EXPECT_EQ(SKF_LockDev(k.dev, 1000), SAR_OK);
  EXPECT_EQ(SKF_UnlockDev(k.dev), SAR_OK);
}

// Threads of one process that keep a key busy pass it among themselves, but only for a bounded
// turn: another process's calls still get through, each within a small part of key_wait_ms.
TEST(SharingProcesses, BusyThreadsOfOneProcessLeaveOthersTheirTurn) {
  AppKey k;
  k.Open(1);
  std::atomic<bool> stop{false};
  std::atomic<unsigned> failures{0};
  std::vector<std::thread> busy;
  for (int i = 0; i < 4; ++i)
    busy.emplace_back([&] {
      BYTE r[16];
      while (!stop.load())
        if (SKF_GenRandom(k.dev, r, sizeof r) != SAR_OK) ++failures;
    });
  Child other;
  const std::vector<std::string> args = {KORVEX_TOKEN_WORKER, "random", k.serial, std::to_string(50)};
  ASSERT_TRUE(other.Start(args));
  const std::string line = other.ReadLine();
  EXPECT_EQ(other.Wait(), 0);
  stop = true;
  for (std::thread& t : busy) t.join();
  EXPECT_EQ(failures.load(), 0u);
  // "rv 00000000 ms N": all 50 calls succeeded, on average within 100 ms each (a machine-wide
  // lock kept among this process's threads for turns of 20 ms took 10 s here).
  unsigned long rv = 1;
  long long ms = -1;
  ASSERT_EQ(std::sscanf(line.c_str(), "rv %lx ms %lld", &rv, &ms), 2) << line;
  EXPECT_EQ(rv, static_cast<unsigned long>(SAR_OK)) << line;
  EXPECT_LT(ms, 5000) << line;
}

// While this process's eight threads keep a key busy signing, each of three other processes
// calls gets through within a bounded wait (turns end when another process waits, and waiting
// processes are served in the order they came), none fails, and every signature holds.
TEST(SharingProcesses, WaitingProcessesEachGetTheKeyWithinABoundWhileEightThreadsKeepItBusy) {
  SigningKey k;
  k.Make(1);
  std::atomic<bool> stop{false};
  std::atomic<unsigned> failures{0}, bad{0}, made{0};
  PKey pub = k.PublicKey();
  ASSERT_TRUE(pub);
  std::vector<std::thread> busy;
  for (int i = 0; i < kThreads; ++i)
    busy.emplace_back([&, i] {
      for (unsigned n = 0; !stop.load(); ++n) {
        Bytes digest(32, static_cast<uint8_t>(i));
        digest[0] = static_cast<uint8_t>(n);
        ECCSIGNATUREBLOB sig{};
        if (SKF_ECCSignData(k.con, digest.data(), 32, &sig) != SAR_OK) {
          ++failures;
          continue;
        }
        Bytes rs(sig.r + 32, sig.r + 64);
        rs.insert(rs.end(), sig.s + 32, sig.s + 64);
        if (!korvex::test::Sm2VerifyDigest(pub.get(), digest, rs)) ++bad;
        ++made;
      }
    });
  // The key busy before the others come.
  for (int i = 0; i < 500 && made.load() < 3 * kThreads; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::vector<std::unique_ptr<Child>> others;
  for (int p = 0; p < 3; ++p) {
    others.push_back(std::make_unique<Child>());
    ASSERT_TRUE(others.back()->Start({KORVEX_TOKEN_WORKER, "random", k.serial, "200"}));
  }
  std::vector<std::string> lines;
  for (auto& c : others) {
    lines.push_back(c->ReadLine());
    EXPECT_EQ(c->Wait(), 0);
  }
  stop = true;
  for (std::thread& t : busy) t.join();
  EXPECT_EQ(failures.load(), 0u);
  EXPECT_EQ(bad.load(), 0u);
  for (const std::string& line : lines) {
    unsigned long rv = 1;
    long long ms = -1, longest = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "rv %lx ms %lld max %lld", &rv, &ms, &longest), 3) << line;
    EXPECT_EQ(rv, static_cast<unsigned long>(SAR_OK)) << line;
    // A turn lasts 20 ms at most and three processes take turns: far below a second, unless
    // a waiting process is passed over again and again.
    EXPECT_LT(longest, 1500) << line;
  }
}

// A call that waits for a key another process holds is in the trace while it waits: its
// entry line is written before the wait, not only when the call returns.
TEST(SharingProcesses, ACallWaitingForTheKeyShowsItsEntryInTheTrace) {
  AppKey k;
  k.Open(1);
  Child holder;
  ASSERT_TRUE(holder.Start({KORVEX_TOKEN_WORKER, "hold", k.serial}));
  ASSERT_EQ(holder.ReadLine(), "held");
  // Only what is written from now on is read: the folder is shared with the other tests.
  std::map<std::string, std::uintmax_t> start;
  if (std::filesystem::exists(korvex::test::TraceDir()))
    for (auto& e : std::filesystem::directory_iterator(korvex::test::TraceDir()))
      start[e.path().string()] = e.file_size();
  std::atomic<pid_t> tid{0};
  auto lock = std::async(std::launch::async, [&] {
    tid = gettid();
    return SKF_LockDev(k.dev, 20000);
  });
  auto entered = [&] {
    if (tid == 0 || !std::filesystem::exists(korvex::test::TraceDir())) return false;
    const std::string mark = " " + std::to_string(tid.load()) + " SKF_LockDev Enter";
    for (auto& e : std::filesystem::directory_iterator(korvex::test::TraceDir())) {
      std::ifstream in(e.path());
      in.seekg(static_cast<std::streamoff>(start[e.path().string()]));
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (text.find(mark) != std::string::npos) return true;
    }
    return false;
  };
  bool seen = false;
  for (int i = 0; i < 200 && !seen; ++i) {
    seen = entered();
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_TRUE(seen) << "no entry line while the call waits";
  EXPECT_EQ(lock.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout) << "the call did not wait";
  ASSERT_EQ(write(holder.in, "\n", 1), 1);
  EXPECT_EQ(lock.get(), SAR_OK);
  EXPECT_EQ(holder.Wait(), 0);
  EXPECT_EQ(SKF_UnlockDev(k.dev), SAR_OK);
}

// A new process connecting to a key that another process holds: it waits up to its key_wait_ms
// for the key to be given back (the scan's short serial read does not drop the key), then
// answers a timeout.
TEST(SharingProcesses, ConnectWaitsForAKeyHeldElsewhereUpToItsBound) {
  AppKey k;
  k.Open(1);
  struct Case {
    int holdMs;
    unsigned waitMs;
    ULONG rv;
    int minMs, maxMs;
  } cases[] = {
      {1500, 5000, SAR_OK, 1300, 4500},
      {3000, 5000, SAR_OK, 2800, 4900},
      {5000, 1000, SAR_TIMEOUTERR, 900, 2500},
  };
  korvex::test::TempDir dir;
  const char* before = std::getenv("KORVEX_SETTINGS");
  const std::string kept = before != nullptr ? before : "";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.holdMs);
    const std::string settings = dir.path() + "/wait-" + std::to_string(c.waitMs) + ".conf";
    {
      std::ofstream f(settings);
      f << "key_wait_ms = " << c.waitMs << "\n";
    }
    setenv("KORVEX_SETTINGS", settings.c_str(), 1);  // for the child only: ours are loaded
    // A command just before the hold: the device's own lock kept from it must not keep the
    // other process from opening the key while it waits for its turn.
    BYTE random[8];
    ASSERT_EQ(SKF_GenRandom(k.dev, random, sizeof random), SAR_OK);
    ASSERT_EQ(SKF_LockDev(k.dev, 1000), SAR_OK);
    Child connector;
    ASSERT_TRUE(connector.Start({KORVEX_TOKEN_WORKER, "connect", k.serial}));
    std::this_thread::sleep_for(std::chrono::milliseconds(c.holdMs));
    EXPECT_EQ(SKF_UnlockDev(k.dev), SAR_OK);
    unsigned long rv = 0;
    long long ms = 0;
    const std::string line = connector.ReadLine();
    ASSERT_EQ(std::sscanf(line.c_str(), "rv %lx ms %lld", &rv, &ms), 2) << line;
    EXPECT_EQ(rv, c.rv);
    EXPECT_GE(ms, c.minMs);
    EXPECT_LE(ms, c.maxMs);
    EXPECT_EQ(connector.Wait(), 0);
  }
  if (before != nullptr)
    setenv("KORVEX_SETTINGS", kept.c_str(), 1);
  else
    unsetenv("KORVEX_SETTINGS");
}

TEST(SharingProcesses, AHolderThatDiesGivesTheKeyBack) {
  AppKey k;
  k.Open(2);
  Child holder;
  ASSERT_TRUE(holder.Start({KORVEX_TOKEN_WORKER, "hold", k.serial}));
  ASSERT_EQ(holder.ReadLine(), "held");
  EXPECT_EQ(SKF_LockDev(k.dev, 100), SAR_TIMEOUTERR);
  kill(holder.pid, SIGKILL);
  holder.Wait();
  EXPECT_EQ(SKF_LockDev(k.dev, 5000), SAR_OK);
  BYTE r[16];
  EXPECT_EQ(SKF_GenRandom(k.dev, r, sizeof r), SAR_OK);
  EXPECT_EQ(SKF_UnlockDev(k.dev), SAR_OK);
}

TEST(SharingProcesses, WithinTheProcessAHeldKeyWaitsForOtherHandlesOnly) {
  AppKey k;
  k.Open(1);
  // A stand-alone connection to the same key is another handle.
  DEVHANDLE other = nullptr;
  HAPPLICATION otherApp = nullptr;
  std::string none, named = k.serial + k.appName;
  ASSERT_EQ(SKF_ConnectDev(S(none), &other), SAR_OK);
  ASSERT_EQ(SKF_OpenApplication(other, S(named), &otherApp), SAR_OK);
  ASSERT_EQ(SKF_LockDev(k.dev, 0), SAR_OK);
  BYTE r[16];
  EXPECT_EQ(SKF_GenRandom(k.dev, r, sizeof r), SAR_OK);  // the holder's own calls go on
  EXPECT_EQ(SKF_LockDev(other, 100), SAR_TIMEOUTERR);
  auto blocked = std::async(std::launch::async, [&] {
    ULONG size = 0;
    return SKF_EnumFiles(otherApp, nullptr, &size);
  });
  EXPECT_EQ(blocked.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  // Disconnecting the holder gives the key back too.
  ASSERT_EQ(SKF_DisConnectDev(k.dev), SAR_OK);
  k.dev = nullptr;
  EXPECT_EQ(blocked.get(), SAR_OK);
  EXPECT_EQ(SKF_DisConnectDev(other), SAR_OK);
}

// Four processes of two threads each sign and write their own files on one key; `serverPort`
// non-zero sends them through the loopback key server instead of the key folder.
void FourProcessesSignAndWrite(SigningKey& k, const std::string& serverPort) {
  constexpr int kProcesses = 4, kRounds = 15;
  for (int p = 0; p < kProcesses; ++p)
    for (int t = 0; t < 2; ++t) {
      std::string name = "p" + std::to_string(p) + "-" + std::to_string(t);
      ASSERT_EQ(SKF_CreateFile(k.app, S(name), 16, kAnyone, kAnyone), SAR_OK);
    }
  setenv("KORVEX_TEST_PIN", k.userPin.c_str(), 1);
  // This process chose its backend long ago; the children take the server's address.
  if (!serverPort.empty()) setenv("KORVEX_VKEY_ADDR", ("127.0.0.1:" + serverPort).c_str(), 1);
  std::vector<std::unique_ptr<Child>> children;
  for (int p = 0; p < kProcesses; ++p) {
    children.push_back(std::make_unique<Child>());
    EXPECT_TRUE(children.back()->Start({KORVEX_TOKEN_WORKER, "sign", k.serial, k.appName, k.container,
                                        "p" + std::to_string(p), std::to_string(kRounds)}));
  }
  unsetenv("KORVEX_VKEY_ADDR");
  unsetenv("KORVEX_TEST_PIN");
  PKey pub = k.PublicKey();
  ASSERT_TRUE(pub);
  int signatures = 0, bad = 0;
  for (auto& c : children) {
    const std::string out = c->ReadAllOutput();
    EXPECT_EQ(c->Wait(), 0) << out;
    for (const std::string& line : korvex::test::Lines(out)) {
      if (line.rfind("sig ", 0) != 0) continue;
      ++signatures;
      Bytes e = korvex::test::FromHex(line.substr(4, 64)), rs = korvex::test::FromHex(line.substr(69));
      bad += korvex::test::Sm2VerifyDigest(pub.get(), e, rs) ? 0 : 1;
    }
  }
  EXPECT_EQ(signatures, kProcesses * 2 * kRounds);
  EXPECT_EQ(bad, 0);
  // No lost update: every file holds its thread's last round.
  for (int p = 0; p < kProcesses; ++p)
    for (int t = 0; t < 2; ++t) {
      std::string name = "p" + std::to_string(p) + "-" + std::to_string(t);
      BYTE back[8] = {};
      ULONG len = sizeof back;
      ASSERT_EQ(SKF_ReadFile(k.app, S(name), 0, sizeof back, back, &len), SAR_OK);
      char want[8];
      std::snprintf(want, sizeof want, "%07d", kRounds - 1);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(back), 7), std::string(want, 7)) << name;
    }
}

TEST(SharingProcesses, FourProcessesOfTwoThreadsSignAndWriteOnOneKey) {
  SigningKey k;
  k.Make(1);
  FourProcessesSignAndWrite(k, "");
}

TEST(SharingProcesses, FourProcessesOfTwoThreadsThroughTheKeyServer) {
  SigningKey k;
  k.Make(2);
  Child server;
  ASSERT_TRUE(server.Start({KORVEX_SKFTOOL, "vkey", "serve", "--dir", korvex::test::VKeyLab::Get().Dir(), "--port", "0",
                            "--max-seconds", "300"}));
  // The server names its address on its first lines.
  std::string port;
  for (int i = 0; i < 5 && port.empty(); ++i) {
    const std::string line = server.ReadLine();
    const size_t at = line.find("127.0.0.1:");
    if (at != std::string::npos) {
      size_t end = at + 10;
      while (end < line.size() && line[end] >= '0' && line[end] <= '9') ++end;
      port = line.substr(at + 10, end - at - 10);
    }
  }
  ASSERT_FALSE(port.empty());
  FourProcessesSignAndWrite(k, port);
  kill(server.pid, SIGTERM);
  server.Wait();
}

}  // namespace
