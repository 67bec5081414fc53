// A second program on the same token, for the tests of sharing across processes. It uses the
// library as any application does:
//   token_worker hold SERIAL           connect, SKF_LockDev, print "held", wait for a line on
//                                      standard input, SKF_UnlockDev, disconnect
//   token_worker sign SERIAL APP CONTAINER FILE ROUNDS   (PIN from KORVEX_TEST_PIN)
//                                      two threads, each signing ROUNDS digests and writing its
//                                      own file FILE-<thread>; prints "sig <digest> <r||s>" lines
//                                      and "failures N" at the end
//   token_worker connect SERIAL        connect once, print "rv <code in hex> ms <milliseconds taken>"
//   token_worker random SERIAL N       connect, N random draws, disconnect; "rv ... ms ... max M" (the
//                                      first failure's code, or 0; M the longest draw in ms)
//   token_worker trylock SERIAL MS     connect, SKF_LockDev with a wait of MS; "rv ... ms ..."
//   token_worker regen SERIAL APP CONTAINER rsa|sm2   (PIN from KORVEX_TEST_PIN)
//                                      generates the container's signing pair anew (RSA-1024 or
//                                      SM2); prints "pub <modulus or x||y in hex>"
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "korvex/skf.h"

namespace {

std::string Hex(const BYTE* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string h;
  for (size_t i = 0; i < n; ++i) {
    h += d[p[i] >> 4];
    h += d[p[i] & 15];
  }
  return h;
}

int Hold(char* serial) {
  DEVHANDLE dev = nullptr;
  if (SKF_ConnectDev(serial, &dev) != SAR_OK) return 2;
  if (SKF_LockDev(dev, 0xFFFFFFFF) != SAR_OK) return 3;
  std::printf("held\n");
  std::fflush(stdout);
  std::string line;
  std::getline(std::cin, line);
  const ULONG rv = SKF_UnlockDev(dev);
  SKF_DisConnectDev(dev);
  return rv == SAR_OK ? 0 : 4;
}

// Connects, runs `what` on the device handle and prints its result and the whole time taken.
template <typename What>
int Timed(char* serial, What what, const long long* longest = nullptr) {
  DEVHANDLE dev = nullptr;
  const auto start = std::chrono::steady_clock::now();
  ULONG rv = SKF_ConnectDev(serial, &dev);
  if (rv == SAR_OK) rv = what(dev);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  std::printf("rv %08lx ms %lld", static_cast<unsigned long>(rv), static_cast<long long>(ms));
  if (longest != nullptr) std::printf(" max %lld", *longest);
  std::printf("\n");
  std::fflush(stdout);
  if (dev != nullptr) SKF_DisConnectDev(dev);
  return 0;
}

int Connect(char* serial) {
  return Timed(serial, [](DEVHANDLE) { return static_cast<ULONG>(SAR_OK); });
}

int Random(char* serial, int rounds) {
  long long longest = 0;
  const int rc = Timed(
      serial,
      [rounds, &longest](DEVHANDLE dev) {
        for (int i = 0; i < rounds; ++i) {
          BYTE r[16];
          const auto start = std::chrono::steady_clock::now();
          const ULONG rv = SKF_GenRandom(dev, r, sizeof r);
          const long long ms =
              std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
          longest = ms > longest ? ms : longest;
          if (rv != SAR_OK) return rv;
        }
        return static_cast<ULONG>(SAR_OK);
      },
      &longest);
  return rc;
}

int TryLock(char* serial, unsigned waitMs) {
  return Timed(serial, [waitMs](DEVHANDLE dev) {
    const ULONG rv = SKF_LockDev(dev, waitMs);
    if (rv == SAR_OK) SKF_UnlockDev(dev);
    return rv;
  });
}

// Connects, opens the application, verifies the user PIN and opens the container.
bool OpenContainerWithPin(char* serial, char* appName, char* containerName, const char* pin, DEVHANDLE& dev,
                          HAPPLICATION& app, HCONTAINER& con) {
  ULONG retry = 0;
  std::string p = pin;
  return SKF_ConnectDev(serial, &dev) == SAR_OK && SKF_OpenApplication(dev, appName, &app) == SAR_OK &&
         SKF_VerifyPIN(app, USER_TYPE, p.data(), &retry) == SAR_OK &&
         SKF_OpenContainer(app, containerName, &con) == SAR_OK;
}

int Sign(char* serial, char* appName, char* containerName, const std::string& file, int rounds) {
  const char* pin = std::getenv("KORVEX_TEST_PIN");
  if (pin == nullptr) return 2;
  std::atomic<int> failures{0};
  std::mutex out;
  auto work = [&](int t) {
    DEVHANDLE dev = nullptr;
    HAPPLICATION app = nullptr;
    HCONTAINER con = nullptr;
    if (!OpenContainerWithPin(serial, appName, containerName, pin, dev, app, con)) {
      ++failures;
      return;
    }
    std::string name = file + "-" + std::to_string(t);
    for (int i = 0; i < rounds; ++i) {
      BYTE digest[32];
      ECCSIGNATUREBLOB sig;
      if (SKF_GenRandom(dev, digest, sizeof digest) != SAR_OK ||
          SKF_ECCSignData(con, digest, sizeof digest, &sig) != SAR_OK) {
        ++failures;
        continue;
      }
      // Each round leaves the round number in the thread's own file: a lost update shows.
      BYTE data[8];
      std::snprintf(reinterpret_cast<char*>(data), sizeof data, "%07u", static_cast<unsigned>(i % 10000000));
      if (SKF_WriteFile(app, name.data(), 0, data, sizeof data) != SAR_OK) ++failures;
      std::lock_guard<std::mutex> g(out);
      std::printf("sig %s %s%s\n", Hex(digest, 32).c_str(), Hex(sig.r + 32, 32).c_str(), Hex(sig.s + 32, 32).c_str());
    }
    SKF_CloseContainer(con);
    SKF_CloseApplication(app);
    SKF_DisConnectDev(dev);
  };
  std::thread a(work, 0), b(work, 1);
  a.join();
  b.join();
  std::printf("failures %d\n", failures.load());
  return failures.load() == 0 ? 0 : 1;
}

int Regen(char* serial, char* appName, char* containerName, const std::string& kind) {
  const char* pin = std::getenv("KORVEX_TEST_PIN");
  if (pin == nullptr) return 2;
  DEVHANDLE dev = nullptr;
  HAPPLICATION app = nullptr;
  HCONTAINER con = nullptr;
  if (!OpenContainerWithPin(serial, appName, containerName, pin, dev, app, con)) return 3;
  ULONG rv = SAR_FAIL;
  if (kind == "rsa") {
    RSAPUBLICKEYBLOB pub;
    rv = SKF_GenRSAKeyPair(con, 1024, &pub);
    if (rv == SAR_OK) std::printf("pub %s\n", Hex(pub.Modulus + MAX_RSA_MODULUS_LEN - 128, 128).c_str());
  } else {
    ECCPUBLICKEYBLOB pub;
    rv = SKF_GenECCKeyPair(con, SGD_SM2_1, &pub);
    if (rv == SAR_OK)
      std::printf("pub %s%s\n", Hex(pub.XCoordinate + 32, 32).c_str(), Hex(pub.YCoordinate + 32, 32).c_str());
  }
  SKF_CloseContainer(con);
  SKF_CloseApplication(app);
  SKF_DisConnectDev(dev);
  return rv == SAR_OK ? 0 : 4;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "hold") == 0) return Hold(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "connect") == 0) return Connect(argv[2]);
  if (argc == 4 && std::strcmp(argv[1], "random") == 0) return Random(argv[2], std::atoi(argv[3]));
  if (argc == 4 && std::strcmp(argv[1], "trylock") == 0)
    return TryLock(argv[2], static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10)));
  if (argc == 7 && std::strcmp(argv[1], "sign") == 0)
    return Sign(argv[2], argv[3], argv[4], argv[5], std::atoi(argv[6]));
  if (argc == 6 && std::strcmp(argv[1], "regen") == 0) return Regen(argv[2], argv[3], argv[4], argv[5]);
  std::fprintf(stderr,
               "usage: token_worker hold SERIAL | connect SERIAL | random SERIAL N | trylock SERIAL MS | sign SERIAL "
               "APP CONTAINER FILE ROUNDS | regen SERIAL APP CONTAINER rsa|sm2\n");
  return 2;
}
