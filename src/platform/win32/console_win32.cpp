// Secret input from the console, with echo off while it is typed.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>

#include "platform/platform.h"

namespace korvex::platform {

namespace {
// Cap on the bytes kept of one line. Longer input is still read to its end, so a 300-byte line
// yields its first 255 bytes and leaves nothing for the next read.
constexpr size_t kMaxSecret = 255;
}  // namespace

bool ReadSecretLine(const std::string& prompt, std::string& secret) {
  secret.clear();
  secret.reserve(kMaxSecret + 1);  // no reallocation: no stray copies of the secret
  HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  if (in == INVALID_HANDLE_VALUE || in == nullptr) return false;
  DWORD saved = 0;
  // This call fails when input is a pipe or a file; the prompt and the echo changes are then
  // skipped and the bytes are just read.
  const bool console = ::GetConsoleMode(in, &saved) != 0;
  HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
  DWORD written = 0;
  if (console) {
    if (err != INVALID_HANDLE_VALUE && err != nullptr)
      ::WriteFile(err, prompt.data(), static_cast<DWORD>(prompt.size()), &written, nullptr);
    ::SetConsoleMode(in, (saved & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) | ENABLE_LINE_INPUT);
  }
  bool got = false, ended = false;
  char c = 0;
  DWORD n = 0;
  // One byte per read, so that nothing after the newline is taken from a pipe.
  while (::ReadFile(in, &c, 1, &n, nullptr) && n == 1) {
    got = true;
    if (c == '\n') {
      ended = true;
      break;
    }
    if (c == '\r') continue;
    if (secret.size() < kMaxSecret) secret.push_back(c);
  }
  c = 0;
  if (console) {
    ::SetConsoleMode(in, saved);
    // With echo off the user's Enter does not show either, so the line break is written here.
    if (err != INVALID_HANDLE_VALUE && err != nullptr) ::WriteFile(err, "\r\n", 2, &written, nullptr);
  }
  // A bare newline is a valid empty secret; input that ends before giving any byte to keep is a
  // failure.
  return got && (ended || !secret.empty());
}

void UseBinaryStdio() {
  (void)_setmode(_fileno(stdin), _O_BINARY);
  (void)_setmode(_fileno(stdout), _O_BINARY);
}

}  // namespace korvex::platform
