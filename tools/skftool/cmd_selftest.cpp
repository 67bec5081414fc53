// skftool selftest: threads that drive keys through the exports at once, first all on one key,
// then spread over every key, each doing a mix of calls whose results are checked (digests and
// signatures by OpenSSL, file contents read back); optionally watching plug events meanwhile.
// Everything it makes on a key (a scratch file per thread, a scratch container when allowed)
// it removes again.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>

#include "platform/platform.h"
#include "tools/skftool/commands.h"
#include "tools/skftool/public_key.h"
#include "tools/skftool/skf_session.h"

namespace korvex::skftool {

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// The values index kTestNames and the counters in Tally, so kTests must stay last and the names
// must keep the same order.
enum Test { kRandom, kDigest, kPin, kSign, kFile, kTests };
const char* const kTestNames[kTests] = {"random", "digest", "pin", "sign", "file"};
// Used on both sides of an SM2 signature, when the key computes the digest and when OpenSSL
// verifies. The ID is hashed into the digest, so the two must be the same or every signature would
// be rejected.
const char* const kSignerId = "1234567812345678";
// The size each scratch file is created with, and the bound within which File picks its offset and
// length.
constexpr ULONG kScratchSize = 512;
constexpr size_t kMaxReported = 12;  // failure messages kept for the summary

// Takes a fresh list of the attached keys at each call, so it shows the present state even when no
// event watch is running.
bool IsAttached(const std::string& serial) {
  const std::vector<std::string> keys = AttachedSerials();
  return std::find(keys.begin(), keys.end(), serial) != keys.end();
}

// What every thread adds to.
struct Tally {
  // The counters are atomic so that the workers can add to them without a lock; the mutex guards
  // only messages.
  std::atomic<uint64_t> calls{0};
  std::atomic<uint64_t> runs[kTests]{};
  std::atomic<uint64_t> failures[kTests]{};
  std::atomic<uint64_t> interrupted{0};  // rounds lost to an unplug seen by --hotplug
  std::mutex mutex;
  std::vector<std::string> messages;

  // Counts each failure but keeps only the first kMaxReported messages. With 100 failures the
  // summary shows 12 messages and still counts 100.
  void Fail(Test t, const std::string& serial, const std::string& what) {
    failures[t]++;
    std::lock_guard<std::mutex> lock(mutex);
    if (messages.size() < kMaxReported) messages.push_back(std::string(kTestNames[t]) + " on " + serial + ": " + what);
  }
  uint64_t Failures() const {
    uint64_t n = 0;
    for (const auto& f : failures) n += f.load();
    return n;
  }
};

// One key of the run, as prepared before the threads start.
struct KeyPlan {
  // Filled in by Prepare on the main thread; while the workers run they only read it, apart from
  // leftBehind, which they change under the mutex. The mutex and the atomic make the struct
  // unmovable, so plans are held by pointer.
  std::string serial;
  std::string container;  // empty: no signing test on this key
  // Set only when Prepare itself created the container. Finish deletes on this flag, so a
  // container named by the user is never removed.
  bool scratchContainer = false;
  PublicKey pub;
  EVP_PKEY* verifier = nullptr;  // OpenSSL's copy of the signing public key
  std::vector<std::string> filesBefore, containersBefore;
  // Also tells Finish whether Prepare got far enough to have made anything on the key.
  bool listed = false;  // the lists above were taken
  std::vector<std::string> leftBehind;
  std::mutex mutex;
  // Workers compare this count with the value they saved when connecting. A count, unlike a flag,
  // shows a removal even when the key is already back, and lets each thread notice it in its own
  // time.
  std::atomic<unsigned> removals{0};  // removal events --hotplug has seen for this key
};

struct RunState {
  std::string app;
  // Points at the buffer in RunSelftest, which outlives the workers; the PIN is not copied for
  // each thread.
  crypto::SecureBuffer<>* pin = nullptr;
  bool hotplug = false;
  Tally tally;
};

// The names of an application's files or containers.
bool ListNames(HAPPLICATION app, bool files, std::vector<std::string>& names) {
  // The usual two-step call: a null buffer asks for the size, then the list is fetched into a
  // buffer of that size.
  ULONG size = 0;
  ULONG rv = files ? SKF_EnumFiles(app, nullptr, &size) : SKF_EnumContainer(app, nullptr, &size);
  if (rv != SAR_OK) return false;
  // The two extra zero bytes keep the list terminated, and the buffer non-empty, even when the
  // reported size is 0.
  std::vector<char> list(size + 2, 0);
  if (size > 0) {
    rv = files ? SKF_EnumFiles(app, list.data(), &size) : SKF_EnumContainer(app, list.data(), &size);
    if (rv != SAR_OK) return false;
  }
  // The second call may have changed size, so it is clamped to the buffer before the names are
  // split.
  names = SplitList(list.data(), std::min<size_t>(size, list.size()));
  // Sorted so that Finish can compare the lists before and after with a plain !=, whatever order
  // the key returns them in.
  std::sort(names.begin(), names.end());
  return true;
}

// The login for Prepare and Finish, which tells the user about a wrong PIN. Workers log in through
// Open instead, where a failure becomes part of the test result.
bool VerifyPin(Session& s, crypto::SecureBuffer<>& pin, const std::string& serial) {
  ULONG retry = 0;
  const ULONG rv = SKF_VerifyPIN(s.app, USER_TYPE, pin.chars(), &retry);
  if (rv == SAR_PIN_INCORRECT) {
    Err("skftool selftest: wrong user PIN for " + serial + ", " + std::to_string(retry) + " tries left");
    return false;
  }
  return s.Check("SKF_VerifyPIN", rv);
}

// Turns the exported key into an OpenSSL key by way of its DER form. Returns null when there is no
// encoding or OpenSSL cannot parse it; otherwise the caller owns the result, and RunSelftest frees
// it.
EVP_PKEY* Verifier(const PublicKey& key) {
  const Bytes der = SpkiDer(key);
  // d2i_PUBKEY moves the pointer it is given, so it gets a copy and not the vector's own.
  const unsigned char* p = der.data();
  return der.empty() ? nullptr : d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
}

// One thread's share: its own connection and application handle, and its scratch file.
class Worker {
 public:
  // The seed depends only on the thread's index, so threads draw different data but a given index
  // repeats its sequence from run to run: thread 0 starts from 17, thread 1 from 7936.
  Worker(RunState& run, KeyPlan& key, unsigned index, const std::string& fileName)
      : run_(run), key_(key), file_(fileName), session_("selftest"), rng_(index * 7919u + 17u) {}

