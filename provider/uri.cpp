// The skf: URI parser and formatter. Strict on purpose: an attribute it does not know, one given
// twice, an empty or malformed value is an error that names it, so that a typing mistake never
// selects some other key.
#include "uri.h"

#include <vector>

namespace korvex::ossl {

namespace {

// This limit is checked on the raw text before any splitting, while the two below apply to decoded
// bytes: a three-byte UTF-8 character written as nine characters of percent-encoding counts as
// three.
constexpr size_t kMaxUri = 4096;
constexpr size_t kMaxSerial = 32;  // DEVINFO's serial field
constexpr size_t kMaxName = 64;    // application and container names

// Takes both letter cases; -1 marks a character that is not a hex digit, which Decode turns into a
// refusal.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// RFC 3986's unreserved characters, which the formatter leaves as they are.
bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Characters a value may hold unencoded in our URIs: everything printable but the separators.
// (a query value may hold '/' and ':' of a path; neither separates anything there).
bool PlainInValue(unsigned char c) {
  if (c <= 0x20 || c >= 0x7F) return false;
  return !(c == ';' || c == '?' || c == '#' || c == '%' || c == '=' || c == '&');
}

// Turns %XX into one byte and refuses any raw character that PlainInValue rejects, so non-ASCII
// bytes must arrive percent-encoded. On failure `out` still holds the part decoded so far, which
// is why the query loop wipes it even then.
bool Decode(const std::string& in, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(in[i]);
    if (c == '%') {
      // Both digits must lie inside the string: in "%41" i + 2 is 2 and the size 3, so it passes;
      // "%4" has size 2 and is refused.
      if (i + 2 >= in.size()) return false;
      const int hi = HexValue(in[i + 1]), lo = HexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (PlainInValue(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      return false;
    }
  }
  return true;
}

// Names and texts must be printable: a decoded control character or zero is refused.
bool Printable(const std::string& s) {
  // Bytes from 0x80 up pass, so UTF-8 names are accepted; the char must be unsigned here, or those
  // bytes could compare as negative and be refused.
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7F) return false;
  return true;
}

struct Piece {
  std::string name, value;
};

// Splits at the first '='. A second one stays in the value, where Decode refuses it unless it is
// written %3D. The name is not decoded, so a percent-encoded name matches no known attribute.
bool SplitAttribute(const std::string& part, Piece& p) {
  const size_t eq = part.find('=');
  if (eq == std::string::npos) return false;
  p.name = part.substr(0, eq);
  p.value = part.substr(eq + 1);
  return true;
}

// Makes user text fit for an error message: bytes outside printable ASCII become '?', and the text
// stops after 41 characters with "..." added.
std::string Quote(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7F)
      out.push_back(static_cast<char>(c));
    else
      out += '?';
    if (out.size() > 40) return out + "...";
  }
  return out;
}

}  // namespace

// The writes go through a volatile pointer because plain stores to a string about to be cleared
// could be optimised away. Only the current size() bytes are overwritten, so call this before
// anything shortens the string.
void WipeText(std::string& s) {
  volatile char* p = s.data();
  for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
  s.clear();
}

KeyUri::~KeyUri() { WipeText(pinValue); }

