// Cost of one launcher run of a program that ends at once, with output captured, and the raw
// posix_spawn + waitpid of the same program for comparison.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>

#include "foundation/process.h"

extern char** environ;

namespace {

void BM_LauncherCaptured(benchmark::State& state) {
  for (auto _ : state) {
    brellix::system::process::Process<std::string> p("/bin/echo", {"hello"}, false);
    p.buildCommandLine();
    if (!p.execute("", true, 10, 0) || p.getOutput() != "hello\n") {
      state.SkipWithError("launcher run failed");
      break;
    }
  }
}
BENCHMARK(BM_LauncherCaptured)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_RawSpawnAndWait(benchmark::State& state) {
  char program[] = "/bin/echo";
  char word[] = "hello";
  char* argv[] = {program, word, nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  for (auto _ : state) {
    pid_t pid = 0;
    if (posix_spawn(&pid, program, &actions, nullptr, argv, environ) != 0) {
      state.SkipWithError("posix_spawn failed");
      break;
    }
    int status = 0;
    waitpid(pid, &status, 0);
  }
  posix_spawn_file_actions_destroy(&actions);
}
BENCHMARK(BM_RawSpawnAndWait)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
