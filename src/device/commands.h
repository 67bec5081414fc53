// The device's command set by name: the bytes of the command block, the instruction codes by
// family, what their P1 and P2 carry, and the tag bytes inside the data the device takes and
// gives. Every command the library builds uses these names, so each code is written once.
#pragma once

#include <cstddef>
#include <cstdint>

namespace korvex {

// ---- The command block: FE <class> <INS> <P1> <P2> [length] 0... [MAC] 0 ----
inline constexpr size_t kCdbSize = 16;
inline constexpr uint8_t kCdbOperation = 0xFE;  // the vendor-specific SCSI operation code
inline constexpr size_t kCdbAtClass = 1, kCdbAtIns = 2, kCdbAtP1 = 3, kCdbAtP2 = 4;
// Bytes 5-6: a big-endian length for the record, container-table and file commands; for
// bulk cryptography byte 5 carries the low byte of the key number (P2 the high one).
inline constexpr size_t kCdbAtLength = 5;
inline constexpr size_t kCdbAtMac = 11, kCdbMacSize = 4;  // a protected command's MAC

// Command classes: one for everything but the two families' serial-number reads.
inline constexpr uint8_t kClaCommand = 0x6F;
inline constexpr uint8_t kClaSerialFamily1 = 0x7F;
inline constexpr uint8_t kClaSerialFamily2 = 0x6E;

// ---- Framing: the reply of the command sent just before ----
inline constexpr uint8_t kInsGetResponse = 0x03;

// ---- Device: identity, selection, random numbers, device authentication ----
inline constexpr uint8_t kInsSelectApplication = 0x01;  // P1 application index; reply: the serial
inline constexpr uint8_t kInsProbe = 0x02;
inline constexpr uint8_t kInsSerialFamily1 = 0x02, kP1SerialFamily1 = 0x05;  // class kClaSerialFamily1
inline constexpr uint8_t kInsSerialFamily2 = 0x06;                           // class kClaSerialFamily2
inline constexpr uint8_t kInsGenRandom = 0x04;                               // P1 byte count
inline constexpr uint8_t kInsDeviceWords = 0x1E;                             // P1 what to read:
inline constexpr uint8_t kP1DeviceWords = 0x00, kP1SerialAlt = 0x01;
inline constexpr uint8_t kInsFreeSpace = 0x25;
inline constexpr uint8_t kInsDevAuth = 0x2C;
inline constexpr uint8_t kInsChangeDevAuthKey = 0x2D;
inline constexpr uint8_t kInsInitApplication = 0x2E;  // P1 application index
inline constexpr uint8_t kInsClearSecureState = 0x2F;

// ---- Internal authentication: the library proves itself with a key derived from the serial ----
inline constexpr uint8_t kInsInternalAuth = 0x05;
inline constexpr uint8_t kInsResetInternalAuthKey = 0x06;

// ---- Records kept on the device (records.h): P2 the record's offset, bytes 5-6 its length ----
inline constexpr uint8_t kInsReadRecord = 0x0B;
inline constexpr uint8_t kInsWriteRecord = 0x0C;

// ---- PINs: P1 which PIN ----
inline constexpr uint8_t kInsVerifyPin = 0x07;
inline constexpr uint8_t kInsChangePin = 0x08;
inline constexpr uint8_t kInsPinRetryCount = 0x09;
inline constexpr uint8_t kInsUnblockPin = 0x0A;
inline constexpr uint8_t kP1UserPin = 1, kP1AdminPin = 2;
constexpr uint8_t PinP1(bool userPin) { return userPin ? kP1UserPin : kP1AdminPin; }

// ---- Containers: P1 the container index ----
inline constexpr uint8_t kInsSelectContainer = 0x0D;
inline constexpr uint8_t kInsDeleteContainer = 0x0E;
inline constexpr uint8_t kInsReadContainerTable = 0x0F;
inline constexpr uint8_t kInsWriteContainerTable = 0x10;

// ---- Key pairs and certificates: P1 which key pair or certificate, P2 the algorithm ----
inline constexpr uint8_t kInsImportCertificate = 0x19;
inline constexpr uint8_t kInsExportCertificate = 0x1A;
inline constexpr uint8_t kInsImportKeyPair = 0x1B;  // P1 the key pair's algorithm
inline constexpr uint8_t kInsGenKeyPair = 0x1C;
inline constexpr uint8_t kInsExportPublicKey = 0x1D;
inline constexpr uint8_t kSelectorSign = 0, kSelectorEnc = 1;
enum : uint8_t { kCertSign = 0, kCertEnc = 1, kCertCa = 2 };
// Asymmetric algorithm codes (also the agreement and session-key export commands' SM2).
inline constexpr uint8_t kAlgSm2 = 0x41, kAlgRsa1024 = 0x42, kAlgRsa2048 = 0x43;

// ---- Signing and asymmetric encryption ----
inline constexpr uint8_t kInsSign = 0x12;  // P1 key pair, P2 the form:
inline constexpr uint8_t kSignSm2 = 0, kSignRsa = 1;
inline constexpr uint8_t kSignDataless = 2;  // the one form that may carry no data
inline constexpr uint8_t kInsVerify = 0x13;
inline constexpr uint8_t kP1VerifyGivenKey = 0x10;  // the public key travels in the data
inline constexpr uint8_t kInsExtEccEncrypt = 0x14;
inline constexpr uint8_t kP1ExtEccGivenKey = 2;  // the public key travels in the data
inline constexpr uint8_t kInsEccDecrypt = 0x15;
inline constexpr uint8_t kInsSm2Digest = 0x30;  // the SM2 pre-hash value Z

// ---- Session keys and bulk cryptography ----
inline constexpr uint8_t kInsImportSessionKey = 0x16;  // a key in clear, protected; P1 its class
inline constexpr uint8_t kInsImportWrappedKey = 0x1F;  // a key wrapped to the container
inline constexpr uint8_t kInsExportSessionKey = 0x20;  // P1 the outside key's algorithm, P2 the class
inline constexpr uint8_t kInsDestroySessionKey = 0x24;
inline constexpr uint8_t kInsEncrypt = 0x17;  // P1 the chaining, P2 and byte 5 the key number
inline constexpr uint8_t kInsDecrypt = 0x18;
inline constexpr uint8_t kChainEcb = 0, kChainCbc = 1;
inline constexpr uint8_t kInsStreamData = 0x11;  // P1 on the last piece when no reply follows
inline constexpr uint8_t kP1StreamLast = 1;
// Symmetric algorithm classes of the session-key and agreement commands.
inline constexpr uint8_t kSymSm4 = 1, kSymSsf33 = 2, kSymSm1 = 3;

// ---- ECC key agreement ----
inline constexpr uint8_t kInsGenAgreementData = 0x21;     // P1 kAlgSm2
inline constexpr uint8_t kInsGenKeyWithAgreement = 0x22;  // P1 the symmetric class
inline constexpr uint8_t kInsGenAgreementDataAndKey = 0x23;

// ---- Files: names of 1 to 32 bytes ----
inline constexpr uint8_t kInsCreateFile = 0x26;
inline constexpr uint8_t kInsDeleteFile = 0x27;
inline constexpr uint8_t kInsEnumFiles = 0x28;
inline constexpr uint8_t kInsFileInfo = 0x29;
inline constexpr uint8_t kInsReadFile = 0x2A;  // P1 the offset's bits 8-15, bytes 5-6 the size
inline constexpr uint8_t kInsWriteFile = 0x2B;

// ---- Tags inside the data ----
// Public keys: 58 20 X 59 20 Y (a device may answer Y first), 6E len modulus 65 04 exponent.
inline constexpr uint8_t kTagEccX = 0x58, kTagEccY = 0x59, kEccCoordinateLen = 0x20;
inline constexpr uint8_t kTagRsaModulus = 0x6E, kTagRsaExponent = 0x65, kRsaExponentLen = 0x04;
// The RSA modulus length byte: the modulus byte count modulo 256.
inline constexpr uint8_t kRsaLen1024 = 0x80, kRsaLen2048 = 0x00;
// The parts of an imported RSA private key, each tag followed by its length byte.
inline constexpr uint8_t kTagRsaPrime1 = 'P', kTagRsaPrime2 = 'Q', kTagRsaCoefficient = 'I', kTagRsaExponent1 = 'C',
                         kTagRsaExponent2 = 'D';
// What follows the key and signature in a verification, and what precedes an SM2 digest to sign.
inline constexpr uint8_t kTagDigestData = 0x81, kTagMessageData = 0x82;

}  // namespace korvex
