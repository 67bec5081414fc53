// The raw test client: command blocks and secure messaging built on OpenSSL EVP.
#include "raw_client.h"

#include <openssl/evp.h>

#include <cstring>
#include <stdexcept>

namespace vkeytest {

// Callers set bytes 0 to 6 only. Bytes 11 to 14 stay zero until Wrap places the MAC there.
Bytes Cdb(uint8_t ins, uint8_t p1, uint8_t p2, uint8_t b5, uint8_t b6, uint8_t cla) {
  Bytes c(16, 0);
  c[0] = 0xFE;
  c[1] = cla;
  c[2] = ins;
  c[3] = p1;
  c[4] = p2;
  c[5] = b5;
  c[6] = b6;
  return c;
}

// The buffer starts at the largest size any digest needs and is then cut to the length that was
// really written.
static Bytes Digest(const EVP_MD* md, const Bytes& b) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  EVP_Digest(b.data(), b.size(), out.data(), &n, md, nullptr);
  out.resize(n);
  return out;
}

Bytes Sm3(const Bytes& b) { return Digest(EVP_sm3(), b); }
Bytes Sha1(const Bytes& b) { return Digest(EVP_sha1(), b); }

// An empty IV selects ECB and any other selects CBC. Padding is turned off, so the input must be a
// multiple of 16 bytes and callers add their own 0x80 and zeros.
Bytes Sm4(const Bytes& key, const Bytes& in, bool encrypt, const Bytes& iv) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes out(in.size() + 16);
  int n = 0, f = 0;
  EVP_CipherInit_ex(ctx, iv.empty() ? EVP_sm4_ecb() : EVP_sm4_cbc(), nullptr, key.data(),
                    iv.empty() ? nullptr : iv.data(), encrypt);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
  EVP_CipherFinal_ex(ctx, out.data() + n, &f);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n + f));
  return out;
}

