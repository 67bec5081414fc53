// File image of a virtual key's persistent state.
//
// Layout: magic "KXVKEY01", body length (4 bytes big-endian), body, SHA-256 of everything before
// it. The body is a fixed sequence of fields; every count and length is checked against the limits
// the virtual key itself enforces, so a parsed state is always one the virtual key could have
// produced.
#include "vkey/state.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>

namespace korvex::vkey {

namespace {

constexpr char kMagic[8] = {'K', 'X', 'V', 'K', 'E', 'Y', '0', '1'};
constexpr uint32_t kFormatVersion = 1;

class Writer {
 public:
  void U8(uint8_t v) { out.push_back(v); }
  void U32(uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
  }
  void Raw(const uint8_t* p, size_t n) { out.insert(out.end(), p, p + n); }
  template <size_t N>
  void Fixed(const std::array<uint8_t, N>& a) {
    Raw(a.data(), N);
  }
  void Blob(const Bytes& b) {
    U32(static_cast<uint32_t>(b.size()));
    Raw(b.data(), b.size());
  }
  void Text(const std::string& s) {
    U8(static_cast<uint8_t>(s.size()));
    Raw(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  }
  Bytes out;
};

class Reader {
 public:
  Reader(const uint8_t* p, size_t n) : p_(p), n_(n) {}
  bool U8(uint8_t& v) {
    if (n_ < 1) return Fail();
    v = *p_++;
    --n_;
    return true;
  }
  bool U32(uint32_t& v) {
    if (n_ < 4) return Fail();
    v = (uint32_t{p_[0]} << 24) | (uint32_t{p_[1]} << 16) | (uint32_t{p_[2]} << 8) | p_[3];
    p_ += 4;
    n_ -= 4;
    return true;
  }
  template <size_t N>
  bool Fixed(std::array<uint8_t, N>& a) {
    if (n_ < N) return Fail();
    memcpy(a.data(), p_, N);
    p_ += N;
    n_ -= N;
    return true;
  }
  bool Blob(Bytes& b, size_t maxLen) {
    uint32_t len = 0;
    if (!U32(len)) return false;
    if (len > maxLen || len > n_) return Fail();
    b.assign(p_, p_ + len);
    p_ += len;
    n_ -= len;
    return true;
  }
  bool Text(std::string& s, size_t maxLen) {
    uint8_t len = 0;
    if (!U8(len)) return false;
    if (len > maxLen || len > n_) return Fail();
    s.assign(reinterpret_cast<const char*>(p_), len);
    p_ += len;
    n_ -= len;
    return true;
  }
  size_t Left() const { return n_; }
  bool Truncated() const { return truncated_; }

