// Ping sweep of 1,000 loopback addresses (127.1.0.1 ... 127.1.3.232), one echo request each,
// spread over a pool of worker threads the way the heartbeat monitor checks its hosts. Needs
// root (raw ICMP) or a ping group range that admits the user. bench/ping_sweep.sh runs it next
// to fping on the same addresses.

#include <benchmark/benchmark.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "agentconfig/icmp_echo_socket.h"
#include "agentconfig/ping.h"

namespace {

std::vector<std::string> sweepAddresses() {
  std::vector<std::string> addresses;
  for (int i = 0; i < 1000; ++i) {
    int host = i + 1;  // 127.1.0.1 ... 127.1.3.232
    addresses.push_back("127.1." + std::to_string(host / 256) + "." + std::to_string(host % 256));
  }
  return addresses;
}

void BM_LoopbackSweep(benchmark::State& state) {
  auto socket = brellix::network::IcmpEchoSocket::acquire();
  if (!socket) {
    state.SkipWithError(socket.status().message().c_str());
    return;
  }
  const auto addresses = sweepAddresses();
  const int workers = static_cast<int>(state.range(0));
  int answered = 0;
  for (auto _ : state) {
    std::atomic<std::size_t> next{0};
    std::atomic<int> ok{0};
    {
      std::vector<std::jthread> pool;
      for (int w = 0; w < workers; ++w) {
        pool.emplace_back([&] {
          for (std::size_t i = next++; i < addresses.size(); i = next++) {
            CPing ping(addresses[i], 1, 0, 32, 150);
            while (ping.SendEcho() == 1) {
            }
            unsigned int average = 0, maximum = 0, minimum = 0;
            int rate = 0;
            ping.GetStatistics(average, maximum, minimum, rate);
            if (rate == 100) ++ok;
          }
        });
      }
    }
    answered = ok.load();
  }
  state.counters["answered"] = answered;
  if (answered != static_cast<int>(addresses.size())) {
    state.SkipWithError(("only " + std::to_string(answered) + " of 1000 answered").c_str());
  }
}

BENCHMARK(BM_LoopbackSweep)
    ->ArgName("workers")
    ->Arg(1)
    ->Arg(16)
    ->Arg(64)
    ->Arg(256)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
