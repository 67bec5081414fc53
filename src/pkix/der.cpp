// DER element reader: tags, lengths, OIDs, UTCTime and the value copies the certificate and
// private-key readers build on. Everything is bounded by the sizes the caller passes.
#include "pkix/der.h"

#include <charconv>
#include <cstring>
#include <string>

#include "pkix/charset.h"

namespace korvex::pkix {

// Reads DER elements from the caller's memory and keeps no state between calls. The first byte
// selects a kind, and DerDecodeValue uses that kind to choose between OID text, converted UTF-8
// text, a time structure and a plain copy of the content. Lengths come from DerReadHeader, which
// does not check that the content fits, so its callers compare the content length with the bytes
// left after the header before they use the content. Where a length argument carries the capacity
// in, it is read first and then cleared, so a failure reports no bytes.
uint32_t DerKindOfTag(uint8_t tag) {
  switch (tag) {
    case 0x05:
      return kKindNull;
    case 0x01:
      return kKindBoolean;
    case 0x06:
      return kKindOid;
    // An INTEGER of any size maps to the byte-string kind, not to the 32-bit kind that the encoder
    // gives the same tag.
    case 0x02:
      return kKindInteger;
    case 0x03:
      return kKindBitString;
    case 0x04:
      return kKindOctetString;
    case 0x16:
      return kKindIa5String;
    case 0x13:
      return kKindPrintableString;
    case 0x0C:
      return kKindUtf8String;
    case 0x17:
      return kKindUtcTime;
    case 0x30:
      return kKindSequence;
    case 0x31:
      return kKindSet;
    case 0xA0:
      return kKindContext0;
    case 0xA1:
      return kKindContext1;
    case 0xA2:
      return kKindContext2;
    case 0xA3:
      return kKindContext3;
    case 0x1E:
      return kKindBmpString;
    default:
      return kKindUnknown;
  }
}

// Splits off tag and length: 30 82 01 2C gives a header of 4 and a content of 300. On success the
// header lies within `available`, so callers can subtract it without wrapping; on failure the
// outputs are left as they were.
int DerReadHeader(const uint8_t* element, uint32_t available, uint32_t* headerLen, uint32_t* contentLen) {
  if (element == nullptr || headerLen == nullptr || contentLen == nullptr || available < 2) return 0;
  // A tag number of 31 or more continues in further bytes, which this reader would misread
  // as the length.
  if ((element[0] & 0x1F) == 0x1F) return 0;
  uint8_t first = element[1];
  if (first < 0x80) {
    *headerLen = 2;
    *contentLen = first;
  } else if (first == 0x81) {
    if (available < 3) return 0;
    *headerLen = 3;
    *contentLen = element[2];
  } else if (first == 0x82) {
    if (available < 4) return 0;
    *headerLen = 4;
    *contentLen = (static_cast<uint32_t>(element[2]) << 8) | element[3];
  } else {
    return 0;  // indefinite (0x80) or three and more length bytes
  }
  return 1;
}

// Bytes after the element are allowed, so a caller can step through a sequence: 04 03 with 10
// bytes available gives 5. No valid element is shorter than 2 bytes, which leaves 0 free to mean
// failure.
uint32_t DerElementSize(const uint8_t* element, uint32_t available) {
  uint32_t headerLen = 0, contentLen = 0;
  if (!DerReadHeader(element, available, &headerLen, &contentLen)) return 0;
  if (contentLen > available - headerLen) return 0;
  return headerLen + contentLen;
}

namespace {

// Header of an element that must be exactly `size` bytes.
bool ExactHeader(const uint8_t* element, uint32_t size, uint32_t& headerLen, uint32_t& contentLen) {
  if (!DerReadHeader(element, size, &headerLen, &contentLen)) return false;
  // Equality refuses trailing bytes as well as content that is cut short.
  return contentLen == size - headerLen;
}

bool AppendText(char* text, uint32_t cap, uint32_t& used, const char* s, size_t n) {
  if (n > cap - used) return false;
  std::memcpy(text + used, s, n);
  used += static_cast<uint32_t>(n);
  return true;
}

bool AppendNumber(char* text, uint32_t cap, uint32_t& used, bool dot, uint32_t v) {
  char buf[16];
  size_t n = 0;
  if (dot) buf[n++] = '.';
  // A dot and the ten digits of the largest 32-bit number fit in buf, so the conversion cannot
  // fail. It writes no terminator; the length comes from r.ptr.
  auto r = std::to_chars(buf + n, buf + sizeof buf, v);
  n = static_cast<size_t>(r.ptr - buf);
  return AppendText(text, cap, used, buf, n);
}

bool TwoDigits(const uint8_t* p, int32_t& v) {
  if (p[0] < '0' || p[0] > '9' || p[1] < '0' || p[1] > '9') return false;
  v = (p[0] - '0') * 10 + (p[1] - '0');
  return true;
}

bool AllowedTimeByte(uint8_t c) {
  return c == 0 || c == 7 || c == 8 || c == 9 || c == 10 || c == 12 || c == 13 || (c >= 32 && c <= 126);
}

// Reads "hhmm" of an offset at p (four bytes available).
bool ReadOffset(const uint8_t* p, Asn1Time& t) {
  if (!TwoDigits(p, t.offsetHours) || !TwoDigits(p + 2, t.offsetMinutes)) return false;
  return t.offsetHours <= 23 && t.offsetMinutes <= 59;
}

}  // namespace

int DerOidToText(const uint8_t* element, uint32_t size, char* text, uint32_t* textLen) {
  if (element == nullptr || text == nullptr || textLen == nullptr) return 0;
  uint32_t cap = *textLen;
  *textLen = 0;
  // Only the low five tag bits are compared, so a context-tagged 0x86 passes as well as 0x06.
  if (size <= 2 || (element[0] & 0x1F) != 6) return 0;
  uint32_t headerLen = 0, contentLen = 0;
  if (!DerReadHeader(element, size, &headerLen, &contentLen)) return 0;
  if (contentLen == 0 || contentLen > size - headerLen) return 0;
  const uint8_t* p = element + headerLen;
  uint32_t used = 0;
  bool first = true;
  uint64_t v = 0;
  for (uint32_t i = 0; i < contentLen; ++i) {
    v = (v << 7) | (p[i] & 0x7F);
    // Checked after every byte, so v holds at most 32 bits before the next shift and cannot
    // overflow its 64.
    if (v > 0xFFFFFFFFu) return 0;
    if (p[i] & 0x80) continue;
    uint32_t sub = static_cast<uint32_t>(v);
    v = 0;
    if (first) {
      // The first subidentifier holds two arcs as 40 * arc0 + arc1. 42 gives 1.2; from 80 up the
      // first arc is 2, so 1079 gives 2.999.
      uint32_t arc0 = sub < 40 ? 0 : (sub < 80 ? 1 : 2);
      if (!AppendNumber(text, cap, used, false, arc0) || !AppendNumber(text, cap, used, true, sub - 40 * arc0)) {
        return 0;
      }
      first = false;
    } else if (!AppendNumber(text, cap, used, true, sub)) {
      return 0;
    }
  }
  if (p[contentLen - 1] & 0x80) return 0;  // last subidentifier cut off
  // Copies the literal's zero byte, so the reported length includes the terminator: "1.2.840"
  // counts 8.
  if (!AppendText(text, cap, used, "", 1)) return 0;
  *textLen = used;
  return 1;
}

int DerParseUtcTime(const uint8_t* element, uint32_t size, Asn1Time* time, uint32_t* len) {
  if (element == nullptr || time == nullptr || len == nullptr) return 0;
  uint32_t headerLen = 0, contentLen = 0;
  if (!DerReadHeader(element, size, &headerLen, &contentLen)) return 0;
  if (contentLen >= 32 || contentLen > size - headerLen) return 0;
  const uint8_t* c = element + headerLen;
  for (uint32_t i = 0; i < contentLen; ++i) {
    if (!AllowedTimeByte(c[i])) return 0;
  }
  Asn1Time t{};
  // Ten digits and a zone character are the minimum, which also makes c[10] readable below.
  if (contentLen < 11) return 0;
  if (!TwoDigits(c, t.year) || !TwoDigits(c + 2, t.month) || !TwoDigits(c + 4, t.day) || !TwoDigits(c + 6, t.hour) ||
      !TwoDigits(c + 8, t.minute)) {
    return 0;
  }
  if (t.month >= 13 || t.day >= 32 || t.hour >= 24 || t.minute >= 60) return 0;
  // Index of the zone character: 10 when seconds are left out, 12 when they are present, as in
  // 240131120000Z. The year stays as its two digits.
  uint32_t zone = 10;
  if (c[10] >= '0' && c[10] <= '9') {
    if (contentLen < 13 || !TwoDigits(c + 10, t.second) || t.second >= 60) return 0;
    zone = 12;
  }
  if (c[zone] == '+' || c[zone] == '-') {
    // The sign and four digits take five bytes from `zone`. The sign is kept apart in
    // offsetNegative, so the hours and minutes stay non-negative.
    if (contentLen < zone + 5 || !ReadOffset(c + zone + 1, t)) return 0;
    t.offsetNegative = c[zone] == '-' ? 1 : 0;
  } else if (c[zone] != 'Z') {
    return 0;
  }
  *time = t;
  *len = sizeof(Asn1Time);
  return 1;
}

// *kind is set before the content is decoded, so once the arguments pass the caller learns it even
// when the result is 0.
int DerDecodeValue(const uint8_t* element, uint32_t size, uint32_t* kind, uint8_t* value, uint32_t* valueLen) {
  if (element == nullptr || size == 0 || kind == nullptr || value == nullptr || valueLen == nullptr) {
    return 0;
  }
  uint32_t cap = *valueLen;
  *valueLen = 0;
  *kind = DerKindOfTag(element[0]);
  uint32_t headerLen = 0, contentLen = 0;
  switch (*kind) {
    case kKindNull:
      return size == 2 && element[1] == 0 ? 1 : 0;
    case kKindOid: {
      uint32_t n = cap;
      if (!DerOidToText(element, size, reinterpret_cast<char*>(value), &n)) return 0;
      *valueLen = n;
      return 1;
    }
    case kKindUtf8String: {
      if (!ExactHeader(element, size, headerLen, contentLen)) return 0;
      std::string text(reinterpret_cast<const char*>(element + headerLen), contentLen);
      // A conversion failure is not a decoding failure: the converted prefix is the value.
      RQ_ConvXmlData("utf-8", "gbk", text);
      // The equal case fails too, because the terminator needs one more byte and is counted in
      // *valueLen.
      if (text.size() >= cap) return 0;
      std::memcpy(value, text.data(), text.size());
      value[text.size()] = 0;
      *valueLen = static_cast<uint32_t>(text.size() + 1);
      return 1;
    }
    case kKindUtcTime: {
      Asn1Time t{};
      uint32_t n = 0;
      if (cap < sizeof(Asn1Time) || !DerParseUtcTime(element, size, &t, &n)) return 0;
      std::memcpy(value, &t, sizeof t);
      *valueLen = n;
      return 1;
    }
    default:
      // Also takes unknown tags. The content is copied untouched, so an INTEGER keeps its leading
      // sign byte and a BIT STRING its unused-bits count.
      if (!ExactHeader(element, size, headerLen, contentLen) || contentLen > cap) return 0;
      if (contentLen != 0) std::memcpy(value, element + headerLen, contentLen);
      *valueLen = contentLen;
      return 1;
  }
}

}  // namespace korvex::pkix
