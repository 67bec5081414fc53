// A narrow DER reader: definite lengths of at most two length bytes, a fixed list of universal
// types, values copied into caller buffers whose capacity is always passed. Every routine
// returns 1 for success and 0 for failure and never reads past the sizes it is given.
#pragma once

#include <cstdint>

namespace korvex::pkix {

// Element kinds, by tag byte; the encoder of asn1_node.h numbers its nodes the same way.
enum DerKind : uint32_t {
  kKindNull = 1,             // 0x05
  kKindBoolean = 2,          // 0x01
  kKindOid = 3,              // 0x06
  kKindInteger32 = 4,        // encoder only: INTEGER from a 32-bit value
  kKindInteger = 5,          // 0x02
  kKindBitString = 6,        // 0x03
  kKindOctetString = 7,      // 0x04
  kKindIa5String = 8,        // 0x16
  kKindPrintableString = 9,  // 0x13
  kKindUtf8String = 10,      // 0x0C
  kKindUtcTime = 11,         // 0x17
  kKindSequence = 12,        // 0x30
  kKindSet = 13,             // 0x31
  kKindContext0 = 14,        // 0xA0
  kKindContext1 = 15,        // 0xA1
  kKindContext2 = 16,        // 0xA2
  kKindContext3 = 17,        // 0xA3
  kKindBmpString = 18,       // 0x1E
  kKindUnknown = 255,
};

// Largest certificate, private key or certificate element the reader accepts.
constexpr uint32_t kDerMaxObject = 4096;

// A UTCTime: two-digit year (no century added), month, day, hour, minute, second, and the
// offset from UTC (offsetNegative 1 for "-hhmm"; all three 0 for "Z").
struct Asn1Time {
  int32_t year;
  int32_t month;
  int32_t day;
  int32_t hour;
  int32_t minute;
  int32_t second;
  int32_t offsetNegative;
  int32_t offsetHours;
  int32_t offsetMinutes;
};

uint32_t DerKindOfTag(uint8_t tag);

// Header of the element at `element` (`available` bytes readable there): header size 2, 3 or
// 4 and content length. 0 for an indefinite length, a length of three or more bytes, a
// multi-byte tag, or a header that does not fit. The content is not checked against
// `available`.
int DerReadHeader(const uint8_t* element, uint32_t available, uint32_t* headerLen, uint32_t* contentLen);

// Total size (header + content) of the element, or 0 when its header is refused by
// DerReadHeader or the element runs past `available`.
uint32_t DerElementSize(const uint8_t* element, uint32_t available);

// Decodes one element of total size `size` by its kind: NULL must be exactly 05 00 (no
// value); an OID becomes dotted text; a UTF8String becomes GBK text with a terminating zero
// byte (a conversion failure leaves the converted prefix); a UTCTime becomes an Asn1Time;
// every other kind gives its content bytes. The element must be exactly `size` bytes.
// *valueLen: in, capacity of `value`; out, bytes written.
int DerDecodeValue(const uint8_t* element, uint32_t size, uint32_t* kind, uint8_t* value, uint32_t* valueLen);

// Dotted decimal text of an OBJECT IDENTIFIER with a terminating zero byte; *textLen: in,
// capacity; out, text length + 1. Subidentifiers above 32 bits, or one cut off at the end of
// the content, are refused.
int DerOidToText(const uint8_t* element, uint32_t size, char* text, uint32_t* textLen);

// Reads a UTCTime (YYMMDDhhmm, optional ss, then "Z" or a +hhmm/-hhmm offset). *len is set
// to sizeof(Asn1Time).
int DerParseUtcTime(const uint8_t* element, uint32_t size, Asn1Time* time, uint32_t* len);

}  // namespace korvex::pkix
