// Session keys (CKey), on the device or on the host, and the block cipher calls on them.
#include "objects/session_key.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "crypto/secure.h"
#include "crypto/sm4.h"
#include "objects/application.h"
#include "objects/container.h"
#include "objects/mac.h"
#include "objects/out_buffer.h"

namespace korvex {

namespace {

// Runs block cipher and MAC work under one session key, held either on the device by number or in
// host memory. An Init call stores the parameters and the direction; then a one-shot call, or
// updates and a final call, go through Run to Cipher, which uses RunPieces for a device key and
// the SM4 routines for a host key. param_.IV doubles as the CBC chaining value, and pending_
// carries held-back bytes between updates. Reset ends an operation, so the next one needs a new
// Init.
constexpr uint32_t kEcbPiece = 256;
constexpr uint32_t kCbcPiece = 240;
constexpr uint32_t kBlock = SymmAlg::kBlock;

// PKCS#7 padding with 16-byte blocks, read from the end of a deciphered block; the check
// takes the same time whatever the padding holds. A count of 0 removes nothing.
bool PaddingOk(const uint8_t block[16], uint32_t& count) {
  const uint8_t p = block[15];
  unsigned bad = p > 16 ? 1u : 0u;
  for (uint32_t i = 0; i < 16; ++i) {
    // True for the last p positions: p = 3 marks bytes 13 to 15, and p = 0 marks none.
    const unsigned inPad = (16 - i) <= p ? 1u : 0u;
    bad |= inPad & (block[i] != p ? 1u : 0u);
  }
  count = p;
  return bad == 0;
}

}  // namespace

uint8_t SymmAlg::ClassCode(uint32_t algId) {
  // The low byte is the mode, so 0x401 and 0x402 share the class 0x400.
  switch (algId & 0xFFFFFF00u) {
    case 0x100:
      return kSymSm1;
    case 0x200:
      return kSymSsf33;
    case 0x400:
      return kSymSm4;
    default:
      return 0;
  }
}

bool SymmAlg::Accepted(uint32_t algId, bool allowMac) {
  if (ClassCode(algId) == 0) return false;
  const uint32_t mode = algId & 0xFFu;
  return mode == kModeEcb || mode == kModeCbc || (allowMac && mode == kModeMac);
}

// Enciphers or deciphers on the device piece by piece. A null chain means ECB; otherwise chain is
// the CBC value, which is replaced after each piece so that the next piece or the next call
// continues from it.
uint32_t RunPieces(CKXDev* device, uint16_t keyNumber, bool encrypt, uint8_t* chain, const uint8_t* in, uint32_t length,
                   uint8_t* out) {
  if (device == nullptr || (length != 0 && (in == nullptr || out == nullptr))) return SAR_INVALIDPARAMERR;
  if (length % kBlock != 0) return SAR_INDATALENERR;
  const bool cbc = chain != nullptr;
  // A CBC piece is sent behind its 16-byte chaining value, so 240 bytes of data make the same
  // 256-byte message as a full ECB piece.
  const uint32_t step = cbc ? kCbcPiece : kEcbPiece;
  uint8_t piece[kBlock + kEcbPiece];
  uint8_t reply[kEcbPiece];
  uint32_t rv = 0;
  for (uint32_t at = 0; at < length; at += step) {
    const uint32_t n = std::min(step, length - at);
    const uint32_t lead = cbc ? kBlock : 0;
    if (cbc) std::memcpy(piece, chain, kBlock);
    // The input is copied before `out` is written, so both may be the same buffer.
    std::memcpy(piece + lead, in + at, n);
    uint32_t got = sizeof reply;
    const uint8_t chaining = cbc ? kChainCbc : kChainEcb;
    rv = encrypt ? device->EncryptData(chaining, piece, lead + n, keyNumber, reply, &got)
                 : device->DecryptData(chaining, piece, lead + n, keyNumber, reply, &got);
    if (rv == 0 && got != n) rv = SAR_FAIL;  // every piece comes back at its own length
    // Pieces already finished stay in `out`, and a CBC chain has moved past them, so repeating the
    // whole call would need the old chaining value.
    if (rv != 0) break;
    // CBC continues from the last ciphertext block: the end of the reply when enciphering, the end
    // of the piece sent when deciphering.
    if (cbc) std::memcpy(chain, encrypt ? reply + n - kBlock : piece + lead + n - kBlock, kBlock);
    std::memcpy(out + at, reply, n);
  }
  crypto::SecureWipe(piece, sizeof piece);
  crypto::SecureWipe(reply, sizeof reply);
  return rv;
}

// ---- Life cycle ----

CKey::CKey(CContainer* container, uint16_t keyNumber, uint32_t algId)
    : container_(container),
      token_(nullptr),
      pool_(container->Pool()),
      device_(container->Device()),
      appIndex_(container->AppIndex()),
      containerIndex_(container->ContainerIndex()),
      keyNumber_(keyNumber),
      algId_(algId),
      mode_(algId & 0xFFu) {
  (void)appIndex_;
  (void)containerIndex_;
  Reset();
}

CKey::CKey(ITokenLink* token, CHandlePool& pool, const uint8_t key[kKeyLength], uint32_t algId)
    : container_(nullptr),
      token_(token),
      pool_(pool),
      device_(nullptr),
      appIndex_(0),
      containerIndex_(0),
      keyNumber_(0),
      algId_(algId),
      mode_(algId & 0xFFu) {
  std::memcpy(hostKey_, key, kKeyLength);
  Reset();
}

CKey::~CKey() {
  // The MACs go first because each keeps a pointer to this key, and the object is deleted before
  // Free clears it from the record.
  for (HandleRecord* r : macs_) {
    delete static_cast<CMac*>(r->object);
    pool_.Free(r);
  }
  macs_.clear();
  Reset();
  crypto::SecureWipe(hostKey_, sizeof hostKey_);
  if (device_ != nullptr) (void)device_->DestroySessionKey(keyNumber_);
}

void CKey::WipeHostKey() {
  crypto::SecureWipe(hostKey_, sizeof hostKey_);
  hostKeyWiped_ = true;
}

uint32_t CKey::CheckHostAlgorithm(uint32_t algId) {
  if (!SymmAlg::Accepted(algId, true)) return SAR_KEYINFOTYPEERR;
  // SM1 and SSF33 exist only inside devices; the host has SM4 alone.
  if (SymmAlg::ClassCode(algId) != SymmAlg::ClassCode(SGD_SM4_ECB)) return SAR_NOTSUPPORTYETERR;
  return SAR_OK;
}

// Takes over the device key behind keyNumber even on failure: it is destroyed either directly or
// by the destructor of the CKey, so the caller must not destroy it again.
uint32_t CKey::Create(CContainer* container, uint16_t keyNumber, uint32_t algId, HANDLE* out) {
  auto* key = new (std::nothrow) CKey(container, keyNumber, algId);
  if (key == nullptr) {
    (void)container->Device()->DestroySessionKey(keyNumber);
    return SAR_MEMORYERR;
  }
  HandleRecord* r = container->Pool().Create(kTagSessionKey, key, container->Record());
  if (r == nullptr) {
    delete key;
    return SAR_MEMORYERR;
  }
  key->SetRecord(r);
  const uint32_t rv = container->AddKey(r);
  if (rv != 0) {
    container->Pool().Free(r);
    delete key;
    return rv;
  }
  *out = r;
  return SAR_OK;
}

uint32_t CKey::Select() { return container_ != nullptr ? container_->Application()->Select() : SAR_OK; }

uint32_t CKey::Cipher(bool encrypt, uint8_t* chain, const uint8_t* in, uint32_t length, uint8_t* out) {
  if (!OnHost()) return RunPieces(device_, keyNumber_, encrypt, chain, in, length, out);
  if (hostKeyWiped_) return SAR_KEYNOTFOUNTERR;
  if (length != 0 && (in == nullptr || out == nullptr)) return SAR_INVALIDPARAMERR;
  if (length % kBlock != 0) return SAR_INDATALENERR;
  const uint32_t direction = encrypt ? 1u : 0u;
  const int ok = chain != nullptr ? crypto::Sm4CbcCrypt(&direction, hostKey_, in, &length, out, chain)
                                  : crypto::Sm4EcbCrypt(&direction, hostKey_, in, &length, out);
  return ok == 1 ? SAR_OK : SAR_FAIL;
}

void CKey::Reset() {
  encrypting_ = decrypting_ = streamed_ = false;
  pendingLen_ = 0;
  crypto::SecureWipe(pending_, sizeof pending_);
  crypto::SecureWipe(&param_, sizeof param_);
}

uint32_t CKey::Run(bool encrypt, const uint8_t* in, uint32_t length, uint8_t* out) {
  // Padded input shorter than a block has no whole part, so nothing is selected or sent for it.
  if (length == 0) return SAR_OK;
  const uint32_t rv = Select();
  if (rv != 0) return rv;
  // Passing param_.IV itself lets Cipher move it on, which joins successive runs into one CBC
  // message.
  return Cipher(encrypt, mode_ == SymmAlg::kModeCbc ? param_.IV : nullptr, in, length, out);
}

// ---- Encryption ----

uint32_t CKey::Init(const BLOCKCIPHERPARAM& param, bool encrypt) {
  if (param.PaddingType > 1) return SAR_INVALIDPARAMERR;
  if (mode_ == SymmAlg::kModeMac) return SAR_KEYINFOTYPEERR;
  // The IV field holds 32 bytes; CBC chains whole 16-byte blocks.
  if (param.IVLen > SymmAlg::kMaxIv) return SAR_INVALIDPARAMERR;
  if (mode_ == SymmAlg::kModeCbc && param.IVLen != kBlock) return SAR_INVALIDPARAMERR;
  // The checks come first, so a refused Init leaves an operation in progress as it was.
  Reset();
  param_ = param;  // FeedBitLen is kept with the rest for callers that fill it; no mode here uses it
  encrypting_ = encrypt;
  decrypting_ = !encrypt;
  return SAR_OK;
}

uint32_t CKey::EncryptInit(const BLOCKCIPHERPARAM& param) { return Init(param, true); }
uint32_t CKey::DecryptInit(const BLOCKCIPHERPARAM& param) { return Init(param, false); }

uint32_t CKey::Encrypt(const BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData, ULONG* pulEncryptedLen) {
  if (!encrypting_) return SAR_NOTINITIALIZEERR;
  // Deliberate: a one-shot call after the update calls is refused here only; decryption never had the test.
  if (streamed_) return SAR_NOTSUPPORTYETERR;
  if (pbData == nullptr || pulEncryptedLen == nullptr || ulDataLen == 0) {
    Reset();
    return SAR_INVALIDPARAMERR;
  }
  const uint32_t tail = ulDataLen % kBlock;
  if (!Padded() && tail != 0) {
    Reset();
    return SAR_INDATALENERR;
  }
  if (Padded() && ulDataLen > 0xFFFFFFFFu - kBlock) {  // the padded length would not fit 32 bits
    Reset();
    return SAR_INDATALENERR;
  }
  // Padding adds 1 to 16 bytes: 20 bytes need 32, and 32 bytes need 48.
  const uint32_t need = Padded() ? ulDataLen - tail + kBlock : ulDataLen;
  uint32_t rv = SAR_OK;
  if (!OutputRoom(pbEncryptedData, pulEncryptedLen, need, rv)) return rv;
  const uint32_t whole = ulDataLen - tail;
  rv = Run(true, pbData, whole, pbEncryptedData);
  if (rv == 0 && Padded()) {
    uint8_t last[kBlock];
    // 20 bytes leave a tail of 4 and p = 12; a tail of 0 gives a whole block of sixteens.
    const uint8_t p = static_cast<uint8_t>(kBlock - tail);
    if (tail != 0) std::memcpy(last, pbData + whole, tail);
    std::memset(last + tail, p, p);
    rv = Run(true, last, kBlock, pbEncryptedData + whole);
    crypto::SecureWipe(last, sizeof last);
  }
  if (rv == 0) *pulEncryptedLen = need;
  Reset();
  return rv;
}

// The common run of the update calls: the held-back bytes and the input joined, all but the
// last `hold` bytes enciphered into `out`, those kept back for the next call. A short output
// takes nothing in, so the same call can be made again with a larger buffer.
uint32_t CKey::Update(bool encrypt, const BYTE* input, ULONG inputLen, uint32_t hold, BYTE* out, ULONG* outLen) {
  // The sum fits 32 bits: both callers refuse inputs above 0xFFFFFFEF, and at most 16 bytes are
  // pending.
  const uint32_t total = pendingLen_ + inputLen;
  const uint32_t n = total - hold;
  uint32_t rv = SAR_OK;
  if (!OutputRoom(out, outLen, n, rv)) return rv;
  crypto::SecureBuffer<> joined;
  if (!joined.Allocate(total)) {
    Reset();
    return SAR_MEMORYERR;
  }
  std::memcpy(joined.data(), pending_, pendingLen_);
  std::memcpy(joined.data() + pendingLen_, input, inputLen);
  std::memcpy(pending_, joined.data() + n, hold);
  pendingLen_ = hold;
  rv = Run(encrypt, joined.data(), n, out);
  if (rv != 0) {
    Reset();
    return rv;
  }
  *outLen = n;
  return SAR_OK;
}

uint32_t CKey::EncryptUpdate(const BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData, ULONG* pulEncryptedLen) {
  if (!encrypting_) return SAR_NOTINITIALIZEERR;
  // Unlike Encrypt, an update has no length query: a null output is an error that ends the
  // operation.
  if (pbData == nullptr || pbEncryptedData == nullptr || pulEncryptedLen == nullptr || ulDataLen == 0) {
    Reset();
    return SAR_INVALIDPARAMERR;
  }
  if (ulDataLen > 0xFFFFFFFFu - kBlock) {
    Reset();
    return SAR_INDATALENERR;
  }
  // Set before the output is checked, so even an update refused for a short buffer rules out a
  // one-shot Encrypt.
  streamed_ = true;
  const uint32_t total = pendingLen_ + ulDataLen;
  // 5 pending bytes and 30 new ones make 35: 32 are enciphered and 3 held.
  const uint32_t hold = total % kBlock;
  return Update(true, pbData, ulDataLen, hold, pbEncryptedData, pulEncryptedLen);
}

uint32_t CKey::EncryptFinal(BYTE* pbEncryptedData, ULONG* pulEncryptedDataLen) {
  if (!encrypting_) return SAR_NOTINITIALIZEERR;
  if (pbEncryptedData == nullptr || pulEncryptedDataLen == nullptr) {
    Reset();
    return SAR_INVALIDPARAMERR;
  }
  if (!Padded()) {
    // Read before Reset clears the count; a leftover partial block is an error without padding,
    // and the length is then left alone.
    const bool left = pendingLen_ > 0;
    if (!left) *pulEncryptedDataLen = 0;
    Reset();
    return left ? SAR_INDATALENERR : SAR_OK;
  }
  uint32_t rv = SAR_OK;
  if (!OutputRoom(pbEncryptedData, pulEncryptedDataLen, kBlock, rv)) return rv;
  // Fewer than 16 bytes are pending here, so 3 pending give p = 13 and none gives a whole block of
  // padding.
  const uint8_t p = static_cast<uint8_t>(kBlock - pendingLen_ % kBlock);
  std::memset(pending_ + pendingLen_, p, p);
  rv = Run(true, pending_, kBlock, pbEncryptedData);
  if (rv == 0) *pulEncryptedDataLen = kBlock;
  Reset();
  return rv;
}

// ---- Decryption ----

uint32_t CKey::Decrypt(const BYTE* pbEncryptedData, ULONG ulEncryptedLen, BYTE* pbData, ULONG* pulDataLen) {
  if (!decrypting_) return SAR_NOTINITIALIZEERR;
  if (pbEncryptedData == nullptr || pulDataLen == nullptr) {
    Reset();
    return SAR_INVALIDPARAMERR;
  }
  if (ulEncryptedLen == 0 || ulEncryptedLen % kBlock != 0) {
    Reset();
    return SAR_INDATALENERR;
  }
  uint32_t rv = SAR_OK;
  // Room for the full ciphertext is asked for, since the padding is only known once everything is
  // deciphered into this buffer.
  if (!OutputRoom(pbData, pulDataLen, ulEncryptedLen, rv)) return rv;
  rv = Run(false, pbEncryptedData, ulEncryptedLen, pbData);
  if (rv != 0) {
    Reset();
    return rv;
  }
  uint32_t length = ulEncryptedLen;
  if (Padded()) {
    uint32_t p = 0;
    if (!PaddingOk(pbData + ulEncryptedLen - kBlock, p)) {
      // Nothing of a plaintext that fails its check stays behind in the caller's buffer.
      crypto::SecureWipe(pbData, ulEncryptedLen);
      Reset();
      return SAR_DECRYPTPADERR;
    }
    // 32 bytes ending in a padding of 12 leave 20; with p = 16 the whole last block goes.
    length -= p;
  }
  *pulDataLen = length;
  Reset();
  return SAR_OK;
}

uint32_t CKey::DecryptUpdate(const BYTE* pbEncryptedData, ULONG ulEncryptedLen, BYTE* pbData, ULONG* pulDataLen) {
  if (!decrypting_) return SAR_NOTINITIALIZEERR;
  if (pbEncryptedData == nullptr || pbData == nullptr || pulDataLen == nullptr || ulEncryptedLen == 0) {
    Reset();
    return SAR_INVALIDPARAMERR;
  }
  if (ulEncryptedLen > 0xFFFFFFFFu - kBlock) {
    Reset();
    return SAR_INDATALENERR;
  }
  const uint32_t total = pendingLen_ + ulEncryptedLen;
  // Without padding only the partial block is held. With padding, 32 bytes give 16 now and hold
  // 16, while 40 give 32 and hold 8.
  uint32_t hold = total % kBlock;
  // With padding the last whole block waits for the final call, which removes the padding.
  if (Padded() && hold == 0) hold = kBlock;
  return Update(false, pbEncryptedData, ulEncryptedLen, hold, pbData, pulDataLen);
}

uint32_t CKey::DecryptFinal(BYTE* pbDecryptedData, ULONG* pulDecryptedDataLen) {
  if (!decrypting_) return SAR_NOTINITIALIZEERR;
  if (pulDecryptedDataLen == nullptr) {
    Reset();
    return SAR_INVALIDPARAMERR;
  }
  if (!Padded()) {
    // A length query keeps the operation open and answers 0 even when bytes are pending.
    if (pbDecryptedData == nullptr) {
      *pulDecryptedDataLen = 0;
      return SAR_OK;
    }
    const bool left = pendingLen_ > 0;
    if (!left) *pulDecryptedDataLen = 0;
    Reset();
    return left ? SAR_INDATALENERR : SAR_OK;
  }
  uint32_t rv = SAR_OK;
  if (!OutputRoom(pbDecryptedData, pulDecryptedDataLen, kBlock, rv)) return rv;
  // Updates with padding keep back exactly one block when the ciphertext ended on a block
  // boundary; any other count, including none, means it did not or was empty.
  if (pendingLen_ != kBlock) {
    Reset();
    return SAR_INDATALENERR;
  }
  uint8_t block[kBlock];
  // Deciphered into a local block so that the caller's buffer stays untouched when the padding
  // check fails.
  rv = Run(false, pending_, kBlock, block);
  uint32_t p = 0;
  if (rv == 0 && !PaddingOk(block, p)) rv = SAR_DECRYPTPADERR;
  if (rv == 0) {
    std::memcpy(pbDecryptedData, block, kBlock - p);
    *pulDecryptedDataLen = kBlock - p;
  }
  crypto::SecureWipe(block, sizeof block);
  Reset();
  return rv;
}

// ---- MACs ----

uint32_t CKey::MacInit(const BLOCKCIPHERPARAM* pMacParam, HANDLE* phMac) {
  // The IV must be one whole block because the MAC uses it as its CBC chaining value.
  if (pMacParam == nullptr || phMac == nullptr || pMacParam->IVLen != kBlock) return SAR_INVALIDPARAMERR;
  if (mode_ != SymmAlg::kModeMac) return SAR_OBJERR;
  auto* mac = new (std::nothrow) CMac(this, *pMacParam);
  if (mac == nullptr) return SAR_MEMORYERR;
  // The MAC's record hangs below the key's, so ending the registrations of the key's tree covers
  // it too.
  HandleRecord* r = pool_.Create(kTagMac, mac, record_);
  if (r == nullptr) {
    delete mac;
    return SAR_MEMORYERR;
  }
  try {
    macs_.push_back(r);
  } catch (...) {
    pool_.Free(r);
    delete mac;
    return SAR_MEMORYERR;
  }
  *phMac = r;
  return SAR_OK;
}

uint32_t CKey::CloseMac(HandleRecord* record) {
  if (record == nullptr || record->tag != kTagMac) return SAR_INVALIDHANDLEERR;
  const auto it = std::find(macs_.begin(), macs_.end(), record);
  if (it == macs_.end()) return SAR_INVALIDHANDLEERR;
  // Removed from the list before deletion, or the destructor would delete it a second time.
  macs_.erase(it);
  delete static_cast<CMac*>(record->object);
  pool_.Free(record);
  return SAR_OK;
}

}  // namespace korvex