 private:
  bool Fail() {
    truncated_ = true;
    return false;
  }
  const uint8_t* p_;
  size_t n_;
  bool truncated_ = false;
};

void Sha256(const uint8_t* p, size_t n, uint8_t out[32]) {
  unsigned int len = 32;
  EVP_Digest(p, n, out, &len, EVP_sha256(), nullptr);
}

void WritePin(Writer& w, const PinState& pin) {
  w.Fixed(pin.sm3);
  w.Fixed(pin.sha1);
  w.U8(pin.maxTries);
  w.U8(pin.triesLeft);
}

void WriteKeyPair(Writer& w, const KeyPair& kp) {
  w.U8(kp.alg);
  w.Blob(kp.priv);
}

bool ReadPin(Reader& r, PinState& pin, std::string& error, const char* what) {
  if (!r.Fixed(pin.sm3) || !r.Fixed(pin.sha1) || !r.U8(pin.maxTries) || !r.U8(pin.triesLeft)) return false;
  if (pin.maxTries < 1 || pin.maxTries > 15 || pin.triesLeft > pin.maxTries) {
    error = std::string("invalid ") + what + " retry counter";
    return false;
  }
  return true;
}

bool ReadKeyPair(Reader& r, KeyPair& kp, std::string& error) {
  if (!r.U8(kp.alg) || !r.Blob(kp.priv, 4096)) return false;
  bool ok = (kp.alg == kAlgNone && kp.priv.empty()) || (kp.alg == kAlgSm2 && kp.priv.size() == 32) ||
            ((kp.alg == kAlgRsa1024 || kp.alg == kAlgRsa2048) && !kp.priv.empty());
  if (!ok) error = "invalid key pair";
  return ok;
}

bool ValidName(const std::string& s) {
  if (s.empty() || s.size() > kMaxFileNameLen) return false;
  for (char c : s)
    if (c == 0) return false;
  return true;
}

bool ValidIdentity(const std::string& s, size_t maxLen) {
  if (s.empty() || s.size() > maxLen) return false;
  for (unsigned char c : s)
    if (c <= 0x20 || c > 0x7E) return false;
  return true;
}

bool ParseBody(Reader& r, KeyState& st, std::string& error) {
  uint32_t version = 0;
  if (!r.U32(version)) return false;
  if (version != kFormatVersion) {
    error = "unsupported format version " + std::to_string(version);
    return false;
  }
  if (!r.U8(st.family)) return false;
  if (st.family != 1 && st.family != 2) {
    error = "invalid family";
    return false;
  }
  if (!r.Text(st.serial, 32) || !r.Text(st.vendor, 32) || !r.Text(st.product, 32)) return false;
  if (st.serial.size() != kSerialLen || !ValidIdentity(st.serial, kSerialLen) || !ValidIdentity(st.vendor, 8) ||
      !ValidIdentity(st.product, 16)) {
    error = "invalid identity fields";
    return false;
  }
  if (!r.Fixed(st.labelRecord) || !r.Fixed(st.devAuthKey) || !r.U8(st.devAuthMax) || !r.U8(st.devAuthLeft) ||
      !r.Fixed(st.internalAuthKey) || !r.U8(st.internalAuthMax) || !r.U8(st.internalAuthLeft))
    return false;
  if (st.devAuthMax < 1 || st.devAuthMax > 15 || st.devAuthLeft > st.devAuthMax || st.internalAuthMax < 1 ||
      st.internalAuthMax > 15 || st.internalAuthLeft > st.internalAuthMax) {
    error = "invalid authentication retry counter";
    return false;
  }
  uint8_t slotCount = 0;
  if (!r.U8(slotCount)) return false;
  if (slotCount != SlotCountOf(st.family)) {
    error = "wrong number of application slots";
    return false;
  }
  st.slots.assign(slotCount, AppSlot{});
  uint64_t used = 0;
  for (AppSlot& slot : st.slots) {
    if (!r.Fixed(slot.record) || !r.U8(slot.createFileRights) || !ReadPin(r, slot.admin, error, "administrator PIN") ||
        !ReadPin(r, slot.user, error, "user PIN"))
      return false;
    uint8_t fileCount = 0;
    if (!r.U8(fileCount)) return false;
    if (fileCount > kMaxFilesPerApp) {
      error = "too many files";
      return false;
    }
    slot.files.resize(fileCount);
    for (size_t i = 0; i < fileCount; ++i) {
      FileEntry& f = slot.files[i];
      if (!r.Text(f.name, kMaxFileNameLen) || !r.U32(f.readRights) || !r.U32(f.writeRights) ||
          !r.Blob(f.data, kMaxFileSize))
        return false;
      if (!ValidName(f.name) || f.data.empty() || f.readRights > 0xFF || f.writeRights > 0xFF) {
        error = "invalid file entry";
        return false;
      }
      for (size_t j = 0; j < i; ++j)
        if (slot.files[j].name == f.name) {
          error = "duplicate file name";
          return false;
        }
      used += f.data.size();
    }
    uint8_t containerCount = 0;
    if (!r.U8(containerCount)) return false;
    if (containerCount != kContainersPerApp) {
      error = "wrong number of containers";
      return false;
    }
    for (Container& c : slot.containers) {
      if (!r.Fixed(c.record) || !ReadKeyPair(r, c.sign, error) || !ReadKeyPair(r, c.enc, error)) return false;
      for (Bytes& cert : c.certs) {
        if (!r.Blob(cert, kMaxCertificateSize)) return false;
        used += cert.size();
      }
    }
  }
  if (used > kStorageCapacity) {
    error = "storage over capacity";
    return false;
  }
  if (r.Left() != 0) {
    error = "unexpected bytes after the state";
    return false;
  }
  return true;
}

}  // namespace

void Append(Bytes& out, const uint8_t* p, size_t n) {
  if (n == 0) return;
  size_t at = out.size();
  out.resize(at + n);
  memcpy(out.data() + at, p, n);
}

void Wipe(void* p, size_t n) {
  if (p != nullptr && n != 0) OPENSSL_cleanse(p, n);
}

void Wipe(Bytes& b) {
  Wipe(b.data(), b.size());
  b.clear();
}

KeyState::~KeyState() {
  Wipe(devAuthKey);
  Wipe(internalAuthKey);
  for (AppSlot& s : slots) {
    Wipe(s.admin.sm3);
    Wipe(s.admin.sha1);
    Wipe(s.user.sm3);
    Wipe(s.user.sha1);
    for (Container& c : s.containers) {
      Wipe(c.sign.priv);
      Wipe(c.enc.priv);
    }
  }
}

uint32_t KeyState::UsedSpace() const {
  uint64_t used = 0;
  for (const AppSlot& s : slots) {
    for (const FileEntry& f : s.files) used += f.data.size();
    for (const Container& c : s.containers)
      for (const Bytes& cert : c.certs) used += cert.size();
  }
  return used > kStorageCapacity ? kStorageCapacity : static_cast<uint32_t>(used);
}

size_t SlotCountOf(uint8_t family) { return family == 1 ? 2 : 1; }

Bytes FrameStateBody(const Bytes& body) {
  Writer w;
  w.Raw(reinterpret_cast<const uint8_t*>(kMagic), sizeof kMagic);
  w.U32(static_cast<uint32_t>(body.size()));
  w.Raw(body.data(), body.size());
  uint8_t sum[32];
  Sha256(w.out.data(), w.out.size(), sum);
  w.Raw(sum, sizeof sum);
  return std::move(w.out);
}

Bytes SerializeState(const KeyState& st) {
  Writer w;
  w.U32(kFormatVersion);
  w.U8(st.family);
  w.Text(st.serial);
  w.Text(st.vendor);
  w.Text(st.product);
  w.Fixed(st.labelRecord);
  w.Fixed(st.devAuthKey);
  w.U8(st.devAuthMax);
  w.U8(st.devAuthLeft);
  w.Fixed(st.internalAuthKey);
  w.U8(st.internalAuthMax);
  w.U8(st.internalAuthLeft);
  w.U8(static_cast<uint8_t>(st.slots.size()));
  for (const AppSlot& slot : st.slots) {
    w.Fixed(slot.record);
    w.U8(slot.createFileRights);
    WritePin(w, slot.admin);
    WritePin(w, slot.user);
    w.U8(static_cast<uint8_t>(slot.files.size()));
    for (const FileEntry& f : slot.files) {
      w.Text(f.name);
      w.U32(f.readRights);
      w.U32(f.writeRights);
      w.Blob(f.data);
    }
    w.U8(static_cast<uint8_t>(slot.containers.size()));
    for (const Container& c : slot.containers) {
      w.Fixed(c.record);
      WriteKeyPair(w, c.sign);
      WriteKeyPair(w, c.enc);
      for (const Bytes& cert : c.certs) w.Blob(cert);
    }
  }
  Bytes image = FrameStateBody(w.out);
  Wipe(w.out);
  return image;
}

bool ParseState(const uint8_t* data, size_t size, KeyState& state, std::string& error) {
  error.clear();
  if (data == nullptr || size < sizeof kMagic + 4 + 32) {
    error = "file is truncated (too short for a key image)";
    return false;
  }
  if (memcmp(data, kMagic, sizeof kMagic) != 0) {
    error = "not a virtual key file (bad magic)";
    return false;
  }
  if (size > kMaxImageSize) {
    error = "file is too large for a key image";
    return false;
  }
  uint32_t bodyLen = (uint32_t{data[8]} << 24) | (uint32_t{data[9]} << 16) | (uint32_t{data[10]} << 8) | data[11];
  if (size_t{bodyLen} + sizeof kMagic + 4 + 32 != size) {
    error = size_t{bodyLen} + sizeof kMagic + 4 + 32 > size ? "file is truncated" : "unexpected bytes after the image";
    return false;
  }
  uint8_t sum[32];
  Sha256(data, size - 32, sum);
  if (CRYPTO_memcmp(sum, data + size - 32, 32) != 0) {
    error = "checksum mismatch (file is damaged)";
    return false;
  }
  KeyState parsed;
  Reader r(data + 12, bodyLen);
  if (!ParseBody(r, parsed, error)) {
    if (error.empty()) error = "state is truncated or malformed";
    return false;
  }
  state = std::move(parsed);
  return true;
}

}  // namespace korvex::vkey
