// Status words the virtual key answers with (SW1 SW2; success travels as no sense data).
#pragma once

#include <cstdint>

namespace korvex::vkey {

// Plain constants so that they mix freely with computed status words.
inline constexpr uint16_t kSwOk = 0x9000,
                          // Not a status word: the additional sense code 20 00 (invalid operation code) that a disk
                          // gives for a command block whose operation code is not the vendor code 0xFE.
    kSwInvalidOpcode = 0x2000, kSwVerifyFailed = 0x6300, kSwMemoryFailure = 0x6581, kSwWrongLength = 0x6700,
                          kSwSecurityStatus = 0x6982, kSwAuthBlocked = 0x6983, kSwConditions = 0x6985,
                          kSwSmDataIncorrect = 0x6988, kSwWrongData = 0x6A80, kSwNotSupported = 0x6A81,
                          kSwAppNotFound = 0x6A82, kSwNoSpace = 0x6A84, kSwWrongP1P2 = 0x6A86, kSwRefNotFound = 0x6A88,
                          kSwFileExists = 0x6A89, kSwFileNotFound = 0x6A93, kSwWrongOffset = 0x6B00,
                          kSwInsNotSupported = 0x6D00, kSwClaNotSupported = 0x6E00, kSwInternalError = 0x6F00;

// Wrong PIN or key with n tries left.
constexpr uint16_t SwTriesLeft(unsigned n) { return static_cast<uint16_t>(0x63C0 | (n & 0x0F)); }

}  // namespace korvex::vkey
