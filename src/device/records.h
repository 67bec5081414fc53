// The fixed records the device keeps or answers with, by offset. The integers of the token and
// label records are little-endian; those of the file records big-endian.
#pragma once

#include <cstddef>
#include <cstdint>

namespace korvex {

// The 160-byte token information record, assembled by GetTokenInfo.
struct TokenInfo {
  static constexpr size_t kSize = 160;
  static constexpr size_t kLabel = 0, kLabelSize = 32;
  static constexpr size_t kManufacturer = 32, kManufacturerSize = 32;
  static constexpr size_t kModel = 64, kModelSize = 16;
  static constexpr size_t kSerial = 80, kSerialSize = 16;
  static constexpr size_t kFlags = 96;
  static constexpr size_t kCounters = 100;  // four counters, left 0
  static constexpr size_t kMaxPinLen = 116, kMinPinLen = 120;
  static constexpr size_t kTotalPublicMemory = 124, kFreePublicMemory = 128;
  static constexpr size_t kTotalPrivateMemory = 132, kFreePrivateMemory = 136;
  static constexpr size_t kHardwareVersion = 140, kFirmwareVersion = 142;  // major, minor
  static constexpr size_t kUtcTime = 144, kUtcTimeSize = 16;
  uint8_t bytes[kSize];
  uint32_t Flags() const;
  void SetFlags(uint32_t flags);
};
static_assert(TokenInfo::kUtcTime + TokenInfo::kUtcTimeSize == TokenInfo::kSize);
static_assert(sizeof(TokenInfo) == TokenInfo::kSize);

// Token flag bits.
enum : uint32_t {
  kTokenInitialized = 0x00000400,
  kUserPinCountLow = 0x00010000,
  kUserPinFinalTry = 0x00020000,
  kUserPinLocked = 0x00040000,
  kUserPinChanged = 0x00080000,
  kAdminPinCountLow = 0x00100000,
  kAdminPinFinalTry = 0x00200000,
  kAdminPinLocked = 0x00400000,
  kAdminPinChanged = 0x00800000,
};

// The bits GetTokenInfo takes from the device's counters on every read, never from what is stored.
inline constexpr uint32_t kUserPinCounterBits = kUserPinCountLow | kUserPinFinalTry | kUserPinLocked;
inline constexpr uint32_t kAdminPinCounterBits = kAdminPinCountLow | kAdminPinFinalTry | kAdminPinLocked;
inline constexpr uint32_t kPinCounterBits = kUserPinCounterBits | kAdminPinCounterBits;

// The records GetTokenInfo and SetTokenInfo read and write, by kind.
constexpr uint32_t kTokenInfoKind = 0;  // the token record (through the label record)
constexpr uint32_t kAppRecordKind = 2;  // the application record

// The label record, at the start of the device's record area: the label, then the token flags.
struct LabelRecord {
  static constexpr uint8_t kOffset = 0;
  static constexpr size_t kLabel = 0, kLabelSize = 32;
  static constexpr size_t kFlags = 32;
  static constexpr size_t kSize = 36;
};
static_assert(LabelRecord::kFlags + 4 == LabelRecord::kSize);

// The application record of the selected application: its name (first byte 0xFF or 0 when
// the slot holds none), then three 32-bit values.
struct AppRecord {
  static constexpr uint8_t kOffset = 0x2E;
  static constexpr size_t kName = 0, kNameSize = 32;
  static constexpr size_t kCompared = 32;  // the value a write compares with the stored one
  static constexpr size_t kUserTries = 36, kAdminTries = 40;
  static constexpr size_t kSize = 44;
  static constexpr uint8_t kNameFree = 0xFF;
};
static_assert(AppRecord::kAdminTries + 4 == AppRecord::kSize);
constexpr size_t kAppRecordSize = AppRecord::kSize;

// The container record of the selected container.
struct ContainerRecord {
  static constexpr size_t kNameSize = 64;
  static constexpr size_t kState = 64;                      // 0xFF free, 1 created, 2 holds a key pair
  static constexpr size_t kType = 65;                       // 0 none yet, 1 RSA, 2 ECC
  static constexpr size_t kEncAlg = 66, kSignAlg = 67;      // the key pairs' algorithm codes
  static constexpr size_t kEncState = 68, kSignState = 69;  // kStateKeyPair once made
  static constexpr size_t kEncUsage = 70, kSignUsage = 71;  // kKeyUsage once made
  static constexpr size_t kEncCertFlag = 72;
  static constexpr size_t kSignCertFlag = 73;
  static constexpr size_t kCaCertFlag = 74;
  static constexpr size_t kSize = 265;  // the rest is written back as read
  static constexpr uint8_t kStateFree = 0xFF;
  static constexpr uint8_t kStateCreated = 1;
  static constexpr uint8_t kStateKeyPair = 2;
  static constexpr uint8_t kTypeNone = 0, kTypeRsa = 1, kTypeEcc = 2;
  static constexpr uint8_t kKeyUsage = 0x11;
};
static_assert(ContainerRecord::kCaCertFlag < ContainerRecord::kSize && ContainerRecord::kSize == 0x0109);
constexpr size_t kContainerRecordSize = ContainerRecord::kSize;

// The data of CreateFile: the name zero-padded, then the size and the rights.
struct FileCreateRecord {
  static constexpr size_t kName = 0, kNameSize = 32;
  static constexpr size_t kFileSize = 32, kReadRights = 36, kWriteRights = 40;
  static constexpr size_t kSize = 44;
};
static_assert(FileCreateRecord::kWriteRights + 4 == FileCreateRecord::kSize);

// The reply of GetFileInfo: the size and the rights.
struct FileInfoRecord {
  static constexpr size_t kFileSize = 0, kReadRights = 4, kWriteRights = 8;
  static constexpr size_t kSize = 12;
};
static_assert(FileInfoRecord::kWriteRights + 4 == FileInfoRecord::kSize);

// The device's form of an SM2 public key: 58 20 X 59 20 Y (tags in commands.h).
struct TaggedEccKey {
  static constexpr size_t kTagFirst = 0, kLenFirst = 1, kFirst = 2;
  static constexpr size_t kTagSecond = 34, kLenSecond = 35, kSecond = 36;
  static constexpr size_t kCoordinateSize = 32;
  static constexpr size_t kSize = 68;
};
static_assert(TaggedEccKey::kSecond + TaggedEccKey::kCoordinateSize == TaggedEccKey::kSize);
constexpr size_t kTaggedEccKeySize = TaggedEccKey::kSize;

// The coordinates of an ECCPUBLICKEYBLOB that the device takes: the last 32 bytes of each field.
struct EccBlobCoordinates {
  static constexpr size_t kX = 36, kY = 100;
};

// The device's SM2 ciphertext: C1 x, C1 y, C3 (the hash), then C2.
struct EccCipherReply {
  static constexpr size_t kX = 0, kY = 32, kHash = 64, kCipher = 96;
};

}  // namespace korvex
