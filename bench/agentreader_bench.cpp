// Load time and peak memory of the agent configuration reader on a full-size configuration
// (384 groups, 11,000 computers, 128 targets, 96 health packages) in the registry store.
//
//   build/release/bench/agentreader_bench
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "agentconfig/corvane_read.h"
#include "agentconfig/tests/config_generator.h"
#include "platform/registry/reg_file.h"
#include "platform/registry/registry.h"
#include "testsupport/temp_dir.h"

namespace {

// Peak resident memory since the last reset, in KiB.
long peakResidentKib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The prefix is six characters long, so substr(6) leaves the padded number; stol skips the
    // blanks and stops at the unit. A line "VmHWM:    5120 kB" gives 5120. Without such a line the
    // result is 0.
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// Resident memory at this moment, in KiB, which can fall again, unlike the peak.
long residentKib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// Writing 5 makes Linux lower VmHWM to the current resident size; otherwise a peak from an earlier
// iteration or from the setup would be reported again.
void resetPeakResident() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

class FullSizeStore {
 public:
  // The store is written by a child process, so that the benchmark's own heap holds nothing of
  // the import and the memory figures are the reader's alone.
  FullSizeStore() {
    // `root_` is built before the fork, so both processes use the same folder. The child leaves
    // through _exit, which runs no destructors, so the folder stays for the parent.
    const pid_t pid = ::fork();
    if (pid == 0) {
      try {
        fill();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        ::_exit(1);
      }
      ::_exit(0);
    }
    int status = 0;
    // The pid test comes first because waitpid with -1 would wait for any child.
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
      throw std::runtime_error("cannot fill the registry store");
    }
  }
  std::filesystem::path registryDir() const { return root_.path() / "registry"; }

 private:
  void fill() {
    const std::string text = readertest::generateConfig(readertest::ConfigSize{});
    const std::filesystem::path file = root_.path() / "full.reg";
    // The temporary stream is flushed and closed at the end of this statement, before the import
    // reads the file.
    std::ofstream(file, std::ios::binary) << text;
    auto machine = platform::registry::Hive::openMachine(registryDir());
    auto user = platform::registry::Hive::openCurrentUser(registryDir());
    if (!machine || !user) throw std::runtime_error("cannot open the registry store");
    auto summary = platform::registry::importRegFile(file, {machine.value(), user.value()});
    if (!summary) throw std::runtime_error(summary.status().toString());
  }

  testsupport::TempRoot root_;
};

// A 0 from a reader in the condition ends the load with an exception. The result of ReadComputers
// is not tested here; the caller compares the computer count instead.
std::unique_ptr<CCorvaneRead> loadAll() {
  auto reader = std::make_unique<CCorvaneRead>();
  reader->AllocateComputerTable(0);
  if (reader->ReadGlobalSettings() == 0 || reader->ReadGroups(1) == 0 ||
      reader->ReadTargets() == 0 || reader->ReadHeartbeatOptions() == 0 ||
      reader->ReadHealthPackages() == 0 || reader->ReadSnmpSettings() == 0) {
    throw std::runtime_error("a reader failed");
  }
  reader->ReadComputers();
  return reader;
}

void BM_LoadFullSizeConfiguration(benchmark::State& state) {
  // Static, so the import runs once, before the timed loop.
  static FullSizeStore store;
  long peakDelta = 0;
  long heldDelta = 0;
  for (auto _ : state) {
    const long before = residentKib();
    resetPeakResident();
    auto reader = loadAll();
    // The largest delta is kept, since memory the allocator retains from an earlier iteration can
    // raise `before` and shrink later deltas.
    peakDelta = std::max(peakDelta, peakResidentKib() - before);
    heldDelta = std::max(heldDelta, residentKib() - before);
    if (reader->computerCount() != 11000) state.SkipWithError("incomplete load");
    benchmark::DoNotOptimize(reader);
  }
  state.counters["peak_extra_MiB"] = static_cast<double>(peakDelta) / 1024.0;
  state.counters["held_MiB"] = static_cast<double>(heldDelta) / 1024.0;
}
BENCHMARK(BM_LoadFullSizeConfiguration)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
