// skftool list and info against fresh virtual keys, through the library.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "vkey_lab.h"

namespace korvex::test {
namespace {

// Runs skftool and returns its exit code, with its standard output and error in `out`.
int Skftool(const std::string& args, std::string& out, const std::string& env = "") {
  // Beside the key folder, not in it (a listing would see it), and this process's own.
  static const TempDir outDir;
  const std::string file = outDir.path() + "/skftool-devices.out";
  const std::string cmd =
      (env.empty() ? "" : "env '" + env + "' ") + KORVEX_SKFTOOL + " " + args + " >'" + file + "' 2>&1 </dev/null";
  const int rc = std::system(cmd.c_str());
  out = ReadAll(file);
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

TEST(SkftoolDevices, ListAndInfo) {
  VKeyLab::Get().RemoveAll();
  std::string out;
  ASSERT_EQ(Skftool("list", out), 0) << out;
  EXPECT_NE(out.find("no key attached"), std::string::npos) << out;
  VKeyLab::Get().CreateKey(1, "KX000000000101");
  VKeyLab::Get().CreateKey(2, "TL000000000102");
  ASSERT_EQ(Skftool("list", out), 0) << out;
  EXPECT_NE(out.find("KX000000000101\n"), std::string::npos) << out;
  EXPECT_NE(out.find("TL000000000102\n"), std::string::npos) << out;
  ASSERT_EQ(Skftool("info --serial TL000000000102", out), 0) << out;
  EXPECT_NE(out.find("serial number:   TL000000000102\n"), std::string::npos) << out;
  EXPECT_NE(out.find("manufacturer:    Ostrevan\n"), std::string::npos) << out;
  EXPECT_NE(out.find("applications:    APP0\n"), std::string::npos) << out;
  EXPECT_EQ(Skftool("info --serial KX999999999999", out), 1) << out;
}

// Without --serial a command takes the only key attached; with none it says so, and with two it
// names both and asks for --serial, before it asks for anything else (a PIN).
TEST(SkftoolDevices, TheOnlyKeyServesWhenSerialIsLeftOut) {
  VKeyLab& lab = VKeyLab::Get();
  lab.RemoveAll();
  const char* commands[] = {"info",  "random --bytes 8 --hex", "app list",
                            "label", "pin info --app APP0",    "sign --p7 --in -"};
  std::string out;
  for (const char* c : commands) {
    EXPECT_EQ(Skftool(c, out), 1) << c;
    EXPECT_NE(out.find("no key is attached"), std::string::npos) << c << "\n" << out;
  }
  lab.CreateKey(2, "TL000000000111");
  ASSERT_EQ(Skftool("info", out), 0) << out;
  EXPECT_NE(out.find("serial number:   TL000000000111\n"), std::string::npos) << out;
  ASSERT_EQ(Skftool("app list --json", out), 0) << out;
  EXPECT_NE(out.find("\"serial\":\"TL000000000111\""), std::string::npos) << out;
  ASSERT_EQ(Skftool("pin info --app APP0", out), 0) << out;
  lab.CreateKey(1, "KX000000000112");
  for (const char* c : commands) {
    EXPECT_EQ(Skftool(c, out), 1) << c;
    EXPECT_NE(out.find("several keys are attached (KX000000000112, TL000000000111): choose one with --serial"),
              std::string::npos)
        << c << "\n"
        << out;
  }
  EXPECT_EQ(Skftool("info --serial KX000000000112", out), 0) << out;
  lab.RemoveAll();
}

// Random bytes from the key: as many as asked, raw or in hex, in more than one call when many.
TEST(SkftoolDevices, RandomBytes) {
  VKeyLab& lab = VKeyLab::Get();
  lab.RemoveAll();
  lab.CreateKey(1, "KX000000000121");
  const TempDir dir;
  std::string out, again;
  ASSERT_EQ(Skftool("random --bytes 32 --hex", out), 0) << out;
  ASSERT_EQ(out.size(), 65u) << out;
  EXPECT_EQ(out.find_first_not_of("0123456789abcdef"), 64u) << out;
  ASSERT_EQ(Skftool("random --bytes 32 --hex", again), 0) << again;
  EXPECT_NE(out, again);
  for (size_t n : {size_t{1}, size_t{255}, size_t{9000}}) {
    const std::string file = dir.path() + "/r.bin";
    ASSERT_EQ(Skftool("random --serial KX000000000121 --bytes " + std::to_string(n) + " --out '" + file + "'", out), 0)
        << out;
    const std::string bytes = ReadAll(file);
    EXPECT_EQ(bytes.size(), n);
    if (n == 9000) {
      EXPECT_NE(bytes.substr(0, 4096), bytes.substr(4096, 4096));  // each piece its own
    }
  }
  ASSERT_EQ(Skftool("random --bytes 100", out), 0);
  EXPECT_EQ(out.size(), 100u);
  // Output appended to a file goes after what the file holds (standard output is not reopened).
  const std::string log = dir.path() + "/appended";
  ASSERT_EQ(
      std::system(("printf 'kept' >'" + log + "' && " + KORVEX_SKFTOOL + " random --bytes 10 >>'" + log + "'").c_str()),
      0);
  const std::string appended = ReadAll(log);
  EXPECT_EQ(appended.size(), 14u);
  EXPECT_EQ(appended.substr(0, 4), "kept");
  lab.RemoveAll();
}

// `skftool vkey serve` in the background, stopped when it goes; Address() is what its first
// line names ("unix:/..." or "127.0.0.1:PORT").
class Server {
 public:
  explicit Server(const std::vector<std::string>& args) {
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      std::vector<std::string> all = {KORVEX_SKFTOOL, "vkey", "serve"};
      all.insert(all.end(), args.begin(), args.end());
      std::vector<char*> argv;
      for (std::string& a : all) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    // The first line, within 10 s.
    std::string line;
    pollfd p{out[0], POLLIN, 0};
    char c = 0;
    while (line.find('\n') == std::string::npos && poll(&p, 1, 10000) == 1 && read(out[0], &c, 1) == 1) line += c;
    close(out[0]);
    for (const char* scheme : {" on unix:", " on 127.0.0.1:"}) {
      const size_t at = line.find(scheme);
      if (at == std::string::npos) continue;
      const size_t from = at + 4, end = line.find(' ', from);
      address_ = line.substr(from, end - from);
    }
  }
  ~Server() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }
  const std::string& Address() const { return address_; }
  uint16_t Port() const {
    return address_.rfind("127.0.0.1:", 0) == 0 ? static_cast<uint16_t>(std::stoi(address_.substr(10))) : 0;
  }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

// A raw connection from 127.0.0.1 that the server has taken: it answered an enumeration.
int ServedConnection(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const unsigned char enumerate[5] = {1, 0, 0, 0, 1};  // length 1, type 1
  unsigned char head[5] = {};
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || write(fd, enumerate, 5) != 5 ||
      recv(fd, head, 5, MSG_WAITALL) != 5 || head[4] != 0x81) {
    close(fd);
    return -1;
  }
  return fd;
}

// Over a local socket: the served keys are listed; the folder and socket are the user's own.
TEST(SkftoolDevices, ListOverALocalSocket) {
  VKeyLab::Get().RemoveAll();
  VKeyLab::Get().CreateKey(1, "KX000000000103");
  TempDir run;
  const std::string path = run.path() + "/vkey/keys.sock";
  Server server({"--dir", VKeyLab::Get().Dir(), "--socket", path, "--max-seconds", "120"});
  ASSERT_EQ(server.Address(), "unix:" + path);
  EXPECT_EQ(std::filesystem::status(run.path() + "/vkey").permissions() & std::filesystem::perms::mask,
            std::filesystem::perms::owner_all);
  std::string out;
  ASSERT_EQ(Skftool("list", out, "KORVEX_VKEY_ADDR=" + server.Address()), 0) << out;
  EXPECT_EQ(out, "KX000000000103\n");
}

// A key server that turns skftool away (8 connections from 127.0.0.1 are all it takes from one
// address), or one that is not there, makes `skftool list` fail with the reason, not list nothing.
TEST(SkftoolDevices, ListFailsWithTheKeyServersReason) {
  VKeyLab::Get().RemoveAll();
  VKeyLab::Get().CreateKey(1, "KX000000000104");
  std::string out, address;
  {
    Server server({"--dir", VKeyLab::Get().Dir(), "--port", "0", "--max-seconds", "120"});
    ASSERT_NE(server.Port(), 0) << server.Address();
    address = server.Address();
    ASSERT_EQ(Skftool("list", out, "KORVEX_VKEY_ADDR=" + address), 0) << out;
    EXPECT_EQ(out, "KX000000000104\n");
    std::vector<int> held;
    for (int i = 0; i < 8; ++i) {
      held.push_back(ServedConnection(server.Port()));
      ASSERT_GE(held.back(), 0) << i;
    }
    for (const char* args : {"list", "list --json"}) {
      EXPECT_EQ(Skftool(args, out, "KORVEX_VKEY_ADDR=" + address), 1) << out;
      EXPECT_EQ(out.rfind("skftool list: the key server refused the connection (too many connections from this "
                          "address; " +
                              address + ")",
                          0),
                0u)
          << out;
    }
    for (int fd : held) close(fd);
  }
  EXPECT_EQ(Skftool("list", out, "KORVEX_VKEY_ADDR=" + address), 1) << out;
  EXPECT_EQ(out.rfind("skftool list: no key server at " + address, 0), 0u) << out;
}

}  // namespace
}  // namespace korvex::test
