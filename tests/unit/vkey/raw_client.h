// A small test client that drives a virtual key with raw command blocks. It builds command
// blocks and secure messaging itself on OpenSSL, independently of the key's own code, so that
// the two check each other.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "config/settings.h"
#include "vkey/virtual_key.h"

namespace vkeytest {

using Bytes = std::vector<uint8_t>;

struct Result {
  uint16_t sw = 0;
  Bytes data;
};

// Command block FE cla ins p1 p2 b5 b6, rest zero.
Bytes Cdb(uint8_t ins, uint8_t p1 = 0, uint8_t p2 = 0, uint8_t b5 = 0, uint8_t b6 = 0, uint8_t cla = 0x6F);

// Independent primitives on OpenSSL EVP.
Bytes Sm3(const Bytes& b);
Bytes Sha1(const Bytes& b);
Bytes Sm4(const Bytes& key, const Bytes& in, bool encrypt, const Bytes& iv = {});  // ECB or CBC
Bytes Derive(const std::string& serial, const korvex::config::Settings& s);
Bytes Str(const std::string& s);
Bytes Cat(std::initializer_list<Bytes> parts);

// Test settings: the built-in development values.
const korvex::config::Settings& TestSettings();

class RawClient {
 public:
  // A fresh in-memory key; `provisioned` installs the serial-derived internal key.
  RawClient(uint8_t family, const std::string& serial, bool provisioned);

  Result Read(const Bytes& cdb);
  Result Write(const Bytes& cdb, const Bytes& data);
  Result GetResponse();
  Bytes Random(size_t n);
  // Write, then get-response when it succeeded.
  Result WriteFetch(const Bytes& cdb, const Bytes& data);

  // Protects a command under `pin` with a fresh challenge and sends it; `fetch` adds the
  // get-response.
  Result Protected(Bytes cdb, const Bytes& data, const std::string& pin, bool fetch = false);
  // Wraps only (for tampering tests); `challenge` receives the challenge used.
  void Wrap(Bytes& cdb, Bytes& data, const std::string& pin, const Bytes& challenge);
  // Plain write, get-response and unwrap of a protected reply under `pin`.
  Result ProtectedReply(const Bytes& cdb, const Bytes& data, const std::string& pin);

  uint16_t Select(uint8_t index);
  uint16_t InternalAuth(const Bytes& key16);
  uint16_t Reprovision(const Bytes& provisioningKey, const Bytes& newKey);
  uint16_t DevAuth(const Bytes& key16);
  uint16_t Verify(int kind, const std::string& pin);
  // Select, internal authentication with the derived key, device authentication, slot
  // initialisation and user login: an application ready for use at `index`.
  void ReadyApp(uint8_t index);
  void CreateContainer(uint8_t index, const std::string& name);

  korvex::vkey::CVirtualKey& Key() { return key_; }
  uint8_t family() const { return family_; }
  const std::string& serial() const { return serial_; }
  std::string userPin() const { return TestSettings().defaultUserPin; }
  std::string adminPin() const { return TestSettings().defaultAdminPin; }

 private:
  Bytes MessageKey(const std::string& pin, const Bytes& chal16, bool reply) const;

  uint8_t family_;
  std::string serial_;
  korvex::vkey::CVirtualKey key_;
};

}  // namespace vkeytest
