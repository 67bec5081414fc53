// What the benchmarks through the shipped library share: a scratch folder, virtual keys made
// with skftool, an owner-only settings file, running this program again with the settings in
// place (the library reads them at load), and a reporter that keeps the best repetition of each
// benchmark and prints the figures scripts/run-bench puts in its table ("figure NAME: VALUE").
#pragma once

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace korvex::bench {

inline char* S(std::string& s) { return s.data(); }

// A new folder of ours under TMPDIR (else /tmp), which chooses the file system the key files
// live on; empty when it cannot be made.
inline std::string MakeScratchFolder(const char* name) {
  const char* tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp != nullptr && *tmp != 0 ? tmp : "/tmp") + "/" + name + "-XXXXXX";
  if (mkdtemp(templ.data()) == nullptr) return {};
  return templ;
}

#ifdef KORVEX_SKFTOOL
// Factory-fresh family-1 keys DIR/SERIAL.vkey made by skftool (run without a shell, its output
// dropped); false when one could not be made.
inline bool CreateKeys(const std::string& dir, const std::vector<std::string>& serials) {
  std::filesystem::create_directories(dir);
  for (const std::string& serial : serials) {
    const std::string file = dir + "/" + serial + ".vkey";
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
      const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
      if (null >= 0) dup2(null, STDOUT_FILENO);
      execl(KORVEX_SKFTOOL, KORVEX_SKFTOOL, "vkey", "create", "--family", "1", "--serial", serial.c_str(), file.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
      return false;
  }
  return true;
}
#endif

// Writes a settings file the library accepts: writable by its owner only, whatever the umask.
inline void WriteSettings(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// Runs this program again with `env` added (a value of nullptr removes the variable) and the
// same arguments; true when it exits with 0.
inline bool RunSelf(char** argv, const std::vector<std::pair<std::string, const char*>>& env) {
  std::fflush(stdout);
  const pid_t child = fork();
  if (child == 0) {
    for (const auto& [name, value] : env) {
      if (value != nullptr)
        setenv(name.c_str(), value, 1);
      else
        unsetenv(name.c_str());
    }
    execv("/proc/self/exe", argv);
    _exit(127);
  }
  int status = 0;
  return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The console table as usual, and for each benchmark its best repetition: the least real time
// per iteration and the most items per second. On a shared machine the slow repetitions
// measure the neighbours, not the code.
class BestReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.error_occurred || r.run_type == Run::RT_Aggregate) continue;
      const std::string name = r.run_name.str();
      const double t = r.GetAdjustedRealTime();
      auto it = time_.find(name);
      if (it == time_.end() || t < it->second) time_[name] = t;
      auto items = r.counters.find("items_per_second");
      if (items != r.counters.end()) rate_[name] = std::max(rate_[name], static_cast<double>(items->second.value));
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // 0 when the benchmark did not run (filtered out or failed).
  double Time(const std::string& name) const { return Get(time_, name); }
  double Rate(const std::string& name) const { return Get(rate_, name); }

  // Prints "figure NAME: a/b" with `digits` decimals when both ran.
  static void Figure(const std::string& figure, double a, double b, int digits = 2) {
    if (a > 0 && b > 0) std::printf("figure %s: %.*f\n", figure.c_str(), digits, a / b);
  }

 private:
  static double Get(const std::map<std::string, double>& m, const std::string& name) {
    auto it = m.find(name);
    return it == m.end() ? 0.0 : it->second;
  }
  std::map<std::string, double> time_, rate_;
};

// Runs the registered benchmarks; three repetitions unless the caller chose a number.
inline void RunBenchmarks(int argc, char** argv, BestReporter& reporter) {
  std::vector<char*> args(argv, argv + argc);
  std::string reps = "--benchmark_repetitions=3";
  bool chosen = false;
  for (int i = 1; i < argc; ++i) chosen = chosen || std::string(argv[i]).rfind("--benchmark_repetitions", 0) == 0;
  if (!chosen) args.push_back(reps.data());
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
}

}  // namespace korvex::bench
