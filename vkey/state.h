// The persistent state of one virtual key, and its file format.
//
// Everything a virtual key keeps across power cycles lives here: identity, records, PIN hashes and
// retry counters, authentication keys, files, containers, key pairs and certificates. The
// file is a checksummed binary image: a damaged or shortened file is refused as a whole.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace korvex::vkey {

using Bytes = std::vector<uint8_t>;

constexpr size_t kLabelRecordSize = 36;
constexpr size_t kAppRecordOffset = 46;
constexpr size_t kAppRecordSize = 44;
constexpr size_t kContainerRecordSize = 265;
constexpr size_t kContainersPerApp = 4;  // container indexes 1..4
constexpr size_t kMaxFilesPerApp = 32;
constexpr size_t kMaxFileNameLen = 32;
constexpr uint32_t kMaxFileSize = 65536;  // what 16-bit offsets and lengths can address
constexpr size_t kMaxCertificateSize = 8192;
constexpr uint32_t kStorageCapacity = 1048576;
constexpr size_t kSerialLen = 14;
// The largest virtual key file image read (far above what the key's storage can hold).
constexpr size_t kMaxImageSize = 64u * 1024u * 1024u;

// Key-pair algorithm codes as the command set names them.
enum : uint8_t { kAlgNone = 0, kAlgSm2 = 0x41, kAlgRsa1024 = 0x42, kAlgRsa2048 = 0x43 };

// A PIN is kept as the two 16-byte hash prefixes the message keys are made from, never as
// text: SM3 for family-1 commands and all replies, SHA-1 for family-2 commands.
struct PinState {
  std::array<uint8_t, 16> sm3{};
  std::array<uint8_t, 16> sha1{};
  uint8_t maxTries = 0;
  uint8_t triesLeft = 0;
};

struct KeyPair {
  uint8_t alg = kAlgNone;
  Bytes priv;  // SM2: the 32-byte scalar; RSA: PKCS#1 RSAPrivateKey DER
};

struct Container {
  std::array<uint8_t, kContainerRecordSize> record{};
  KeyPair sign;                // selector 0
  KeyPair enc;                 // selector 1
  std::array<Bytes, 3> certs;  // 0 signature, 1 encryption, 2 CA; empty when absent
};

struct FileEntry {
  std::string name;
  uint32_t readRights = 0;
  uint32_t writeRights = 0;
  Bytes data;  // its size is the file size fixed at creation
};

struct AppSlot {
  std::array<uint8_t, kAppRecordSize> record{};
  uint8_t createFileRights = 0;
  PinState admin;
  PinState user;
  std::vector<FileEntry> files;
  std::array<Container, kContainersPerApp> containers;
};

struct KeyState {
  uint8_t family = 1;
  std::string serial;
  std::string vendor;
  std::string product;
  std::array<uint8_t, kLabelRecordSize> labelRecord{};
  std::array<uint8_t, 16> devAuthKey{};
  uint8_t devAuthMax = 0, devAuthLeft = 0;
  std::array<uint8_t, 16> internalAuthKey{};
  uint8_t internalAuthMax = 0, internalAuthLeft = 0;
  std::vector<AppSlot> slots;  // index = application index

  ~KeyState();  // wipes the key material
  KeyState() = default;
  KeyState(const KeyState&) = default;
  KeyState& operator=(const KeyState&) = default;
  KeyState(KeyState&&) = default;
  KeyState& operator=(KeyState&&) = default;

  // Bytes of storage in use by files and certificates.
  uint32_t UsedSpace() const;
};

// Number of application slots a family has: family 1 answers indexes 0 and 1, family 2 only 0.
size_t SlotCountOf(uint8_t family);

// Serialises the state into the file image.
Bytes SerializeState(const KeyState& state);

// Parses a file image; false with a reason when it is damaged, truncated or inconsistent.
bool ParseState(const uint8_t* data, size_t size, KeyState& state, std::string& error);

// Builds the image around a body as SerializeState would (magic, length, checksum); for tests
// and fuzzing of the body parser.
Bytes FrameStateBody(const Bytes& body);

// Appends n bytes (a plain copy; also keeps GCC's bounds analysis away from range inserts).
void Append(Bytes& out, const uint8_t* p, size_t n);

void Wipe(void* p, size_t n);
void Wipe(Bytes& b);
template <size_t N>
void Wipe(std::array<uint8_t, N>& a) {
  Wipe(a.data(), N);
}

}  // namespace korvex::vkey