Bytes Str(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes Derive(const std::string& serial, const korvex::config::Settings& s) {
  uint8_t sub[256], chain[32];
  // The substitution table combines table A read forwards with table B read backwards: entry 0 is
  // A[0] xor B[255], entry 255 is A[255] xor B[0].
  for (int i = 0; i < 256; ++i) sub[i] = s.derivationTableA[i] ^ s.derivationTableB[255 - i];
  // The chain walks through table A, each byte being the index of the next, from a start position
  // given in the settings.
  chain[0] = s.derivationTableA[s.derivationChainStart];
  for (int k = 1; k < 32; ++k) chain[k] = s.derivationTableA[chain[k - 1]];
  Bytes m;
  // The serial is read as unsigned char, since a negative value would index before the table. The
  // hashed message is the substituted serial followed by the 32 substituted chain bytes, so a
  // 14-character serial gives 46 bytes, and MD5 turns them into the 16-byte key.
  for (unsigned char c : serial) m.push_back(sub[c]);
  for (uint8_t c : chain) m.push_back(sub[c]);
  return Digest(EVP_md5(), m);
}

const korvex::config::Settings& TestSettings() { return korvex::config::BuiltinSettings(); }

RawClient::RawClient(uint8_t family, const std::string& serial, bool provisioned)
    : family_(family),
      serial_(serial),
      key_(korvex::vkey::FactoryState(family, serial, family == 1 ? "VELDRANA" : "TALOM",
                                      family == 1 ? "KORVEX" : "RMX-01", TestSettings()),
           TestSettings()) {
  // Without this step the key keeps its factory internal key, and InternalAuth with the derived
  // key is not expected to pass. The state is copied, changed and put back as a whole.
  if (provisioned) {
    korvex::vkey::KeyState st = key_.State();
    Bytes k = Derive(serial, TestSettings());
    memcpy(st.internalAuthKey.data(), k.data(), 16);
    key_.ReplaceState(std::move(st));
  }
}

Result RawClient::Read(const Bytes& cdb) {
  Result r;
  r.sw = key_.Execute(cdb.data(), true, nullptr, 0, r.data);
  return r;
}

Result RawClient::Write(const Bytes& cdb, const Bytes& data) {
  Result r;
  r.sw = key_.Execute(cdb.data(), false, data.data(), data.size(), r.data);
  return r;
}

Result RawClient::GetResponse() { return Read(Cdb(0x03)); }

Result RawClient::WriteFetch(const Bytes& cdb, const Bytes& data) {
  Result r = Write(cdb, data);
  if (r.sw != 0x9000) return r;
  return GetResponse();
}

// The count travels in the single byte p1, so n must not exceed 255. A short answer throws, so
// later code can rely on the size.
Bytes RawClient::Random(size_t n) {
  Result r = Read(Cdb(0x04, static_cast<uint8_t>(n)));
  if (r.sw != 0x9000 || r.data.size() != n) throw std::runtime_error("GenRandom failed");
  return r.data;
}

// Hashes the first 16 bytes of the PIN's hash, the serial and the challenge, and keeps 16 bytes of
// the result. Family 1 uses SM3 and the whole challenge; other families use SHA-1 and its first 8
// bytes for commands, but SM3 and all 16 for replies. chal16 must hold 16 bytes in either case.
Bytes RawClient::MessageKey(const std::string& pin, const Bytes& chal16, bool reply) const {
  bool sm3 = reply || family_ == 1;
  Bytes h1 = sm3 ? Sm3(Str(pin)) : Sha1(Str(pin));
  Bytes m(h1.begin(), h1.begin() + 16);
  m.insert(m.end(), serial_.begin(), serial_.end());
  size_t n = reply || family_ == 1 ? 16 : 8;
  m.insert(m.end(), chal16.begin(), chal16.begin() + static_cast<long>(n));
  Bytes k = sm3 ? Sm3(m) : Sha1(m);
  k.resize(16);
  return k;
}

// Encrypts data in place and writes the MAC into cdb; the challenge is an input that must already
// have been fetched from the key. A challenge of 8 bytes is filled with zeros to 16, because it is
// also the CBC IV of the MAC.
void RawClient::Wrap(Bytes& cdb, Bytes& data, const std::string& pin, const Bytes& challenge) {
  Bytes chal16 = challenge;
  chal16.resize(16, 0);
  Bytes k = MessageKey(pin, chal16, false);
  size_t n = data.size();
  // The length goes in front, high byte first, so the receiver can drop the padding. For 265 data
  // bytes it is 01 09, and 2 + 265 + 1 = 268 bytes are padded to 272. Empty data still gives one
  // block.
  Bytes p = {static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  p.insert(p.end(), data.begin(), data.end());
  p.push_back(0x80);
  while (p.size() % 16) p.push_back(0);
  Bytes c = Sm4(k, p, true);
  Bytes macIn = cdb;
  // The MAC covers the command block too, so its own four bytes must count as zero while it is
  // computed.
  memset(macIn.data() + 11, 0, 4);
  macIn.insert(macIn.end(), c.begin(), c.end());
  macIn.push_back(0x80);
  // Header and ciphertext are both whole blocks, so the marker plus 15 zeros adds exactly one
  // more.
  macIn.resize(macIn.size() + 15, 0);
  Bytes chain = Sm4(k, macIn, true, chal16);
  memcpy(cdb.data() + 11, chain.data() + chain.size() - 16, 4);
  data = c;
}

Result RawClient::Protected(Bytes cdb, const Bytes& data, const std::string& pin, bool fetch) {
  Bytes chal = Random(family_ == 1 ? 16 : 8);
  Bytes d = data;
  Wrap(cdb, d, pin, chal);
  return fetch ? WriteFetch(cdb, d) : Write(cdb, d);
}

Result RawClient::ProtectedReply(const Bytes& cdb, const Bytes& data, const std::string& pin) {
  // The challenge must be drawn before the command, because the key protects its reply with it.
  Bytes chal = Random(family_ == 1 ? 16 : 8);
  Result r = WriteFetch(cdb, data);
  if (r.sw != 0x9000) return r;
  // The smallest valid reply is one cipher block plus the four MAC bytes, 20 in all.
  if (r.data.size() < 20 || (r.data.size() - 4) % 16 != 0) throw std::runtime_error("bad reply");
  chal.resize(16, 0);
  Bytes k = MessageKey(pin, chal, true);
  Bytes c(r.data.begin(), r.data.end() - 4);
  Bytes macIn = c;
  macIn.push_back(0x80);
  macIn.resize(macIn.size() + 15, 0);
  Bytes chain = Sm4(k, macIn, true, chal);
  // The MAC is compared before anything is decrypted, so a wrong PIN or altered reply ends here
  // and not as a strange length below.
  if (memcmp(chain.data() + chain.size() - 16, r.data.data() + c.size(), 4) != 0)
    throw std::runtime_error("reply MAC mismatch");
  Bytes p = Sm4(k, c, false);
  size_t n = static_cast<size_t>(p[0] << 8 | p[1]);
  if (n + 2 > p.size()) throw std::runtime_error("reply length");
  r.data.assign(p.begin() + 2, p.begin() + 2 + static_cast<long>(n));
  return r;
}

uint16_t RawClient::Select(uint8_t index) { return Read(Cdb(0x01, index)).sw; }

uint16_t RawClient::InternalAuth(const Bytes& key16) {
  Bytes chal = Random(16);
  return Write(Cdb(0x05), Sm4(key16, chal, true)).sw;
}

// newKey must be 16 bytes, since the length prefix is fixed at 0x0010. The result is 32 bytes of
// ciphertext and a 4-byte MAC, chained from the challenge.
static Bytes KeyBlock(const Bytes& key, const Bytes& newKey, const Bytes& chal) {
  Bytes b = {0x00, 0x10};
  b.insert(b.end(), newKey.begin(), newKey.end());
  b.push_back(0x80);
  b.resize(32, 0);
  Bytes c = Sm4(key, b, true);
  Bytes macIn = c;
  macIn.push_back(0x80);
  macIn.resize(48, 0);
  Bytes chain = Sm4(key, macIn, true, chal);
  c.insert(c.end(), chain.end() - 16, chain.end() - 12);
  return c;
}

uint16_t RawClient::Reprovision(const Bytes& provisioningKey, const Bytes& newKey) {
  Bytes chal = Random(16);
  return Write(Cdb(0x06), KeyBlock(provisioningKey, newKey, chal)).sw;
}

uint16_t RawClient::DevAuth(const Bytes& key16) {
  Bytes chal = Random(16);
  return Write(Cdb(0x2C), Sm4(key16, chal, true)).sw;
}

// The PIN itself is not sent. The command carries no data, and its MAC, keyed from the PIN, is
// what shows that the caller knows it.
uint16_t RawClient::Verify(int kind, const std::string& pin) {
  return Protected(Cdb(0x07, static_cast<uint8_t>(kind)), {}, pin).sw;
}

void RawClient::ReadyApp(uint8_t index) {
  // The order matters and the || chain keeps it: each step runs only if the one before returned
  // 0x9000, and the first refusal throws.
  if (Select(index) != 0x9000 || InternalAuth(Derive(serial_, TestSettings())) != 0x9000 ||
      DevAuth(Str(TestSettings().defaultDevAuthKey)) != 0x9000 ||
      Write(Cdb(0x2E, index), {15, 6, 0, 0, 0, 0x10}).sw != 0x9000 || Verify(1, userPin()) != 0x9000)
    throw std::runtime_error("application set-up failed");
}

void RawClient::CreateContainer(uint8_t index, const std::string& name) {
  if (Read(Cdb(0x0D, index)).sw != 0x9000) throw std::runtime_error("select container");
  // The name fills the start of the record and must not be longer than 64 bytes, or it would run
  // into the byte set at offset 64. The command's 0x01 0x09 is the record size, 265.
  Bytes rec(265, 0);
  memcpy(rec.data(), name.data(), name.size());
  rec[64] = 1;
  if (Protected(Cdb(0x10, 0, 0, 0x01, 0x09), rec, userPin()).sw != 0x9000) throw std::runtime_error("write container");
}

}  // namespace vkeytest
