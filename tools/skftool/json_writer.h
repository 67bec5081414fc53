// A small JSON writer for skftool's --json output: one document built in memory, compact, with
// every string escaped so that any bytes a key returns (names, labels) give valid JSON.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace korvex::skftool {

class JsonWriter {
 public:
  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  // The name of the next member of the object being written.
  JsonWriter& Key(std::string_view name);
  JsonWriter& String(std::string_view bytes);
  JsonWriter& Number(uint64_t value);
  JsonWriter& Bool(bool value);
  JsonWriter& Null();
  // Shorthands for a member and its value.
  JsonWriter& Field(std::string_view name, std::string_view value) { return Key(name).String(value); }
  JsonWriter& Field(std::string_view name, const char* value) { return Key(name).String(value); }
  JsonWriter& Field(std::string_view name, uint64_t value) { return Key(name).Number(value); }
  JsonWriter& Field(std::string_view name, uint32_t value) { return Key(name).Number(value); }
  // ULONG is unsigned long on Windows, a type of its own there (neither of the two above).
  template <typename T>
  requires(std::is_same_v<T, unsigned long> && !std::is_same_v<T, uint64_t> &&
           !std::is_same_v<T, uint32_t>) JsonWriter& Field(std::string_view name, T value) {
    return Key(name).Number(value);
  }
  JsonWriter& Field(std::string_view name, int value) { return Key(name).Number(static_cast<uint64_t>(value)); }
  JsonWriter& Field(std::string_view name, bool value) { return Key(name).Bool(value); }
  JsonWriter& StringArray(std::string_view name, const std::vector<std::string>& values);

  const std::string& Text() const { return text_; }

 private:
  void BeforeValue();
  std::string text_;
  // One entry per open object or array: whether it already holds a member.
  std::vector<bool> filled_;
  bool afterKey_ = false;
};

// `bytes` as a quoted JSON string: quote, backslash and control characters escaped, valid
// UTF-8 passed through, every byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string JsonQuote(std::string_view bytes);

}  // namespace korvex::skftool