bool ParseKeyUri(const std::string& text, KeyUri& out, std::string& error) {
  // Starts from empty fields, so nothing from an earlier parse into the same object survives.
  out = KeyUri();
  if (text.size() > kMaxUri) {
    error = "the URI is longer than " + std::to_string(kMaxUri) + " characters";
    return false;
  }
  // The scheme is taken all in lower case or all in upper case; a mix such as "Skf:" is refused.
  if (text.size() < 4 || (text.compare(0, 4, "skf:") != 0 && text.compare(0, 4, "SKF:") != 0)) {
    error = "not an skf: URI";
    return false;
  }
  if (text.find('#') != std::string::npos) {
    error = "an skf: URI has no fragment ('#')";
    return false;
  }
  const std::string rest = text.substr(4);
  // Only the first '?' separates. A later one lands in the query, where Decode refuses it in a
  // value unless it is encoded as %3F.
  const size_t q = rest.find('?');
  const std::string path = rest.substr(0, q);
  const std::string query = q == std::string::npos ? std::string() : rest.substr(q + 1);
  // A bare "skf:" is accepted and leaves every field at "any", but "skf:?" is an error.
  if (q != std::string::npos && query.empty()) {
    error = "an empty query after '?'";
    return false;
  }
  // One slot per attribute name, shared by both loops: 0 to 4 for the path, 5 and 6 for the query.
  // A new attribute needs a slot of its own below 8.
  bool seen[8] = {};
  auto once = [&](int slot, const std::string& name) {
    if (seen[slot]) {
      error = "attribute '" + name + "' given twice";
      return false;
    }
    seen[slot] = true;
    return true;
  };
  // Keeps empty pieces, so "a;;b" gives "a", "" and "b", and a trailing separator gives a last
  // empty piece; the loops below report these as errors.
  auto parts = [](const std::string& s, char sep) {
    std::vector<std::string> v;
    size_t start = 0;
    while (true) {
      const size_t end = s.find(sep, start);
      v.push_back(s.substr(start, end == std::string::npos ? std::string::npos : end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return v;
  };
  if (!path.empty()) {
    // Splitting comes before decoding, so an encoded %3B inside a value does not end the
    // attribute.
    for (const std::string& part : parts(path, ';')) {
      Piece p;
      if (part.empty()) {
        error = "an empty path attribute (two ';' in a row, or one at an end)";
        return false;
      }
      if (!SplitAttribute(part, p)) {
        error = "path attribute '" + Quote(part) + "' has no '='";
        return false;
      }
      std::string v;
      if (!Decode(p.value, v)) {
        error = "the value of attribute '" + Quote(p.name) + "' is not properly percent-encoded";
        return false;
      }
      if (v.empty()) {
        error = "attribute '" + Quote(p.name) + "' has an empty value";
        return false;
      }
      if (!Printable(v)) {
        error = "the value of attribute '" + Quote(p.name) + "' holds a control character";
        return false;
      }
      if (p.name == "serial") {
        if (!once(0, p.name)) return false;
        if (v.size() > kMaxSerial) {
          error = "attribute 'serial' is longer than " + std::to_string(kMaxSerial) + " characters";
          return false;
        }
        out.serial = v;
      } else if (p.name == "app") {
        if (!once(1, p.name)) return false;
        if (v.size() > kMaxName) {
          error = "attribute 'app' is longer than " + std::to_string(kMaxName) + " characters";
          return false;
        }
        out.app = v;
      } else if (p.name == "container") {
        if (!once(2, p.name)) return false;
        if (v.size() > kMaxName) {
          error = "attribute 'container' is longer than " + std::to_string(kMaxName) + " characters";
          return false;
        }
        out.container = v;
      } else if (p.name == "usage") {
        if (!once(3, p.name)) return false;
        if (v == "sign")
          out.usage = UriUsage::kSign;
        else if (v == "enc")
          out.usage = UriUsage::kEnc;
        else {
          error = "attribute 'usage' is 'sign' or 'enc', not '" + Quote(v) + "'";
          return false;
        }
      } else if (p.name == "type") {
        if (!once(4, p.name)) return false;
        if (v == "private")
          out.type = UriType::kPrivate;
        else if (v == "public")
          out.type = UriType::kPublic;
        else if (v == "cert")
          out.type = UriType::kCert;
        else {
          error = "attribute 'type' is 'private', 'public' or 'cert', not '" + Quote(v) + "'";
          return false;
        }
      } else if (p.name == "pin-value" || p.name == "pin-source") {
        error = "attribute '" + p.name + "' belongs in the query (after '?'), not in the path";
        return false;
      } else {
        error = "unknown attribute '" + Quote(p.name) + "'";
        return false;
      }
    }
  }
  if (!query.empty()) {
    for (const std::string& part : parts(query, '&')) {
      Piece p;
      if (part.empty()) {
        error = "an empty query attribute (two '&' in a row, or one at an end)";
        return false;
      }
      if (!SplitAttribute(part, p)) {
        error = "query attribute '" + Quote(part) + "' has no '='";
        return false;
      }
      std::string v;
      if (!Decode(p.value, v)) {
        // The partly decoded value may be the start of a PIN.
        WipeText(v);
        error = "the value of attribute '" + Quote(p.name) + "' is not properly percent-encoded";
        return false;
      }
      if (v.empty() || !Printable(v)) {
        WipeText(v);
        error = "attribute '" + Quote(p.name) + "' has an empty value or a control character";
        return false;
      }
      if (p.name == "pin-source") {
        if (!once(5, p.name)) return false;
        // The second test refuses "file:" with no path after it, so a non-empty pinSource later
        // proves that the attribute was given.
        if (v.compare(0, 5, "file:") != 0 || v.size() == 5) {
          error = "attribute 'pin-source' is file:PATH";
          return false;
        }
        out.pinSource = v.substr(5);
        // file:///PATH and file:PATH both name PATH.
        if (out.pinSource.compare(0, 3, "///") == 0) out.pinSource.erase(0, 2);
      } else if (p.name == "pin-value") {
        if (!once(6, p.name)) {
          WipeText(v);
          return false;
        }
        // A copy, so `v` still holds the PIN until the wipe at the end of the loop body; KeyUri's
        // destructor wipes this one.
        out.pinValue = v;
        out.hasPinValue = true;
      } else if (p.name == "serial" || p.name == "app" || p.name == "container" || p.name == "usage" ||
                 p.name == "type") {
        error = "attribute '" + p.name + "' belongs in the path (before '?'), not in the query";
        return false;
      } else {
        error = "unknown query attribute '" + Quote(p.name) + "'";
        return false;
      }
      WipeText(v);
    }
    // Checked after the loop, so the order of the two attributes does not matter.
    if (out.hasPinValue && !out.pinSource.empty()) {
      error = "attributes 'pin-source' and 'pin-value' both given";
      return false;
    }
  }
  return true;
}

// ParseKeyUri reads the result back only if the three names are non-empty, printable and within
// its length limits; an empty one would give "serial=", which it refuses. A usage of kAny is
// written as the signing pair, while a type of kAny is left out.
std::string FormatKeyUri(const std::string& serial, const std::string& app, const std::string& container,
                         UriUsage usage, UriType type) {
  auto enc = [](const std::string& s) {
    static const char* hex = "0123456789ABCDEF";
    std::string o;
    // Unsigned, so that c >> 4 stays within 0 to 15 as an index: byte 0xE4 becomes "%E4".
    for (unsigned char c : s) {
      if (Unreserved(c)) {
        o.push_back(static_cast<char>(c));
      } else {
        o.push_back('%');
        o.push_back(hex[c >> 4]);
        o.push_back(hex[c & 15]);
      }
    }
    return o;
  };
  std::string u = "skf:serial=" + enc(serial) + ";app=" + enc(app) + ";container=" + enc(container);
  u += usage == UriUsage::kEnc ? ";usage=enc" : ";usage=sign";
  if (type == UriType::kPrivate) u += ";type=private";
  if (type == UriType::kPublic) u += ";type=public";
  if (type == UriType::kCert) u += ";type=cert";
  return u;
}

}  // namespace korvex::ossl
