// The hostile-key lab: a folder laid out with a copy of the library and the hostile plug-in in
// the real plug-in's place, fresh virtual keys of both families made ready once (application,
// PIN, file, container, SM2 key pair, certificate), and the realistic sequence of calls an
// application makes, played against a key whose replies a script changes. Optionally every call
// that answers SAR_OK is checked for output that is wrong or unfilled.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "korvex/skf.h"
#include "tests/hostile/hostile_vkey.h"

namespace korvex::hostile {

// The exports the sequence uses, resolved from the loaded library.
// clang-format off
#define KORVEX_HOSTILE_CALLS(X)                                                                          \
  X(EnumDev) X(ConnectDev) X(DisConnectDev) X(GetDevInfo) X(GenRandom) X(DevAuthEx) X(EnumApplication)   \
  X(CreateApplication) X(OpenApplication) X(CloseApplication) X(GetPINInfo) X(VerifyPIN) X(CreateFile)   \
  X(EnumFiles) X(GetFileInfo) X(ReadFile) X(WriteFile) X(CreateContainer) X(EnumContainer)               \
  X(OpenContainer) X(CloseContainer) X(GetContainerType) X(GenECCKeyPair) X(ExportPublicKey)             \
  X(ECCSignData) X(ECCVerify) X(ImportCertificate) X(ExportCertificate) X(DigestInit) X(Digest)          \
  X(SetSymmKey) X(EncryptInit) X(Encrypt) X(ECCExportSessionKey) X(CloseHandle)
// clang-format on

struct SkfApi {
#define KORVEX_HOSTILE_MEMBER(n) decltype(&::SKF_##n) n = nullptr;
  KORVEX_HOSTILE_CALLS(KORVEX_HOSTILE_MEMBER)
#undef KORVEX_HOSTILE_MEMBER
};

// One check that failed after a call answered SAR_OK.
struct Finding {
  std::string call, what;
  bool fault = false;  // false: a value the key chose, which the library cannot tell from a true one
};

// Collects findings. A structural fault (a length past the buffer, output left unwritten, a
// malformed list) is a fault whatever the key sent. A value that is wrong though well formed is
// a fault when no reply was changed, or one of its operation's replies was changed in length or
// status word; when they were changed only in their bytes the library had no way to know (those
// replies are not authenticated), and it is only counted.
class Checker {
 public:
  void Structural(const char* call, const std::string& what) { Add(call, what, true); }
  // `reshaped`: replies changed in shape during the operation; `mutated`: replies changed in
  // any way since the input began.
  void Value(const char* call, const std::string& what, uint32_t reshaped, uint32_t mutated) {
    if (mutated == 0)
      Add(call, what + " (no reply changed)", true);
    else if (reshaped != 0)
      Add(call, what + " (after a reply changed in length or status)", true);
    else
      Add(call, what, false);
  }
  // A value only the key can know: a fault only when no reply was changed.
  void KeyWord(const char* call, const std::string& what, uint32_t mutated) { Add(call, what, mutated == 0); }
  const std::vector<Finding>& Findings() const { return findings_; }
  void Clear() { findings_.clear(); }

 private:
  void Add(const char* call, const std::string& what, bool fault) { findings_.push_back({call, what, fault}); }
  std::vector<Finding> findings_;
};

// A fuzz input: byte 0 picks the key (bit 0: family 1 or 2); with its bit 1 set, the next eight
// bytes (little-endian) say before which calls of the sequence another program uses the key
// (bit i: before the i-th call that may talk to it), so that the library must select the
// application and container again. Then records of six bytes give one mutation each: exchange
// index, kind, a, b, c, d.
struct Script {
  int family = 1;
  uint64_t handOvers = 0;
  std::vector<KorvexHostileMutation> mutations;
  static Script Parse(const uint8_t* data, size_t size);
  std::vector<uint8_t> Bytes() const;
};

// Runs this program again from a fresh lab folder (a copy of it there), so that the library's
// trace, which goes beside the host program, stays out of the build and is removed with the lab.
// Returns when that is already so, or cannot be done (the trace then goes beside the program).
void RelaunchInLab(char** argv);

class Lab {
 public:
  // The process's lab, made on first use; aborts the process with a message when it cannot be
  // laid out (a test program, not the library). Without `trace` (decided by the first call), the
  // trace folder is blocked by a file, so each trace line costs one failed open and no writes.
  static Lab& Get(bool trace = true);
  ~Lab();
  Lab(const Lab&) = delete;
  Lab& operator=(const Lab&) = delete;

  // Plays the realistic sequence on the chosen key under the script, after putting the key
  // back as it was made ready. With a checker, checks every SAR_OK output. True when the
  // script changed at least one reply.
  bool Run(const Script& script, Checker* checker);
  // Calls of the sequence another program may use the key before (bits of Script::handOvers).
  static constexpr int kHandOverPoints = 33;
  // Exchanges the unchanged sequence takes on a key of `family`, when another program uses the
  // key before the calls `handOvers` names.
  uint32_t ExchangesOf(int family, uint64_t handOvers = 0) const;
  // What the checks found on the unchanged keys, made when the lab was.
  const std::vector<Finding>& BaselineFindings() const { return baseline_; }

 private:
  struct Key;
  explicit Lab(bool trace);
  void Prepare(Key& key);
  void Restore(const Key& key);
  void Sequence(Key& key, Checker* checker, uint64_t handOvers);
  void HandOver(const Key& key);

  std::string dir_;
  bool trace_ = true;
  SkfApi api_;
  std::vector<Key*> keys_;
  uint32_t exchanges_[2] = {};
  uint32_t handOverCost_[2][kHandOverPoints] = {};  // exchanges one hand-over before a call adds
  uint32_t lastExchanges_ = 0;
  std::vector<Finding> baseline_;
};

}  // namespace korvex::hostile
