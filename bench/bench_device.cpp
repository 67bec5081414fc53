// The command layer's cost: exchanges per operation (counted on a key that accepts every
// command) and the host time of protecting a command and opening a protected reply.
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
  size_t* count;
  explicit CountingDevice(size_t* c) : count(c) {}
  bool Exchange(korvex::platform::PassThroughRequest& r) override {
    ++*count;
    if (r.dataIn) {
      const uint8_t ins = r.cdb[2];
      uint32_t n = 16;
      if (ins == 0x04) n = r.cdb[3];          // random bytes
      if (ins == 0x0B) n = r.cdb[6];          // records
      if (ins == 0x09) n = 1, r.dataBuffer[0] = 8;
      if (ins == 0x01 || ins == 0x02) {       // serial number
        std::memcpy(r.dataBuffer, "KX000000000001", 14);
        n = 14;
      }
      r.dataTransferLength = n;
    }
    r.senseInfoLength = 0;
    return true;
  }
};

struct CountingBackend final : korvex::platform::IDeviceBackend {
  size_t count = 0;
  bool EnumerateDiskInterfaces(std::vector<std::string>&) override { return true; }
  std::unique_ptr<korvex::platform::IDevice> OpenDevice(const std::string&) override {
    return std::make_unique<CountingDevice>(&count);
  }
};

void QuietTrace() {
  static bool done = [] {
    korvex::CTraceLog::Options o;
    o.folder = "/nonexistent/korvex-bench/_Log";
    korvex::ProcessTraceLog().Reset(o);
    return true;
  }();
  (void)done;
}

template <class Op>
void CountExchanges(benchmark::State& state, Op op) {
  QuietTrace();
  CountingBackend backend;
  korvex::CKXDevUdk dev(&backend);
  const uint32_t slot = 1;
  dev.Open("1||bench", &slot);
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
    d.VerifyPIN("12345678", true);
    d.CreateFile("file", 100, 0xFF, 0x10);
  });
}
BENCHMARK(BM_Exchanges_VerifyPin);
BENCHMARK(BM_Exchanges_SelectAndAuthenticate);
BENCHMARK(BM_Exchanges_GetTokenInfo);
BENCHMARK(BM_Exchanges_CreateFile);

// The host cost alone: protect a command of N bytes, and open a protected reply of N bytes.
struct Bare final : korvex::CKXDev {
  uint32_t SendSCSI(const uint8_t*, const uint32_t*, const uint32_t*, uint8_t*, uint32_t*) override { return 0; }
};

void BM_WrapCommand(benchmark::State& state) {
  Bare dev;
  const uint32_t n = static_cast<uint32_t>(state.range(0));
  std::vector<uint8_t> data(n + 18);
  uint8_t cdb[16] = {0xFE, 0x6F, 0x26}, challenge[16] = {1, 2, 3};
  for (auto _ : state) {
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
  sm3.Update(reinterpret_cast<const uint8_t*>(pin), 8);
  sm3.Final(h, &hl);
  sm3.Init();
  sm3.Update(h, 16);
  sm3.Update(reinterpret_cast<const uint8_t*>(serial), 14);
  sm3.Update(challenge, 16);
  hl = 32;
  sm3.Final(h, &hl);
  std::memcpy(key, h, 16);
  std::vector<uint8_t> data(n, 0x5A), good(n + 18 + 4);
  uint32_t len = n + 18;
  korvex::crypto::Sm4WrapRecord(key, data.data(), n, good.data(), &len);
  korvex::crypto::Sm4Mac4(key, challenge, good.data(), len, good.data() + len);
  good.resize(len + 4);
  std::vector<uint8_t> work(good.size());
  for (auto _ : state) {
    std::memcpy(work.data(), good.data(), good.size());
    uint32_t r = len + 4;
    if (dev.UnwrapResponse(pin, serial, challenge, work.data(), &r) != 0) state.SkipWithError("reply refused");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n);
}
BENCHMARK(BM_UnwrapResponse)->Arg(32)->Arg(256)->Arg(2048)->Arg(65533);

}  // namespace

BENCHMARK_MAIN();
