// A scripted device for the command layer's tests: it records every pass-through request and
// answers from a script, or from a handler that plays the device's side. OpenSSL computes what
// an independent device would, so the command layer is checked against a second implementation.
#pragma once

#include <openssl/evp.h>

#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace korvex::test {

using Bytes = std::vector<uint8_t>;

inline Bytes FromHex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// One exchange as the device saw it.
struct Exchange {
  Bytes cdb;    // 16 bytes
  bool dataIn;  // the device answered with data
  Bytes sent;   // data of a write
};

// What the device answers: a status word (0x9000 for success) and reply data.
struct Answer {
  uint16_t sw = 0x9000;
  Bytes data;
  bool fail = false;          // the system refuses the request
  int64_t reportLength = -1;  // a transfer length other than the data's (a lying device)
};

class DeviceScript {
 public:
  using Handler = std::function<Answer(const Exchange&)>;

  std::vector<Exchange> log;
  std::deque<Answer> script;
  Handler handler;  // used when the script is empty

  Answer Next(const Exchange& e) {
    if (!script.empty()) {
      Answer a = script.front();
      script.pop_front();
      return a;
    }
    if (handler) return handler(e);
    return Answer{};
  }
};

class FakeDevice final : public platform::IDevice {
 public:
  explicit FakeDevice(std::shared_ptr<DeviceScript> script) : script_(std::move(script)) {}
  bool Exchange(platform::PassThroughRequest& r) override {
    test::Exchange e;
    e.cdb.assign(r.cdb, r.cdb + 16);
    e.dataIn = r.dataIn != 0;
    if (!e.dataIn) e.sent.assign(r.dataBuffer, r.dataBuffer + r.dataTransferLength);
    script_->log.push_back(e);
    Answer a = script_->Next(e);
    if (a.fail) return false;
    if (e.dataIn) {
      const size_t n = a.data.size() < r.dataTransferLength ? a.data.size() : r.dataTransferLength;
      if (n != 0) std::memcpy(r.dataBuffer, a.data.data(), n);
      r.dataTransferLength = a.reportLength >= 0 ? static_cast<uint32_t>(a.reportLength) : static_cast<uint32_t>(n);
    } else if (a.reportLength >= 0) {
      r.dataTransferLength = static_cast<uint32_t>(a.reportLength);
    }
    std::memset(r.sense, 0, sizeof r.sense);
    if (a.sw == 0x9000) {
      r.senseInfoLength = 0;
    } else {
      r.sense[0] = 0x70;
      r.sense[12] = static_cast<uint8_t>(a.sw >> 8);
      r.sense[13] = static_cast<uint8_t>(a.sw);
      r.senseInfoLength = 18;
    }
    return true;
  }

 private:
  std::shared_ptr<DeviceScript> script_;
};

class FakeBackend final : public platform::IDeviceBackend {
 public:
  std::vector<std::string> paths;
  bool listFails = false;
  std::shared_ptr<DeviceScript> device = std::make_shared<DeviceScript>();
  bool EnumerateDiskInterfaces(std::vector<std::string>& out) override {
    out = paths;
    return !listFails;
  }
  std::unique_ptr<platform::IDevice> OpenDevice(const std::string& path) override {
    if (path == "missing") return nullptr;
    return std::make_unique<FakeDevice>(device);
  }
};

// ---- The device's side of the cryptography, with OpenSSL ----

inline Bytes Digest(const EVP_MD* md, const Bytes& in) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned n = 0;
  EVP_Digest(in.data(), in.size(), out.data(), &n, md, nullptr);
  out.resize(n);
  return out;
}

inline Bytes Sm4(bool encrypt, const char* mode, const Bytes& key, const Bytes& iv, const Bytes& in) {
  EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, mode, nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(ctx, c, nullptr, key.data(), iv.empty() ? nullptr : iv.data(), encrypt ? 1 : 0);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  Bytes out(in.size() + 16);
  int n = 0, m = 0;
  EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
  EVP_CipherFinal_ex(ctx, out.data() + n, &m);
  out.resize(static_cast<size_t>(n + m));
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(c);
  return out;
}

// The message key of a protected exchange.
inline Bytes MessageKey(bool sm3, const std::string& pin, const std::string& serial, const Bytes& challenge) {
  const EVP_MD* md = sm3 ? EVP_sm3() : EVP_sha1();
  Bytes h1 = Digest(md, Bytes(pin.begin(), pin.end()));
  Bytes m(h1.begin(), h1.begin() + 16);
  m.insert(m.end(), serial.begin(), serial.end());
  m.insert(m.end(), challenge.begin(), challenge.end());
  Bytes k = Digest(md, m);
  k.resize(16);
  return k;
}

// The 4-byte CBC-MAC with the 0x80 block appended.
inline Bytes Mac4(const Bytes& key, const Bytes& challenge, Bytes input) {
  Bytes pad(16, 0);
  pad[0] = 0x80;
  input.insert(input.end(), pad.begin(), pad.end());
  Bytes iv = challenge;
  iv.resize(16, 0);
  Bytes c = Sm4(true, "SM4-CBC", key, iv, input);
  return Bytes(c.end() - 16, c.end() - 12);
}

// A protected reply carrying `plain`, as a device builds it.
inline Bytes ProtectReply(const std::string& pin, const std::string& serial, Bytes challenge16, const Bytes& plain) {
  challenge16.resize(16, 0);
  Bytes key = MessageKey(true, pin, serial, challenge16);
  Bytes rec{static_cast<uint8_t>(plain.size() >> 8), static_cast<uint8_t>(plain.size())};
  rec.insert(rec.end(), plain.begin(), plain.end());
  rec.push_back(0x80);
  while (rec.size() % 16 != 0) rec.push_back(0);
  Bytes c = Sm4(true, "SM4-ECB", key, {}, rec);
  Bytes mac = Mac4(key, challenge16, c);
  c.insert(c.end(), mac.begin(), mac.end());
  return c;
}

}  // namespace korvex::test
