// Plays arbitrary key replies (status words, data, protected replies, lying lengths) into whole
// operations of the command layer. Nothing may crash, hang or touch memory outside its buffers.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "device/kx_dev_udk.h"
#include "trace/trace_log.h"

namespace {

// Each exchange takes from the input: a control byte (bit 0: the system refuses; bit 1: a
// status word follows; bit 2: the reported length is a separate 16-bit value), the status,
// a 16-bit reply length and the reply bytes.
class Replies {
 public:
  // The bytes stay owned by the caller and must outlive this object and the devices that draw on
  // it.
  Replies(const uint8_t* d, size_t n) : d_(d), n_(n) {}
  // Past the end this yields 0, so a spent input reads as control byte 0 and length 0: success
  // with no data. A run thus needs no special case for running dry.
  uint8_t Byte() { return pos_ < n_ ? d_[pos_++] : 0; }
  uint16_t Word() { return static_cast<uint16_t>(Byte() << 8 | Byte()); }
  bool Done() const { return pos_ >= n_; }
  // Cuts len to what is left and returns a pointer into the input itself. pos_ never passes n_, so
  // the subtraction cannot wrap.
  const uint8_t* Take(size_t& len) {
    if (len > n_ - pos_) len = n_ - pos_;
    const uint8_t* p = d_ + pos_;
    pos_ += len;
    return p;
  }

 private:
  const uint8_t* d_;
  size_t n_, pos_ = 0;
};

class Device final : public korvex::platform::IDevice {
 public:
  explicit Device(Replies* r) : r_(r) {}
  // Turns the next bytes of the input into one answer. Control bits 0 to 2 are as described above;
  // bit 3 lets a write's length be changed too, and bits 4 to 7 set the sense length.
  bool Exchange(korvex::platform::PassThroughRequest& req) override {
    const uint8_t ctl = r_->Byte();
    if (ctl & 1) return false;
    const uint16_t sw = (ctl & 2) ? r_->Word() : 0x9000;
    size_t len = r_->Word();
    const uint8_t* data = r_->Take(len);
    // Without bit 2 this is still the length before the cut to the request's buffer: a 100-byte
    // reply to a 64-byte read copies 64 bytes and reports 100.
    uint32_t reported = static_cast<uint32_t>(len);
    // The factor lifts the 16-bit value to as much as 262140, beyond what 16 bits can hold.
    if (ctl & 4) reported = r_->Word() * 4u;
    if (req.dataIn) {
      // The copy itself must respect the request's buffer, or the harness would cause the overflow
      // it looks for. Just the reported length may lie.
      const size_t n = len < req.dataTransferLength ? len : req.dataTransferLength;
      std::memcpy(req.dataBuffer, data, n);
      req.dataTransferLength = reported;
    } else if (ctl & 8) {
      req.dataTransferLength = reported;
    }
    std::memset(req.sense, 0, sizeof req.sense);
    // An error gets a sense length of 1 to 16. Control byte 0xD2 gives 14, which just covers the
    // status at offsets 12 and 13; 0x02 gives 1, so the status is written but lies outside the
    // stated length.
    req.senseInfoLength = sw == 0x9000 ? 0 : static_cast<uint8_t>(1 + (ctl >> 4));
    req.sense[12] = static_cast<uint8_t>(sw >> 8);
    req.sense[13] = static_cast<uint8_t>(sw);
    return true;
  }

 private:
  Replies* r_;
};

class Backend final : public korvex::platform::IDeviceBackend {
 public:
  explicit Backend(Replies* r) : r_(r) {}
  bool EnumerateDiskInterfaces(std::vector<std::string>& paths) override {
    paths.clear();
    return true;
  }
  std::unique_ptr<korvex::platform::IDevice> OpenDevice(const std::string&) override {
    // Each device opened shares the one reader, so opening again carries on in the input instead
    // of replaying it.
    return std::make_unique<Device>(r_);
  }

 private:
  Replies* r_;
};

}  // namespace

// Every exchange is traced; a folder that cannot exist keeps the fuzzer off the disk.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  korvex::CTraceLog::Options o;
  o.folder = "/nonexistent/korvex-fuzz/_Log";
  korvex::ProcessTraceLog().Reset(o);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Replies, backend and dev are declared in order of dependence: each holds a pointer to the one
  // before and is destroyed first.
  Replies replies(data, size);
  Backend backend(&replies);
  korvex::CKXDevUdk dev(korvex::config::CurrentSettings(), &backend);
  const uint32_t slot = 1;
  // The first byte is looked at but not consumed. It is also the control byte of the first
  // exchange, so an error answered there under the "2||" id has a sense length of at least 9.
  const char* id = (size > 0 && (data[0] & 0x80)) ? "2||fuzz" : "1||fuzz";
  if (dev.Open(id, &slot) != 0) return 0;
  uint8_t buf[4096];
  uint32_t len = 0;
  korvex::TokenInfo info{};
  const uint32_t kind0 = 0, kind2 = 2;
  uint16_t keyId = 0;
  uint8_t temp[korvex::kTaggedEccKeySize];
  const uint8_t key68[korvex::kTaggedEccKeySize] = {0x58, 0x20};
  const uint8_t blob132[132] = {};
  // The end of input is checked between rounds, so a round that runs dry finishes on the empty
  // successes of Byte(). Four rounds bound the time of a run. Results are dropped because refusals
  // are expected; the sanitizers and the time limit judge the run.
  for (int round = 0; round < 4 && !replies.Done(); ++round) {
    (void)dev.SelectAndAuthenticate(1);
    (void)dev.GetTokenInfo(info.bytes, &kind0);
    (void)dev.GetTokenInfo(buf, &kind2);
    (void)dev.VerifyPIN("12345678", true);
    (void)dev.ChangePIN("12345678", "87654321", true);
    (void)dev.UnblockPIN("11111111", "12345678");
    // The length is set afresh before each call that takes it, since an earlier call may have
    // changed it and it must state a capacity that fits buf.
    len = sizeof buf;
    (void)dev.EnumFiles(buf, &len);
    len = 100;
    (void)dev.ReadFile("file", 300, 50, buf, &len);
    (void)dev.WriteFile("file", 10, buf, 20);
    uint32_t a, b, c;
    (void)dev.GetFileInfo("file", &a, &b, &c);
    len = 64;
    (void)dev.ECCDecrypt(1, buf, 96, buf, &len);
    len = 300;
    (void)dev.DecryptData(1, buf, 32, 7, buf, &len);
    len = 200;
    (void)dev.ExportSessionKey(0x41, 1, key68, sizeof key68, buf, &len, &keyId);
    (void)dev.ImportSessionKey(1, round & 1, buf, 16, &keyId);
    (void)dev.GenAgreementDataAndKey(1, buf, 16, buf, 16, key68, key68, temp, &keyId);
    (void)dev.GenKeyWithAgreement(1, buf, 16, buf, 16, key68, key68, &keyId);
    len = sizeof buf;
    (void)dev.PrepareSm2Digest(blob132, buf, 16, buf, &len);
    (void)dev.ReadContainerTable(buf);
    (void)dev.SetLabel("label");
    uint32_t n = 300;
    (void)dev.GenRandomLong(buf, &n);
    (void)dev.GetFreeSpace(&a);
    (void)dev.FetchDevWords(&a, &b);
    const uint32_t k16 = 16;
    (void)dev.ChangeDevAuthKey(nullptr, &k16, buf, &k16);
  }
  return 0;
}
