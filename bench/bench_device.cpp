// The command layer's cost: exchanges per operation (counted on a key that accepts every
// command, also once the connection knows the key's state) and the host time of protecting a command and opening a
// protected reply.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "crypto/protect.h"
#include "crypto/sm3.h"
#include "device/kx_dev_udk.h"
#include "trace/trace_log.h"

namespace {

// A key that answers every command with success and data of the length asked for.
struct CountingDevice final : korvex::platform::IDevice {
  // Points into the backend that opened the device, so the backend must outlive it. The benchmarks
  // declare the backend before the CKXDevUdk, which is therefore destroyed first.
  size_t* count;
  explicit CountingDevice(size_t* c) : count(c) {}
  bool Exchange(korvex::platform::PassThroughRequest& r) override {
    ++*count;
    if (r.dataIn) {
      // The third command byte selects the reply. Only its length and the few bytes set below are
      // supplied; the rest of the buffer stays as the caller left it.
      const uint8_t ins = r.cdb[2];
      uint32_t n = 16;
      if (ins == 0x04) n = r.cdb[3];  // random bytes
      if (ins == 0x0B) n = r.cdb[6];  // records
      // The comma operators put all three assignments under the one condition.
      if (ins == 0x09) n = 2, r.dataBuffer[0] = 6, r.dataBuffer[1] = 15;
      if (ins == 0x0F) n = korvex::kContainerRecordSize;  // container record
      if (ins == 0x03) n = 64;                            // a signature, a file's bytes
      if (ins == 0x1D) {                                  // an SM2 public key
        n = korvex::kTaggedEccKeySize;
        // Two fields, each a tag, the length 0x20 = 32 and that many value bytes, so the second
        // tag stands at 2 + 32 = 34.
        r.dataBuffer[0] = 0x58, r.dataBuffer[1] = 0x20, r.dataBuffer[34] = 0x59, r.dataBuffer[35] = 0x20;
      }
      if (ins == 0x01 || ins == 0x02) {  // serial number
        std::memcpy(r.dataBuffer, "KX000000000001", 14);
        n = 14;
      }
      r.dataTransferLength = n;
    }
    r.senseInfoLength = 0;
    return true;
  }
};

// One counter serves every device opened here. Enumeration succeeds without adding a path, and
// OpenDevice accepts any path.
struct CountingBackend final : korvex::platform::IDeviceBackend {
  size_t count = 0;
  bool EnumerateDiskInterfaces(std::vector<std::string>&) override { return true; }
  std::unique_ptr<korvex::platform::IDevice> OpenDevice(const std::string&) override {
    return std::make_unique<CountingDevice>(&count);
  }
};

// The static initializer runs once per process, so the trace is redirected on the first call and
// later calls cost only a check.
void QuietTrace() {
  static bool done = [] {
    korvex::CTraceLog::Options o;
    o.folder = "/nonexistent/korvex-bench/_Log";
    korvex::ProcessTraceLog().Reset(o);
    return true;
  }();
  (void)done;
}

// Counts the exchanges of the first run of op after Open, then times further runs on the same
// connection. The count can therefore differ from what a timed iteration needs, once the
// connection has learned something.
template <class Op>
void CountExchanges(benchmark::State& state, Op op) {
  QuietTrace();
  CountingBackend backend;
  korvex::CKXDevUdk dev(korvex::config::CurrentSettings(), &backend);
  const uint32_t slot = 1;
  dev.Open("1||bench", &slot);
  // Read after Open, so exchanges made while connecting are left out.
  size_t before = backend.count;
  op(dev);  // once to count
  state.counters["exchanges"] = static_cast<double>(backend.count - before);
  for (auto _ : state) op(dev);
}

void BM_Exchanges_VerifyPin(benchmark::State& s) {
  CountExchanges(s, [](korvex::CKXDev& d) { d.VerifyPIN("12345678", true); });
}
void BM_Exchanges_SelectAndAuthenticate(benchmark::State& s) {
  CountExchanges(s, [](korvex::CKXDev& d) { d.SelectAndAuthenticate(1); });
}
void BM_Exchanges_GetTokenInfo(benchmark::State& s) {
  CountExchanges(s, [](korvex::CKXDev& d) {
    korvex::TokenInfo info{};
    const uint32_t kind = 0;
    d.GetTokenInfo(info.bytes, &kind);
  });
}
void BM_Exchanges_CreateFile(benchmark::State& s) {
  CountExchanges(s, [](korvex::CKXDev& d) {
    // The reported count covers this PIN check as well as the file creation.
    d.VerifyPIN("12345678", true);
    d.CreateFile("file", 100, 0xFF, 0x10);
  });
}
// The operations behind the exports, as the objects run them on a connection that has used
// the key before (application 1 and its container selected); the first run learns the state.
template <class Op>
void CountKnownState(benchmark::State& state, Op op) {
  QuietTrace();
  CountingBackend backend;
  korvex::CKXDevUdk dev(korvex::config::CurrentSettings(), &backend);
  const uint32_t slot = 1;
  dev.Open("1||bench-known", &slot);
  dev.VerifyPIN("12345678", true);
  // This uncounted run lets the connection learn its state; the counter reports the second run,
  // and the timed loop repeats it.
  op(dev);
  const size_t before = backend.count;
  op(dev);
  state.counters["exchanges"] = static_cast<double>(backend.count - before);
  for (auto _ : state) op(dev);
}
// Selects application 1 before opening its container 1, and returns the first nonzero code. The
// record is discarded; callers only need the container to be open.
uint32_t PrepareContainer(korvex::CKXDev& d) {
  uint8_t record[korvex::kContainerRecordSize];
  const uint32_t rv = d.EnsureSelected(1);
  return rv != 0 ? rv : d.OpenContainerRecord(1, record);
}
void BM_Known_Sm2Sign(benchmark::State& s) {
  CountKnownState(s, [](korvex::CKXDev& d) {
    // The command is the byte 0x81 followed by 32 zero bytes. The 64-byte buffer matches the
    // signature length that CountingDevice reports.
    uint8_t cmd[33] = {0x81}, sig[64];
    uint32_t n = sizeof sig;
    if (PrepareContainer(d) == 0) d.Sign(0, 0, cmd, sizeof cmd, sig, &n);
  });
}
void BM_Known_VerifyPin(benchmark::State& s) {
  CountKnownState(s, [](korvex::CKXDev& d) {
    if (d.EnsureSelected(1) == 0) d.VerifyPIN("12345678", true);
  });
}
void BM_Known_ReadFile(benchmark::State& s) {
  CountKnownState(s, [](korvex::CKXDev& d) {
    uint8_t out[64];
    uint32_t n = sizeof out;
    if (d.EnsureSelected(1) == 0) d.ReadFile("file", 0, 64, out, &n);
  });
}
void BM_Known_WriteFile(benchmark::State& s) {
  CountKnownState(s, [](korvex::CKXDev& d) {
    const uint8_t data[64] = {};
    if (d.EnsureSelected(1) == 0) d.WriteFile("file", 0, data, sizeof data);
  });
}
void BM_Known_ExportPublicKey(benchmark::State& s) {
  CountKnownState(s, [](korvex::CKXDev& d) {
    uint8_t out[2048];
    uint32_t n = sizeof out;
    if (PrepareContainer(d) == 0) d.ExportPublicKey(0, out, &n);
  });
}
void BM_Known_DevInfo(benchmark::State& s) {
  CountKnownState(s, [](korvex::CKXDev& d) {
    korvex::TokenInfo info{};
    const uint32_t kind = 0;
    uint32_t space = 0;
    // Each step runs only if the one before returned 0, so a refusal would also lower the exchange
    // count.
    if (d.EnsureSelected(0) == 0 && d.GetTokenInfo(info.bytes, &kind) == 0) d.GetFreeSpace(&space);
  });
}
// Benchmarks run in the order of registration, so the known-state group comes first in the output.
BENCHMARK(BM_Known_Sm2Sign);
BENCHMARK(BM_Known_VerifyPin);
BENCHMARK(BM_Known_ReadFile);
BENCHMARK(BM_Known_WriteFile);
BENCHMARK(BM_Known_ExportPublicKey);
BENCHMARK(BM_Known_DevInfo);
BENCHMARK(BM_Exchanges_VerifyPin);
BENCHMARK(BM_Exchanges_SelectAndAuthenticate);
BENCHMARK(BM_Exchanges_GetTokenInfo);
BENCHMARK(BM_Exchanges_CreateFile);

// The host cost alone: protect a command of N bytes, and open a protected reply of N bytes.
struct Bare final : korvex::CKXDev {
  Bare() : CKXDev(korvex::config::CurrentSettings()) {}
  // Sends nothing and reports success, so the two benchmarks below need no backend and measure
  // host work only.
  uint32_t SendSCSI(const uint8_t*, const uint32_t*, const uint32_t*, uint8_t*, uint32_t*) override { return 0; }
};

void BM_WrapCommand(benchmark::State& state) {
  Bare dev;
  const uint32_t n = static_cast<uint32_t>(state.range(0));
  std::vector<uint8_t> data(n + 18);
  uint8_t cdb[16] = {0xFE, 0x6F, 0x26}, challenge[16] = {1, 2, 3};
  for (auto _ : state) {
    // WrapCommand gets the length by pointer, so it is set back to n for every command. A changed
    // value carried over would no longer fit the n + 18 bytes of data.
    uint32_t len = n;
    benchmark::DoNotOptimize(dev.WrapCommand("12345678", "KX000000000001", challenge, cdb, data.data(), &len));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n);
}
BENCHMARK(BM_WrapCommand)->Arg(0)->Arg(32)->Arg(256)->Arg(2048)->Arg(65533);

void BM_UnwrapResponse(benchmark::State& state) {
  Bare dev;
  const uint32_t n = static_cast<uint32_t>(state.range(0));
  const char* pin = "12345678";
  const char* serial = "KX000000000001";
  uint8_t challenge[16] = {1, 2, 3};
  // A reply as the key builds it: the record under the SM3 message key, then its MAC.
  uint8_t h[32], key[16];
  uint32_t hl = 32;
  korvex::crypto::CSM3 sm3;
  // The key is built in two steps: h = SM3(PIN), then SM3 over the first 16 bytes of h, the 14
  // serial characters and the 16 challenge bytes, 46 bytes in all. The first 16 bytes of that
  // result are the key.
  sm3.Update(reinterpret_cast<const uint8_t*>(pin), 8);
  sm3.Final(h, &hl);
  // Starts a new digest in the same object; hl is likewise set back to 32 before the second Final.
  sm3.Init();
  sm3.Update(h, 16);
  sm3.Update(reinterpret_cast<const uint8_t*>(serial), 14);
  sm3.Update(challenge, 16);
  hl = 32;
  sm3.Final(h, &hl);
  std::memcpy(key, h, 16);
  std::vector<uint8_t> data(n, 0x5A), good(n + 18 + 4);
  // In: the room for the record. Out: its real length, which places the 4 MAC bytes directly
  // behind it and sets the final size of good.
  uint32_t len = n + 18;
  korvex::crypto::Sm4WrapRecord(key, data.data(), n, good.data(), &len);
  korvex::crypto::Sm4Mac4(key, challenge, good.data(), len, good.data() + len);
  good.resize(len + 4);
  std::vector<uint8_t> work(good.size());
  for (auto _ : state) {
    // The reply is opened in the buffer itself, so each iteration needs a fresh copy. This copy is
    // part of the measured time.
    std::memcpy(work.data(), good.data(), good.size());
    uint32_t r = len + 4;
    if (dev.UnwrapResponse(pin, serial, challenge, work.data(), &r) != 0) state.SkipWithError("reply refused");
  }
  // Counts the n payload bytes, not the longer protected reply.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n);
}
BENCHMARK(BM_UnwrapResponse)->Arg(32)->Arg(256)->Arg(2048)->Arg(65533);

}  // namespace

BENCHMARK_MAIN();
