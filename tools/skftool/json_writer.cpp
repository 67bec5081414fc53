// The JSON writer of skftool's --json output.
#include "tools/skftool/json_writer.h"

namespace korvex::skftool {

namespace {

// Length of the valid UTF-8 sequence at p[0..n), or 0 when it is not one (overlong forms,
// surrogates and code points past U+10FFFF are not valid).
size_t Utf8Length(const unsigned char* p, size_t n) {
  // The first byte is read before n is looked at, so n must be at least 1; JsonQuote calls this
  // only with bytes left.
  const unsigned char c = p[0];
  size_t len;
  uint32_t cp;
  if (c < 0x80) return 1;
  // C0 and C1 are left out because they could only begin overlong forms, and F5 upward because
  // they would pass U+10FFFF.
  if (c >= 0xC2 && c <= 0xDF)
    len = 2, cp = c & 0x1F;
  else if (c >= 0xE0 && c <= 0xEF)
    len = 3, cp = c & 0x0F;
  else if (c >= 0xF0 && c <= 0xF4)
    len = 4, cp = c & 0x07;
  else
    return 0;
  if (n < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC takes cp through 0x2, 0x82 and 0x20AC.
    cp = cp << 6 | (p[i] & 0x3F);
  }
  if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
    return 0;
  return len;
}

}  // namespace

std::string JsonQuote(std::string_view bytes) {
  static const char kHex[] = "0123456789abcdef";
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  std::string out = "\"";
  for (size_t i = 0; i < n;) {
    const unsigned char c = p[i];
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      const size_t len = Utf8Length(p + i, n - i);
      if (len == 0) {
        out += "\\ufffd";
        ++i;
        continue;
      }
      out.append(reinterpret_cast<const char*>(p + i), len);
      i += len;
      continue;
    }
    ++i;
  }
  out += '"';
  return out;
}

// Puts a comma before a key or value where one is due. For {"a":1,"b":2}, key a finds the object
// empty and marks it filled, the value 1 follows a key and adds nothing, and key b finds the
// object filled and writes the comma.
void JsonWriter::BeforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!filled_.empty()) {
    if (filled_.back()) text_ += ',';
    filled_.back() = true;
  }
}

JsonWriter& JsonWriter::BeginObject() {
  BeforeValue();
  text_ += '{';
  // Pushed after BeforeValue, which has to mark the enclosing level and not the new one.
  filled_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  text_ += '}';
  // Needs a matching BeginObject: pop_back on an empty vector is undefined.
  filled_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  BeforeValue();
  text_ += '[';
  filled_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  text_ += ']';
  filled_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::Key(std::string_view name) {
  BeforeValue();
  text_ += JsonQuote(name);
  text_ += ':';
  afterKey_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view bytes) {
  BeforeValue();
  text_ += JsonQuote(bytes);
  return *this;
}

JsonWriter& JsonWriter::Number(uint64_t value) {
  BeforeValue();
  text_ += std::to_string(value);
  return *this;
}

JsonWriter& JsonWriter::Bool(bool value) {
  BeforeValue();
  text_ += value ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::Null() {
  BeforeValue();
  text_ += "null";
  return *this;
}

JsonWriter& JsonWriter::StringArray(std::string_view name, const std::vector<std::string>& values) {
  // An empty vector still gives the member, as [].
  Key(name).BeginArray();
  for (const std::string& v : values) String(v);
  return EndArray();
}

}  // namespace korvex::skftool
