// Random sequences of block cipher and MAC calls on one session key, on the key (over a stub
// command set with a toy block cipher) or on the host: no call may write past the output
// length it was given, read past its input or leave the object in a state that crashes a
// later call.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "device/kx_dev.h"
#include "objects/application.h"
#include "objects/container.h"
#include "objects/session_key.h"
#include "objects/mac.h"
#include "objects/token_link.h"

namespace korvex {
namespace {

// Stands in for the key: the cipher calls go to Run, and a command that comes down to SendSCSI
// fails instead of reaching a device.
class ToyDev : public CKXDev {
 public:
  ToyDev() : CKXDev(config::CurrentSettings()) {}
  uint32_t SendSCSI(const uint8_t*, const uint32_t*, const uint32_t*, uint8_t*, uint32_t*) override {
    return kHostIoFailed;
  }
  uint32_t SelectAndAuthenticate(uint16_t index, char*, size_t) override {
    selectedApp_ = index;
    return 0;
  }
  uint32_t EncryptData(uint8_t mode, const uint8_t* data, uint32_t length, uint16_t, uint8_t* out,
                       uint32_t* outLen) override {
    return Run(true, mode, data, length, out, outLen);
  }
  uint32_t DecryptData(uint8_t mode, const uint8_t* data, uint32_t length, uint16_t, uint8_t* out,
                       uint32_t* outLen) override {
    return Run(false, mode, data, length, out, outLen);
  }
  uint32_t DestroySessionKey(uint16_t) override { return 0; }
  // When not 0, each failEvery-th cipher call returns an error, so failures also strike in the
  // middle of a multi-part operation.
  uint8_t failEvery = 0;

 private:
  // Mode 1 chains and expects the 16-byte IV in front of the data; other modes handle each block
  // alone. With mode 1, 48 bytes in give 32 bytes out.
  uint32_t Run(bool encrypt, uint8_t mode, const uint8_t* data, uint32_t length, uint8_t* out, uint32_t* outLen) {
    if (failEvery != 0 && ++count_ % failEvery == 0) return 0x80106A80;
    const uint32_t lead = mode == 1 ? 16 : 0;
    // The test against lead comes first so that length - lead cannot wrap. The capacity is checked
    // before anything is written, and a refusal leaves *outLen as it was.
    if (length < lead || (length - lead) % 16 != 0 || length - lead > *outLen) return kHostBadArgument;
    uint8_t chain[16] = {};
    if (lead != 0) std::memcpy(chain, data, 16);
    for (uint32_t at = lead; at < length; at += 16) {
      for (int i = 0; i < 16; ++i) {
        // Taken before the write below, so that out and data may overlap, and kept because
        // decryption chains on it.
        const uint8_t in = data[at + i];
        // Decryption undoes the steps in reverse. With chain byte 0x01, 0x10 becomes 0x11 + 0x5B =
        // 0x6C; back, 0x6C - 0x5B = 0x11, and 0x11 ^ 0x01 = 0x10.
        const uint8_t o =
            encrypt ? static_cast<uint8_t>((in ^ chain[i]) + 0x5B) : static_cast<uint8_t>((in - 0x5B) ^ chain[i]);
        out[at - lead + i] = o;
        // The next block chains on the ciphertext, which is the output when encrypting and the
        // input when decrypting.
        if (lead != 0) chain[i] = encrypt ? o : in;
      }
    }
    *outLen = length - lead;
    return 0;
  }
  unsigned count_ = 0;
};

// Gives the objects their device and accepts closes without doing anything; it does not own the
// device.
class NoToken : public ITokenLink {
 public:
  explicit NoToken(CKXDev* dev) : dev_(dev) {}
  CKXDev* Device() override { return dev_; }
  uint32_t CloseApplication(HandleRecord*) override { return 0; }
  uint32_t CloseDigest(HandleRecord*) override { return 0; }

