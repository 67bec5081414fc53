// What the systems' settings-file readers share: the wording of a size refusal and the wiping of
// a buffer that may hold PINs.
#pragma once

#include <cstddef>
#include <string>

namespace korvex::platform {

// Zeroes and empties a text that held a file's bytes.
void WipeText(std::string& s);

// "larger than 64 KiB" for a bound of 65536 bytes.
std::string TooLargeText(size_t maxBytes);

// Ends a bounded read into `content` (sized maxBytes + 1): keeps the `got` bytes read when no
// reason to refuse was found and the file was not longer than the bound; else wipes them.
bool KeepBoundedRead(std::string& content, size_t got, size_t maxBytes, std::string& why);

}  // namespace korvex::platform
