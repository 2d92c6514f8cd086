// Alert charts per second with their latency percentiles, against gnuplot's pngcairo terminal
// drawing the same data (lines, points and a smoothed curve) in the same run, and one refresh of
// the local counter collector over every process with 500 extra processes running.
//
// Usage: performance_chart_bench [charts per size, default 300]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "performance/event_logger.h"
#include "performance/performance.h"
#include "performance/performance_chart.h"

namespace {

using Clock = std::chrono::steady_clock;
using brellix::corvane::performance::PerformanceChart;

// All zeros stand for no measurement: gnuplotCharts returns them when it has no chart times, and
// main then prints a ratio of 0.00.
struct Percentiles {
  double p50 = 0;
  double p99 = 0;
  double perSecond = 0;
};

// Takes its own copy because it sorts it. There must be at least one sample, since the percentile
// lookup and the rate both depend on the count.
Percentiles summarise(std::vector<double> milliseconds) {
  std::sort(milliseconds.begin(), milliseconds.end());
  double total = 0;
  for (double m : milliseconds) total += m;
  // Picks a measured sample by rank, without interpolation: of 250 times, q 0.50 gives index 125
  // and q 0.99 gives 247 (247.5 cut down). The min keeps a q of 1 on the last sample.
  auto at = [&](double q) {
    return milliseconds[std::min(milliseconds.size() - 1,
                                 static_cast<std::size_t>(q * milliseconds.size()))];
  };
  // The rate comes from the summed times, not the median, so slow outliers lower it: 300 charts in
  // 600 ms make 500 per second.
  return {at(0.50), at(0.99), 1000.0 * milliseconds.size() / total};
}

// The same count gives the same values in every run. They stay between 10 and 74: a sine of 30
// around 40, plus a sawtooth of 0 to 4.
std::vector<double> series(std::size_t count) {
  std::vector<double> values(count);
  for (std::size_t i = 0; i < count; ++i) {
    values[i] = 40 + 30 * std::sin(i / 7.0) + static_cast<double>(i % 5);
  }
  return values;
}

Percentiles ourCharts(const std::vector<double>& values, int charts) {
  // The writer's own chart set-up; it writes no record here.
  const brellix::corvane::performance::EventLogger logger("bench", "");
  std::vector<double> times;
  for (int i = 0; i < charts; ++i) {
    // The clock starts before the chart is constructed, so its set-up counts towards each sample.
    // It is read again before chart and png are destroyed, so their release does not.
    const auto start = Clock::now();
    PerformanceChart chart;
    const std::vector<std::uint8_t> png =
        logger.buildChart(chart, values.data(), values.size(),
                          "Processor(_Total)\\% Processor Time", L"", 60, "bench");
    if (png.empty()) {
      std::fprintf(stderr, "chart failed: %s\n", chart.lastError().c_str());
      std::exit(1);
    }
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return summarise(times);
}

// gnuplot draws the charts in one process and prints a time stamp after each.
Percentiles gnuplotCharts(const std::vector<double>& values, int charts,
                          const std::filesystem::path& work) {
  const auto data = work / "data.txt";
  {
    std::ofstream out(data);
    for (std::size_t i = 0; i < values.size(); ++i) out << i + 1 << ' ' << values[i] << '\n';
  }
  const auto script = work / "charts.gp";
  {
    std::ofstream out(script);
    // One stamp is printed before the loop, so gnuplot's start-up stays out of the times, and n
    // charts yield n + 1 stamps. "unset output" closes the PNG before the next stamp, so finishing
    // the file is part of the chart's time.
    out << "set terminal pngcairo size 600,310 font 'Liberation Sans,8'\n"
        << "set title 'bench: Processor(_Total)\\% Processor Time'\n"
        << "set grid ytics\nunset key\n"
        << "set print '-'\nprint sprintf('%.6f', time(0.0))\n"
        << "do for [i=1:" << charts << "] {\n"
        << "  set output '" << (work / "chart.png").string() << "'\n"
        << "  plot '" << data.string() << "' with linespoints pt 7 ps 0.5 lc rgb '#316AC5', '"
        << data.string() << "' smooth csplines lw 2 lc rgb '#FFA500'\n"
        << "  unset output\n"
        << "  print sprintf('%.6f', time(0.0))\n}\n";
  }
  const std::string command = "gnuplot " + script.string();
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  std::vector<double> stamps;
  char line[128];
  while (std::fgets(line, sizeof line, pipe) != nullptr) stamps.push_back(std::atof(line));
  ::pclose(pipe);
  std::vector<double> times;
  // Each time is the gap between neighbouring stamps, turned from seconds to milliseconds:
  // 12.500000 and 12.504000 give 4 ms.
  for (std::size_t i = 1; i < stamps.size(); ++i) {
    times.push_back(1000 * (stamps[i] - stamps[i - 1]));
  }
  // popen succeeds once the shell starts, so a gnuplot that is not installed shows up only here,
  // as a lack of stamps.
  if (times.empty()) return {};
  return summarise(times);
}

double collectorRefreshMilliseconds(int extraProcesses, int refreshes) {
  std::vector<pid_t> children;
  for (int i = 0; i < extraProcesses; ++i) {
    const pid_t pid = ::fork();
    // The child must never leave this branch, or it would go on forking in the loop. _exit also
    // skips the flush of stdio buffers copied from the parent, which would print the table twice.
    if (pid == 0) {
      ::pause();
      ::_exit(0);
    }
    children.push_back(pid);
  }
  brellix::system::performance::PerformanceCounterSpec spec;
  spec.classify("Process(*)\\% Processor Time");
  spec.setWindowsPath("Process(*)\\% Processor Time");
  brellix::system::performance::Performance collector(spec, 10, 0, nullptr);
  std::vector<double> times;
  bool error = false;
  for (int i = 0; i < refreshes; ++i) {
    const auto start = Clock::now();
    (void)collector.getUpdatedValues(error, true);
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  const std::size_t instances = collector.getInstances().size();
  for (pid_t pid : children) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  std::sort(times.begin(), times.end());
  std::printf(
      "collector refresh, Process(*)\\%% Processor Time, %zu instances: p50 %.2f ms, "
      "max %.2f ms\n",
      instances, times[times.size() / 2], times.back());
  // The upper median: with 20 refreshes, index 10, the eleventh smallest.
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int charts = argc > 1 ? std::atoi(argv[1]) : 300;
  // The process id keeps the files of simultaneous runs apart.
  const auto work =
      std::filesystem::temp_directory_path() / ("chart_bench_" + std::to_string(::getpid()));
  std::filesystem::create_directories(work);
  std::printf("%-7s | %-28s | %-28s | %s\n", "points", "ours: charts/s  p50  p99 (ms)",
              "gnuplot: charts/s  p50  p99", "ratio (charts/s)");
  for (std::size_t points : {60u, 250u, 1000u}) {
    const std::vector<double> values = series(points);
    const Percentiles ours = ourCharts(values, charts);
    const Percentiles gnuplot = gnuplotCharts(values, charts, work);
    std::printf("%-7zu | %8.0f  %6.2f  %6.2f      | %8.0f  %6.2f  %6.2f          | %.2f\n", points,
                ours.perSecond, ours.p50, ours.p99, gnuplot.perSecond, gnuplot.p50, gnuplot.p99,
                gnuplot.perSecond > 0 ? ours.perSecond / gnuplot.perSecond : 0.0);
  }
  std::filesystem::remove_all(work);
  // Run after the charts, so the extra processes do not exist while those are timed.
  collectorRefreshMilliseconds(500, 20);
  return 0;
}
