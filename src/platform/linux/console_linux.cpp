// Secret input from the terminal, with echo off while it is typed.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include "platform/platform.h"

namespace korvex::platform {

namespace {
constexpr size_t kMaxSecret = 255;

bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}
}  // namespace

bool ReadSecretLine(const std::string& prompt, std::string& secret) {
  secret.clear();
  secret.reserve(kMaxSecret + 1);  // no reallocation: no stray copies of the secret
  int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  const bool ownFd = fd >= 0;
  // With no controlling terminal the secret comes from standard input, and any prompt goes to
  // stderr.
  if (!ownFd) fd = STDIN_FILENO;
  termios saved{};
  const bool terminal = ::isatty(fd) == 1 && ::tcgetattr(fd, &saved) == 0;
  if (terminal) {
    termios quiet = saved;
    // ECHONL is cleared too, because in canonical mode it echoes the newline even with ECHO off.
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
    quiet.c_lflag |= ICANON;
    (void)WriteAll(ownFd ? fd : STDERR_FILENO, prompt);
    ::tcsetattr(fd, TCSAFLUSH, &quiet);
  }
  bool got = false, ended = false;
  char c = 0;
  // One byte per read leaves whatever follows the newline in a pipe for the next reader.
  while (::read(fd, &c, 1) == 1) {
    got = true;
    if (c == '\n') {
      ended = true;
      break;
    }
    if (c == '\r') continue;
    // Excess bytes are consumed but dropped: a 300-byte line yields its first 255.
    if (secret.size() < kMaxSecret) secret.push_back(c);
  }
  c = 0;
  if (terminal) {
    ::tcsetattr(fd, TCSAFLUSH, &saved);
    (void)WriteAll(ownFd ? fd : STDERR_FILENO, "\n");
  }
  if (ownFd) ::close(fd);
  // An empty line succeeds with an empty secret; end of input succeeds only if some text was kept.
  return got && (ended || !secret.empty());
}

// Linux streams carry bytes as they are already.
void UseBinaryStdio() {}

}  // namespace korvex::platform