 private:
  CKXDev* dev_;
};

}  // namespace
}  // namespace korvex

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvex;
  if (size < 2) return 0;
  ToyDev dev;
  // One value in eight of the first byte turns failures on, with a period of 2 to 8: 24 gives 24 /
  // 8 % 7 + 2 = 5, so every fifth cipher call fails.
  dev.failEvery = data[0] % 8 == 0 ? data[0] / 8 % 7 + 2 : 0;
  NoToken token(&dev);
  // The pool, application and container come before the keys that refer to them, so they are
  // destroyed after the keys.
  CHandlePool pool(0);
  CApplication app(&token, 1, pool);
  CContainer container(&app, "C", 1, pool);
  static const uint32_t kAlgs[] = {SGD_SM4_ECB, SGD_SM4_CBC, SGD_SM4_MAC};
  // Every other input runs on a host key: the same host-side state, enciphered in the library.
  static const uint8_t kHostKey[16] = {0x5B};
  CKey deviceKey(&container, 1, kAlgs[data[1] % 3]);
  CKey hostKey(&token, pool, kHostKey, kAlgs[data[1] % 3]);
  // Both keys are built, but one is driven. The second byte picks algorithm and place: 4 gives
  // index 1, SGD_SM4_CBC, and 4 / 3 % 2 = 1, the host key.
  CKey& key = (data[1] / 3) % 2 != 0 ? hostKey : deviceKey;
  CMac* mac = nullptr;
  HANDLE macHandle = nullptr;
  size_t at = 2;
  // Each step is three bytes, op, a and b, followed by up to a * 5 bytes of data, cut to what is
  // left. With a = 4 that is 20 bytes, which leaves a partial block.
  while (at + 3 <= size) {
    const uint8_t op = data[at], a = data[at + 1], b = data[at + 2];
    at += 3;
    const size_t inLen = std::min<size_t>(a * 5u, size - at);
    std::vector<uint8_t> in(data + at, data + at + inLen);
    at += inLen;
    // Exactly the capacity given: any write past it is a heap overflow.
    const ULONG capacity = b * 6u;
    // At least one byte, so that data() is not null and a capacity of 0 stays distinct from the
    // null output tried below.
    std::vector<uint8_t> out(capacity == 0 ? 1 : capacity);
    BYTE* outPtr = (op & 0x80) ? nullptr : out.data();
    ULONG len = capacity;
    BLOCKCIPHERPARAM param{};
    std::memset(param.IV, a, sizeof param.IV);
    // The flag bits overlap the choice of call, which uses the whole byte: 0x90 is 144, 144 % 14 =
    // 4, so DecryptInit runs with padding type 1 and an IV length of 16.
    param.IVLen = (op & 0x40) ? b % 40 : 16;
    param.PaddingType = (op >> 4) & 3;
    const BYTE* inPtr = in.empty() ? nullptr : in.data();
    const ULONG n = static_cast<ULONG>(in.size());
    // Calls come in any order, with or without their init, and their results are ignored: an error
    // is a fine answer, a crash is not.
    switch (op % 14) {
      case 0:
        key.EncryptInit(param);
        break;
      case 1:
        key.Encrypt(inPtr, n, outPtr, &len);
        break;
      case 2:
        key.EncryptUpdate(inPtr, n, outPtr, &len);
        break;
      case 3:
        key.EncryptFinal(outPtr, &len);
        break;
      case 4:
        key.DecryptInit(param);
        break;
      case 5:
        key.Decrypt(inPtr, n, outPtr, &len);
        break;
      case 6:
        key.DecryptUpdate(inPtr, n, outPtr, &len);
        break;
      case 7:
        key.DecryptFinal(outPtr, &len);
        break;
      case 8:
        // One MAC is open at a time; a further init is skipped so that the handle of the open one
        // is not overwritten.
        if (mac == nullptr && key.MacInit(&param, &macHandle) == SAR_OK)
          mac = static_cast<CMac*>(static_cast<HandleRecord*>(macHandle)->object);
        break;
      case 9:
        if (mac != nullptr) mac->Mac(inPtr, n, outPtr, &len);
        break;
      case 10:
        if (mac != nullptr) mac->MacUpdate(inPtr, n);
        break;
      case 11:
        if (mac != nullptr) mac->MacFinal(outPtr, &len);
        break;
      case 12:
        if (mac != nullptr) {
          key.CloseMac(static_cast<HandleRecord*>(macHandle));
          // Cleared so that later steps neither use the closed MAC nor close it twice, and a new
          // one can be opened.
          mac = nullptr;
        }
        break;
      default:
        // The remaining value, 13, passes no length pointer at all.
        key.Encrypt(inPtr, n, outPtr, nullptr);
        break;
    }
  }
  return 0;
}
