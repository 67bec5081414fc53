// The hostile key in checking mode: scripts drawn from a fixed seed, each played through the
// realistic sequence with every SAR_OK output checked (signatures by OpenSSL, session keys
// unwrapped by OpenSSL and compared under SM4, digests against OpenSSL's SM3, blobs and lists
// fully written and within their buffers). Some scripts have another program use the key
// between calls. Fails on any fault and prints each with the script that found it, as hex that
// is also a fuzz input; the same seed plays the same scripts on the same exchanges however many
// copies run at once (the key's random numbers still differ from run to run).
//
//   hostile_seeded [--seed N] [--runs N] [--replay HEX]
//   KORVEX_HOSTILE_VERBOSE=1: every exchange and where each call begins, on standard error
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <iterator>
#include <random>
#include <string>

#include "tests/hostile/hostile_lab.h"

namespace {

using korvex::hostile::Checker;
using korvex::hostile::Finding;
using korvex::hostile::Lab;
using korvex::hostile::Script;

// Scripts that once found a fault, played before the drawn ones.
const char* const kRegressions[] = {
    // The SM2 pre-hash value Z answered with 54 bytes instead of 32 was fed to the digest whole.
    "011b0400bbbaf54100a9ab4ecd4c037af795ec",
    // After another program's turn: the protected write of the key set claimed 750560 bytes taken.
    "03002000000000000029002705ad372504b73ea4a8180008ad42cb",
    // After another program's turn: the encryption's write claimed 179 bytes taken of 48.
    "0200200000000000002e0400b3f5f92f00f2326d4235006b12229a",
    // After another program's turn: the protected write of the key set claimed 1280 bytes taken.
    "030020000000000000140397024a472c01bb91f87728040050c014",
    // After another program's turn: the session key's export claimed 23 bytes taken of 68.
    "02000000010000000032014ec89f600704bdf1a6982b04001785e4",
    // After another program's turn, a selection answered with another reply (16 bytes, not the
    // key's serial number) made that the serial, and the key was re-provisioned from it.
    "03000002000000000031006de4f53226053e6ff29727067c325704",
    // The encryption's write claimed 2880 bytes taken of 48.
    "01230400b4448724019b36739a2b00a28d71f5",
    // The second encryption's write claimed 20 bytes taken of 48.
    "012a008f5ebee7290400144e27",
    // No fault: a selection's reply, the serial number, made 592 and 320 bytes long by zeros is
    // the same number; the ciphertext changed after it is the key's word.
    "0200000002000000002d0029568a3c0207ef07f05a28040025f011",
    "030000200000000000100400cde6672701428fbd5322040014acca",
    // No fault: the reply of a container's selection, which is dropped, played back as 304 bytes;
    // the wrapped key changed after it is the key's word.
    "0200001001000000003200e09e55a92f06754e8a76",
};

std::string Hex(const std::vector<uint8_t>& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t v : b) {
    s.push_back(d[v >> 4]);
    s.push_back(d[v & 15]);
  }
  return s;
}

std::vector<uint8_t> FromHex(const std::string& s) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < s.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return out;
}

// One to three changes at exchanges the unchanged sequence really makes; in one script of
// eight, another program uses the key before one or two of the calls.
Script Draw(std::mt19937& rng, const Lab& lab) {
  Script s;
  s.family = rng() % 2 ? 2 : 1;
  if (rng() % 8 == 0)
    for (uint32_t i = 0, n = 1 + rng() % 2; i < n; ++i) s.handOvers |= uint64_t{1} << (rng() % Lab::kHandOverPoints);
  const uint32_t exchanges = lab.ExchangesOf(s.family, s.handOvers);
  const int count = 1 + static_cast<int>(rng() % 3);
  for (int i = 0; i < count; ++i) {
    KorvexHostileMutation m{};
    m.exchange = rng() % (exchanges < 256 ? exchanges : 256);
    m.kind = static_cast<uint8_t>(rng() % KORVEX_HOSTILE_KINDS);
    m.a = static_cast<uint8_t>(rng());
    m.b = static_cast<uint8_t>(rng());
    m.c = static_cast<uint8_t>(rng());
    m.d = static_cast<uint8_t>(rng());
    // Lengths near the real ones find more than lengths anywhere in 64 KiB.
    if (m.kind == KORVEX_HOSTILE_TRUNCATE || m.kind == KORVEX_HOSTILE_LIE) m.a = rng() % 4 ? 0 : m.a;
    s.mutations.push_back(m);
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  korvex::hostile::RelaunchInLab(argv);
  unsigned seed = 20240611;
  long runs = 3000;
  std::string replay;
  for (int i = 1; i < argc; ++i) {
    const bool more = i + 1 < argc;
    if (more && std::strcmp(argv[i], "--seed") == 0)
      seed = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
    else if (more && std::strcmp(argv[i], "--runs") == 0)
      runs = std::strtol(argv[++i], nullptr, 10);
    else if (more && std::strcmp(argv[i], "--replay") == 0)
      replay = argv[++i];
    else {
      std::fprintf(stderr, "usage: %s [--seed N] [--runs N] [--replay HEX]\n", argv[0]);
      return 2;
    }
  }
  Lab& lab = Lab::Get();
  std::printf("hostile seeded: the unchanged sequence takes %u exchanges on family 1, %u on family 2\n",
              lab.ExchangesOf(1), lab.ExchangesOf(2));
  long faults = 0;
  std::map<std::string, long> tolerated;
  auto judge = [&](const Finding& f, const Script* script) {
    const std::string where = script != nullptr ? " (script " + Hex(script->Bytes()) + ")" : "";
    if (!f.fault) {
      ++tolerated[f.call + ": " + f.what];
    } else {
      ++faults;
      std::printf("FAULT %s: %s%s\n", f.call.c_str(), f.what.c_str(), where.c_str());
    }
  };
  for (const Finding& f : lab.BaselineFindings()) judge(f, nullptr);

  std::vector<std::string> fixed;
  if (!replay.empty())
    fixed.push_back(replay);
  else
    fixed.assign(std::begin(kRegressions), std::end(kRegressions));
  std::mt19937 rng(seed);
  const long total = static_cast<long>(fixed.size()) + (replay.empty() ? runs : 0);
  long changed = 0;
  for (long run = 0; run < total; ++run) {
    Script script;
    if (run < static_cast<long>(fixed.size())) {
      const std::vector<uint8_t> bytes = FromHex(fixed[static_cast<size_t>(run)]);
      script = Script::Parse(bytes.data(), bytes.size());
    } else {
      script = Draw(rng, lab);
    }
    Checker checker;
    changed += lab.Run(script, &checker) ? 1 : 0;
    for (const Finding& f : checker.Findings()) judge(f, &script);
  }
  for (const auto& [what, n] : tolerated) std::printf("value the key chose, accepted %ld times: %s\n", n, what.c_str());
  std::printf("hostile seeded: %ld runs (%ld with a reply changed), seed %u, %ld faults\n", total, changed, seed,
              faults);
  return faults == 0 ? 0 : 1;
}