  // Until `deadline`: rounds of the mix. Under --hotplug, a round that fails because its key
  // went away is no failure: the thread waits for the key to come back and connects again.
  void Work(Clock::time_point deadline) {
    if (!Open() || !MakeFile()) {
      run_.tally.Fail(kFile, key_.serial, "cannot set up the thread's connection or scratch file");
      return;
    }
    while (Clock::now() < deadline) {
      // A removal since the last connect makes the handles stale even if the key is back, so they
      // are replaced before the next round. If the key does not return in time, the loop ends
      // without counting a failure.
      if (run_.hotplug && key_.removals.load() != openedAt_ && !Reconnect(deadline)) break;
      // Failures are held here for the length of a round, because only after it can the thread
      // tell a real failure from an unplug.
      pending_.clear();
      if (Round()) continue;
      if (run_.hotplug && Unplugged()) {
        run_.tally.interrupted++;
        continue;  // reconnects at the top
      }
      for (const auto& [test, what] : pending_) run_.tally.Fail(test, key_.serial, what);
      // Without --hotplug nothing waits for a missing key; going on would only repeat the same
      // failure until the deadline.
      if (!run_.hotplug && !IsAttached(key_.serial)) break;
    }
    // The scratch file goes whatever happened; where the key is away it stays, and is told.
    std::string name = file_;
    // Passing the present moment as the deadline gives Reconnect exactly one attempt. Without
    // --hotplug the removal count stays 0 and equals openedAt_, so that step is skipped and Open
    // alone decides whether there is a connection to delete through.
    if ((key_.removals.load() != openedAt_ && !Reconnect(Clock::now())) || !Open() ||
        SKF_DeleteFile(session_.app, name.data()) != SAR_OK) {
      // Several workers can share one key and finish at the same time, hence the lock.
      std::lock_guard<std::mutex> lock(key_.mutex);
      key_.leftBehind.push_back("file " + file_);
    }
    Close();
  }

 private:
  // Wraps an SKF call to count it and hands its result through. The call has already run as the
  // argument, so failed calls count too.
  ULONG Call(ULONG rv) {
    run_.tally.calls++;
    return rv;
  }

  // Whether the key went away since this thread connected (the event may come a moment after
  // the failure it caused).
  bool Unplugged() {
    // Five looks with 100 ms between them, so a real failure on a key that is still there costs
    // about half a second before it is reported.
    for (int i = 0; i < 5; ++i) {
      if (key_.removals.load() != openedAt_ || !IsAttached(key_.serial)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  // Connects again once the key is back; false when it is not back by `deadline`.
  bool Reconnect(Clock::time_point deadline) {
    // The old handles must go first: Open returns at once when the application handle is set.
    Close();
    for (;;) {
      // A failed Open may have got part of the way, for instance connected but not logged in. The
      // Close below clears that, so that the next attempt starts from nothing.
      if (IsAttached(key_.serial) && Open()) return true;
      Close();
      // Tested after the attempt, so even a deadline already past allows one try.
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  // Connects, opens the application, logs in and opens the signing container if there is one. An
  // application handle already set counts as open and is not logged in again, so callers that
  // retry after a failure close first.
  bool Open() {
    if (session_.app != nullptr) return true;
    // Read before connecting. A removal during the steps below then makes the count differ and
    // leads to a reconnect; read afterwards, it would be taken as already known.
    openedAt_ = key_.removals.load();
    // The SKF calls take non-const character pointers, so each name is passed as a local copy and
    // the strings shared between threads are not exposed.
    std::string serial = key_.serial;
    if (Call(SKF_ConnectDev(serial.data(), &session_.dev)) != SAR_OK) {
      session_.dev = nullptr;
      return false;
    }
    std::string app = run_.app;
    if (Call(SKF_OpenApplication(session_.dev, app.data(), &session_.app)) != SAR_OK) {
      session_.app = nullptr;
      return false;
    }
    ULONG retry = 0;
    if (Call(SKF_VerifyPIN(session_.app, USER_TYPE, run_.pin->chars(), &retry)) != SAR_OK) return false;
    if (!key_.container.empty()) {
      std::string c = key_.container;
      if (Call(SKF_OpenContainer(session_.app, c.data(), &container_)) != SAR_OK) container_ = nullptr;
    }
    return true;
  }

  // Also clears the handles that belong to the connection, so that none is used after it and the
  // next Open starts afresh. It can be called repeatedly or when nothing is open.
  void Close() {
    if (session_.dev != nullptr) SKF_DisConnectDev(session_.dev);  // closes what is open under it
    session_.dev = nullptr;
    session_.app = nullptr;
    container_ = nullptr;
  }

  bool MakeFile() {
    std::string name = file_;
    return Call(SKF_CreateFile(session_.app, name.data(), kScratchSize, SECURE_USER_ACCOUNT, SECURE_USER_ACCOUNT)) ==
           SAR_OK;
  }

  // Test data from the thread's own generator; it needs to vary, not to be unpredictable.
  Bytes Data(size_t n) {
    Bytes d(n);
    for (auto& b : d) b = static_cast<uint8_t>(rng_());
    return d;
  }

  // Reports a failed check; false so that callers can return it.
  bool Fail(Test t, const std::string& what) {
    // Only noted here; Work passes it to the tally once it knows that the key was not unplugged.
    pending_.emplace_back(t, what);
    return false;
  }
  bool Failed(Test t, const char* call, ULONG rv) { return Fail(t, std::string(call) + " answered " + CodeName(rv)); }

  bool Round() {
    // Each test is called before "&& ok", so a failure does not keep the later ones from running.
    // Written the other way round, the first failure would skip the rest of the round.
    bool ok = Random();
    ok = Digest() && ok;
    ok = Pin() && ok;
    // Without an open container there is nothing to sign with, and the round goes on with the
    // other tests.
    if (container_ != nullptr) ok = Sign() && ok;
    ok = File() && ok;
    return ok;
  }

  bool Random() {
    run_.tally.runs[kRandom]++;
    uint8_t a[32] = {}, b[32] = {};
    ULONG rv = Call(SKF_GenRandom(session_.dev, a, sizeof a));
    if (rv == SAR_OK) rv = Call(SKF_GenRandom(session_.dev, b, sizeof b));
    if (rv != SAR_OK) return Failed(kRandom, "SKF_GenRandom", rv);
    // Two honest draws of 32 bytes match with a chance of 1 in 2^256, so equality means that the
    // generator repeats itself or that the buffers were not filled.
    if (std::memcmp(a, b, sizeof a) == 0) return Fail(kRandom, "two draws of 32 random bytes were equal");
    return true;
  }

  // SM3 and SHA-256 of the same data, on the host through the exports and by OpenSSL.
  bool Digest() {
    run_.tally.runs[kDigest]++;
    // From 1 to 3000 bytes, so lengths fall both on and off the 64-byte block boundary of the two
    // hashes, and empty input does not occur.
    const Bytes data = Data(1 + rng_() % 3000);
    const bool sm3 = (rng_() & 1) != 0;
    HANDLE h = nullptr;
    ULONG rv = Call(SKF_DigestInit(session_.dev, sm3 ? SGD_SM3 : SGD_SHA256, nullptr, nullptr, 0, &h));
    if (rv != SAR_OK) return Failed(kDigest, "SKF_DigestInit", rv);
    uint8_t md[64];
    ULONG len = sizeof md;
    rv = Call(SKF_Digest(h, const_cast<BYTE*>(data.data()), static_cast<ULONG>(data.size()), md, &len));
    // Closed before the result is looked at, so a failed digest does not leave its handle open.
    Call(SKF_CloseHandle(h));
    if (rv != SAR_OK) return Failed(kDigest, "SKF_Digest", rv);
    unsigned char ref[EVP_MAX_MD_SIZE];
    unsigned int refLen = 0;
    if (EVP_Digest(data.data(), data.size(), ref, &refLen, sm3 ? EVP_sm3() : EVP_sha256(), nullptr) != 1)
      return Fail(kDigest, "OpenSSL cannot compute the reference digest");
    // The length is compared first, so memcmp runs only over bytes that both sides have produced.
    if (len != refLen || std::memcmp(md, ref, refLen) != 0)
      return Fail(kDigest, std::string(sm3 ? "SM3" : "SHA-256") +
                               " differs from OpenSSL's: " + Hex(md, std::min<size_t>(len, sizeof md)));
    return true;
  }

  // Verifies the PIN again on a session already logged in, so that logins overlap with the other
  // threads' work on the same key.
  bool Pin() {
    run_.tally.runs[kPin]++;
    ULONG retry = 0;
    const ULONG rv = Call(SKF_VerifyPIN(session_.app, USER_TYPE, run_.pin->chars(), &retry));
    return rv == SAR_OK || Failed(kPin, "SKF_VerifyPIN", rv);
  }

  // A signature made on the key, checked by OpenSSL with the public key exported before.
  bool Sign() {
    run_.tally.runs[kSign]++;
    const Bytes data = Data(1 + rng_() % 1000);
    const PublicKey& pub = key_.pub;
    HANDLE h = nullptr;
    std::string id = kSignerId;
    // A local copy, because the call takes a non-const pointer and key_.pub is shared by every
    // worker on this key.
    ECCPUBLICKEYBLOB ecc = pub.ecc;
    // For SM2 the public key and the signer ID go into the digest ahead of the message, as the
    // signature scheme requires; a plain SM3 digest would not verify. RSA signs an ordinary
    // SHA-256 digest.
    ULONG rv = pub.rsa ? Call(SKF_DigestInit(session_.dev, SGD_SHA256, nullptr, nullptr, 0, &h))
                       : Call(SKF_DigestInit(session_.dev, SGD_SM3, &ecc, reinterpret_cast<BYTE*>(id.data()),
                                             static_cast<ULONG>(id.size()), &h));
    if (rv != SAR_OK) return Failed(kSign, "SKF_DigestInit", rv);
    uint8_t md[64];
    ULONG mdLen = sizeof md;
    rv = Call(SKF_Digest(h, const_cast<BYTE*>(data.data()), static_cast<ULONG>(data.size()), md, &mdLen));
    Call(SKF_CloseHandle(h));
    // Both hashes give 32 bytes, and the RSA branch below copies exactly that many.
    if (rv != SAR_OK || mdLen != 32) return Failed(kSign, "SKF_Digest", rv);
    Bytes sig;
    if (!pub.rsa) {
      ECCSIGNATUREBLOB blob{};
      rv = Call(SKF_ECCSignData(container_, md, mdLen, &blob));
      if (rv != SAR_OK) return Failed(kSign, "SKF_ECCSignData", rv);
      // Each number sits right-aligned in a 64-byte field, so a 256-bit value starts at byte 32.
      // The pair is then encoded as DER, the form OpenSSL expects.
      sig = Sm2SignatureDer(blob.r + 32, blob.s + 32);
    } else {
      static const uint8_t kSha256Info[] = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                            0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
      Bytes info(kSha256Info, kSha256Info + sizeof kSha256Info);
      // OpenSSL verifies RSA with PKCS#1 v1.5 padding by default, which expects the hash
      // identifier in front of the digest. The 19-byte prefix and the 32-byte digest make 51 bytes
      // to sign.
      info.insert(info.end(), md, md + 32);
      // Sized for the largest modulus, since the real length is known only after the call; it is
      // cut to that length below.
      sig.assign(MAX_RSA_MODULUS_LEN, 0);
      ULONG len = static_cast<ULONG>(sig.size());
      rv = Call(SKF_RSASignData(container_, info.data(), static_cast<ULONG>(info.size()), sig.data(), &len));
      if (rv != SAR_OK) return Failed(kSign, "SKF_RSASignData", rv);
      sig.resize(std::min<size_t>(len, sig.size()));
    }
    return OpensslVerifies(data, sig) || Fail(kSign, "OpenSSL rejects the key's signature");
  }

  // Verifies over the original data, so OpenSSL computes the digest itself and a wrong digest from
  // the key shows up as well as a wrong signature.
  bool OpensslVerifies(const Bytes& data, const Bytes& sig) {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(key_.verifier, nullptr);
    bool ok = md != nullptr && pctx != nullptr;
    // The signer ID has to be on the context before the digest starts, because it is hashed ahead
    // of the data.
    if (ok && !key_.pub.rsa) ok = EVP_PKEY_CTX_set1_id(pctx, kSignerId, std::strlen(kSignerId)) == 1;
    if (ok) {
      // Makes the init below use this prepared context; otherwise it would create one of its own,
      // without the signer ID. Ownership stays here, so both contexts are freed separately, and
      // both free calls accept null.
      EVP_MD_CTX_set_pkey_ctx(md, pctx);
      ok = EVP_DigestVerifyInit(md, nullptr, key_.pub.rsa ? EVP_sha256() : EVP_sm3(), nullptr, key_.verifier) == 1 &&
           EVP_DigestVerify(md, sig.data(), sig.size(), data.data(), data.size()) == 1;
    }
    EVP_MD_CTX_free(md);
    EVP_PKEY_CTX_free(pctx);
    return ok;
  }

  // Random bytes written at a random place of the scratch file, read back the same.
  bool File() {
    run_.tally.runs[kFile]++;
    const ULONG len = 1 + static_cast<ULONG>(rng_() % kScratchSize);
    // The offset is drawn after the length so that the write never runs past the end. A length of
    // 100 allows offsets 0 to 412, and a length of 512 only offset 0.
    const ULONG offset = static_cast<ULONG>(rng_() % (kScratchSize - len + 1));
    Bytes data = Data(len);
    std::string name = file_;
    ULONG rv = Call(SKF_WriteFile(session_.app, name.data(), offset, data.data(), len));
    if (rv != SAR_OK) return Failed(kFile, "SKF_WriteFile", rv);
    Bytes back(len);
    // Carries the buffer's capacity in and the number of bytes read out; a short read is then
    // caught by the comparison below.
    ULONG got = len;
    rv = Call(SKF_ReadFile(session_.app, name.data(), offset, len, back.data(), &got));
    if (rv != SAR_OK) return Failed(kFile, "SKF_ReadFile", rv);
    if (got != len || back != data) return Fail(kFile, "the scratch file read back differs from what was written");
    return true;
  }

  RunState& run_;
  KeyPlan& key_;
  std::string file_;
  Session session_;
  // Null when this key has no signing container or it could not be opened; Round then leaves Sign
  // out.
  HCONTAINER container_ = nullptr;
  std::mt19937 rng_;
  unsigned openedAt_ = 0;                              // the key's removal count when this thread connected
  std::vector<std::pair<Test, std::string>> pending_;  // the failures of the round under way
};

// Waits for plug events on its own thread and prints each as it comes.
class EventWatch {
 public:
  // Keeps plain pointers to the plans, which must stay alive until Stop has joined the thread.
  explicit EventWatch(std::vector<KeyPlan*> keys) : keys_(std::move(keys)) {}
  bool Start() {
    thread_ = std::thread([this] { Loop(); });
    // The first wait returns (cancelled) only once the library watches: the keys present then
    // are no events, what changes after is.
    while (!primed_.load()) {
      // Repeated because a cancel sent before the thread has entered its wait may have nothing to
      // cancel.
      SKF_CancelWaitForDevEvent();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Out("watching for key events");
    return !failed_.load();
  }
  // Call only after Start. The flag is set before the first cancel, so the wait that the cancel
  // ends sees it and leaves the loop. Cancelling repeats until the loop has ended, since one
  // cancel could fall between two waits.
  void Stop() {
    stop_.store(true);
    while (!ended_.load()) {
      SKF_CancelWaitForDevEvent();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    thread_.join();
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  bool Failed() const { return failed_.load(); }

 private:
  void Loop() {
    for (;;) {
      // Buffer and size are set anew for each wait, since the call writes to both and a previous
      // name must not linger.
      char name[64] = {};
      ULONG size = sizeof name, event = 0;
      const ULONG rv = SKF_WaitForDevEvent(name, &size, &event);
      primed_.store(true);
      if (stop_.load()) break;
      // A wait that was cancelled without a stop, as happens during Start, simply waits again.
      if (rv == SAR_NOT_EVENTERR) continue;
      if (rv != SAR_OK) {
        Err("skftool selftest: SKF_WaitForDevEvent failed: " + CodeName(rv));
        failed_.store(true);
        break;
      }
      const std::string text = std::string(event == 1 ? "plugged " : event == 2 ? "removed " : "event ") + name;
      Out("event: " + text);
      // This is how workers learn of an unplug: the count moves past the value they saved in Open.
      // Events for keys outside the run are printed and recorded but touch no plan.
      if (event == 2)
        for (KeyPlan* k : keys_)
          if (k->serial == name) k->removals++;
      std::lock_guard<std::mutex> lock(mutex_);
      events_.push_back(text);
    }
    primed_.store(true);
    ended_.store(true);
  }

  std::vector<KeyPlan*> keys_;
  std::thread thread_;
  std::atomic<bool> primed_{false}, stop_{false}, ended_{false}, failed_{false};
  std::mutex mutex_;
  std::vector<std::string> events_;
};

// Opens the application, logs in and notes what is there; sets up the signing container.
bool Prepare(const Options& o, RunState& run, KeyPlan& key, const std::string& scratchName) {
  Session s("selftest");
  if (!s.Connect(key.serial) || !s.OpenApp(run.app) || !VerifyPin(s, *run.pin, key.serial)) return false;
  // Taken before anything is created on the key, so that the lists describe the state Finish has
  // to find again.
  if (!ListNames(s.app, true, key.filesBefore) || !ListNames(s.app, false, key.containersBefore)) {
    Err("skftool selftest: cannot list the files and containers of " + run.app + " on " + key.serial);
    return false;
  }
  key.listed = true;
  HCONTAINER c = nullptr;
  if (o.Has("--container")) {
    key.container = o.Get("--container");
    std::string name = key.container;
    if (!s.Check("SKF_OpenContainer", SKF_OpenContainer(s.app, name.data(), &c))) return false;
    ULONG type = 0;
    if (!s.Check("SKF_GetContainerType", SKF_GetContainerType(c, &type))) return false;
    // Only types 1 and 2 are accepted; below, 1 is handled as RSA and 2 as ECC.
    if (type != 1 && type != 2) {
      Err("skftool selftest: container " + key.container + " on " + key.serial +
          " holds no key pair; make one with 'skftool keygen' or use --create-container");
      return false;
    }
    key.pub.rsa = type == 1;
    BYTE* blob = key.pub.rsa ? reinterpret_cast<BYTE*>(&key.pub.rsaBlob) : reinterpret_cast<BYTE*>(&key.pub.ecc);
    // Goes in as the room available in the chosen blob, so it has to follow the same choice as the
    // pointer above.
    ULONG len = key.pub.rsa ? sizeof key.pub.rsaBlob : sizeof key.pub.ecc;
    // TRUE asks for the signing key pair's public half, the one that matches the signatures made
    // in Sign.
    if (!s.Check("SKF_ExportPublicKey", SKF_ExportPublicKey(c, TRUE, blob, &len))) return false;
  } else if (o.Has("--create-container")) {
    key.container = scratchName;
    std::string name = scratchName;
    if (!s.Check("SKF_CreateContainer", SKF_CreateContainer(s.app, name.data(), &c))) return false;
    // Set straight after creation and before the key pair is made, so that Finish still removes
    // the container when key generation fails.
    key.scratchContainer = true;
    if (!s.Check("SKF_GenECCKeyPair", SKF_GenECCKeyPair(c, SGD_SM2_1, &key.pub.ecc))) return false;
  }
  // Built once per key and shared by its workers, which only verify with it. A key that cannot be
  // read stops the run here, before any thread starts.
  if (!key.container.empty() && (key.verifier = Verifier(key.pub)) == nullptr) {
    Err("skftool selftest: OpenSSL cannot read the public key of " + key.container + " on " + key.serial);
    return false;
  }
  return true;
}

// Removes the scratch container and checks that the application holds what it held before.
void Finish(RunState& run, KeyPlan& key) {
  // Runs for each plan, including the one whose Prepare failed. Without the lists there is neither
  // a scratch container nor anything to compare.
  if (!key.listed) return;  // nothing was made on it
  Session s("selftest");
  if (!IsAttached(key.serial) || !s.Connect(key.serial) || !s.OpenApp(run.app) || !VerifyPin(s, *run.pin, key.serial)) {
    // The key is away or cannot be logged in to, so the container stays and is reported. Scratch
    // files have already been reported by their workers.
    if (key.scratchContainer) key.leftBehind.push_back("container " + key.container);
    return;
  }
  if (key.scratchContainer) {
    std::string name = key.container;
    if (!s.Check("SKF_DeleteContainer", SKF_DeleteContainer(s.app, name.data())))
      key.leftBehind.push_back("container " + key.container);
  }
  std::vector<std::string> files, containers;
  // The general message is added only when nothing specific was recorded, since a known leftover
  // already explains the difference.
  if (ListNames(s.app, true, files) && ListNames(s.app, false, containers) &&
      (files != key.filesBefore || containers != key.containersBefore) && key.leftBehind.empty())
    key.leftBehind.push_back("the files or containers of " + run.app + " differ from before the test");
}

// One phase: `threads` threads for `seconds`, thread i on keys[i % keys.size()].
double Phase(RunState& run, std::vector<KeyPlan*> keys, unsigned threads, unsigned seconds, const std::string& tag) {
  std::vector<std::unique_ptr<Worker>> workers;
  // With 4 threads on 3 keys, threads 0 and 3 share the first key. The index also ends the scratch
  // file name, which keeps the files of threads on one key apart.
  for (unsigned i = 0; i < threads; ++i)
    workers.push_back(std::make_unique<Worker>(run, *keys[i % keys.size()], i, tag + std::to_string(i)));
  // One deadline for all, fixed before the threads start, so a slow setup shortens that thread's
  // work and not the whole phase.
  const Clock::time_point start = Clock::now(), deadline = start + std::chrono::seconds(seconds);
  std::vector<std::thread> pool;
  // Each lambda refers to its element of workers, so that vector must not change, and must outlive
  // the threads, until the joins below.
  for (auto& w : workers) pool.emplace_back([&w, deadline] { w->Work(deadline); });
  for (auto& t : pool) t.join();
  // The measured time includes each worker's setup and cleanup, so it can exceed the requested
  // seconds.
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Reads a numeric option, or the fallback when it is absent, and accepts it only from lo to hi,
// both ends included. For --threads that is 1 to 64.
bool Range(const Options& o, const std::string& name, uint32_t fallback, uint32_t lo, uint32_t hi, uint32_t& out) {
  if (!o.Number(name, fallback, out)) return false;
  if (out >= lo && out <= hi) return true;
  Err("skftool selftest: " + name + " takes " + std::to_string(lo) + " to " + std::to_string(hi));
  return false;
}

}  // namespace

int RunSelftest(const Args& args) {
  Options o;
  if (!o.Parse("selftest", args, {"--serial", "--app", "--pin-env", "--threads", "--seconds", "--container"},
               {"--hotplug", "--create-container"}) ||
      !o.Require({"--app"}))
    return 2;
  uint32_t threads = 0, seconds = 0;
  // Mistakes in the options exit with 2, while problems with keys or failed tests exit with 1.
  if (!Range(o, "--threads", 4, 1, 64, threads) || !Range(o, "--seconds", 5, 1, 3600, seconds)) return 2;
  if (o.Has("--container") && o.Has("--create-container")) {
    Err("skftool selftest: give --container NAME or --create-container, not both");
    return 2;
  }
  std::vector<std::string> serials = o.GetAll("--serial");
  const std::vector<std::string> attached = AttachedSerials();
  if (serials.empty()) serials = attached;
  if (serials.empty()) {
    Err("skftool selftest: no key is attached (see 'skftool list')");
    return 1;
  }
  for (const std::string& s : serials)
    if (std::find(attached.begin(), attached.end(), s) == attached.end()) {
      Session probe("selftest");
      probe.Connect(s);  // says which keys are attached
      return 1;
    }
  // A serial given twice would be prepared twice, and the second attempt to create the scratch
  // container would meet the first. B, A, B becomes A, B; the first in this order is the key of
  // phase 1.
  std::sort(serials.begin(), serials.end());
  serials.erase(std::unique(serials.begin(), serials.end()), serials.end());

  RunState run;
  crypto::SecureBuffer<> pin;
  run.app = o.Get("--app");
  run.pin = &pin;
  run.hotplug = o.Has("--hotplug");
  // Read once, before any connection, and used for every key in the run.
  if (!ReadPin(o, "--pin-env", "User PIN: ", pin)) return 1;

  // Scratch names unique to this run, so that two runs side by side keep apart.
  uint8_t tag[4] = {};
  {
    Session s("selftest");
    if (!s.Connect(serials[0]) || !s.Check("SKF_GenRandom", SKF_GenRandom(s.dev, tag, sizeof tag))) return 1;
  }
  const std::string scratch = "st" + Hex(tag, sizeof tag);

  std::vector<std::unique_ptr<KeyPlan>> plans;
  bool prepared = true;
  for (const std::string& serial : serials) {
    plans.push_back(std::make_unique<KeyPlan>());
    plans.back()->serial = serial;
    // Stops at the first key that fails. Its plan is already in the list, so the cleanup below
    // covers it along with the keys prepared before it.
    if (!(prepared = Prepare(o, run, *plans.back(), scratch + "c"))) break;
  }

  std::vector<KeyPlan*> all;
  for (auto& p : plans) all.push_back(p.get());
  EventWatch watch(all);
  bool watching = false;
  std::string list;
  for (const std::string& s : serials) list += (list.empty() ? "" : ", ") + s;
  double elapsed = 0;
  if (prepared) {
    Out("selftest of " + list + ": application " + run.app + ", " + std::to_string(threads) + " threads, " +
        std::to_string(seconds) + " s a phase");
    // Started before the first phase, so that a removal is counted from the first worker's connect
    // onwards.
    if (run.hotplug) watching = watch.Start();
    std::vector<KeyPlan*> first{plans[0].get()};
    Out("phase 1: " + std::to_string(threads) + " threads on " + serials[0]);
    // The letters a and b keep the file names of the two phases apart, so a file left behind by
    // phase 1 cannot block the creation of one in phase 2.
    elapsed += Phase(run, first, threads, seconds, scratch + "a");
    if (all.size() > 1) {
      Out("phase 2: " + std::to_string(threads) + " threads over " + list);
      elapsed += Phase(run, all, threads, seconds, scratch + "b");
    } else {
      Out("phase 2: skipped (one key)");
    }
  }
  // Runs whether or not the phases did. All the workers have been joined, so nothing is still
  // using the container or the verifier.
  for (auto& p : plans) {
    Finish(run, *p);
    EVP_PKEY_free(p->verifier);
  }
  // The same condition as for starting: the thread exists only when preparation succeeded, and it
  // has to be joined before watch is destroyed.
  if (run.hotplug && prepared) watch.Stop();
  if (!prepared) {
    for (auto& p : plans)
      for (const std::string& what : p->leftBehind) Err("skftool selftest: left on " + p->serial + ": " + what);
    return 1;
  }

  Tally& t = run.tally;
  bool ok = t.Failures() == 0;
  // The container options apply to all keys alike, so the first plan speaks for all of them.
  const bool signs = !plans[0]->container.empty();
  for (int i = 0; i < kTests; ++i) {
    // Pads each name to 8 columns, "pin" with 5 spaces. A name longer than 8 would make the
    // unsigned subtraction wrap, so new test names must fit.
    std::string line = std::string(kTestNames[i]) + std::string(8 - std::strlen(kTestNames[i]), ' ');
    if (i == kSign && !signs)
      line += "skipped (give --container NAME of a container with a key pair, or --create-container)";
    else
      line += std::string(t.failures[i].load() == 0 ? "ok    " : "FAILED") + "  " + std::to_string(t.runs[i].load()) +
              " runs, " + std::to_string(t.failures[i].load()) + " failed";
    Out(line);
  }
  {
    std::lock_guard<std::mutex> lock(t.mutex);
    for (const std::string& m : t.messages) Out("  failure: " + m);
  }
  for (auto& p : plans)
    for (const std::string& what : p->leftBehind) {
      Out("  left on " + p->serial + ": " + what);
      // Something left on a key fails the run even when each test passed.
      ok = false;
    }
  if (run.hotplug) {
    const std::vector<std::string> events = watch.Events();
    std::string seen;
    for (const std::string& e : events) seen += (seen.empty() ? "" : ", ") + e;
    Out("hotplug " + std::to_string(events.size()) + " events" + (seen.empty() ? "" : ": " + seen) +
        (t.interrupted.load() > 0 ? "; " + std::to_string(t.interrupted.load()) + " rounds cut short by an unplug"
                                  : ""));
    // Interrupted rounds are reported but do not fail the run; a watch that could not start or
    // that broke off does.
    if (!watching || watch.Failed()) ok = false;
  }
  const uint64_t calls = t.calls.load();
  // The average over both phases, as 12000 calls in 10 seconds give 1200. Only calls counted by
  // the workers enter it, not those of Prepare and Finish.
  const uint64_t rate = elapsed > 0 ? static_cast<uint64_t>(static_cast<double>(calls) / elapsed) : 0;
  Out("calls " + std::to_string(calls) + ", failures " + std::to_string(t.Failures()) + ", " + std::to_string(rate) +
      " calls/s");
  Out(ok ? "selftest passed" : "selftest FAILED");
  return ok ? 0 : 1;
}

void HelpSelftest() {
  Out("usage: skftool selftest --app NAME [--serial SERIAL ...] [--pin-env VAR] [--threads N]");
  Out("                        [--seconds T] [--container NAME | --create-container] [--hotplug]");
  Out("");
  Out("Drives keys from N threads at once (default 4) for T seconds a phase (default 5): first");
  Out("all threads on the first key, then spread over every key given with --serial (repeat it;");
  Out("default: every attached key). Each thread mixes random numbers, SM3 and SHA-256 digests");
  Out("(checked against OpenSSL), user PIN verification, signatures with the container's key");
  Out("(checked by OpenSSL) and writes read back from a scratch file of its own. The user PIN of");
  Out("application NAME (the same on every key) is read from the terminal without echo or from");
  Out("the variable named by --pin-env. --container NAME signs with an existing key pair;");
  Out("--create-container makes a scratch container with an SM2 pair; without either, no");
  Out("signatures are made. Scratch files and containers are removed at the end. --hotplug");
  Out("watches for keys plugged in and removed meanwhile and reports them; a key removed while");
  Out("in use stops its threads until it is back. Prints each test's result, the calls, the");
  Out("failures and the calls a second; exit status 1 when anything failed.");
}

}  // namespace korvex::skftool
