// Throughput of the per-message helpers: the address filter asked for every syslog sender and
// trap, XML escaping of every buffered message, and the status-file reader.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "agentconfig/flat_file.h"
#include "agentconfig/ip_address_filter.h"
#include "servicecore/text_utilities.h"
#include "testsupport/temp_dir.h"

namespace {

// Times three helpers over inputs built before the timing loop, so setup stays out of the figures.
// DoNotOptimize keeps the compiler from dropping results nobody reads. The filter case runs with
// 1, 16 and 256 distinct /16 networks to show how cost grows with the list, while the other two
// report bytes per second from their input size.
void BM_FilterIsAllowedText(benchmark::State& state) {
  brellix::ipaddressfilter::IpAddressFilterImpl filter;
  for (int i = 0; i < state.range(0); ++i) {
    if (!filter.addInclude("10." + std::to_string(i % 256) + ".0.0/16").isOk()) {
      state.SkipWithError("addInclude failed");
      return;
    }
  }
  const std::string sender = "192.168.17.42";  // refused: walks every entry
  for (auto _ : state) benchmark::DoNotOptimize(filter.isAllowed(sender));
}
BENCHMARK(BM_FilterIsAllowedText)->Arg(1)->Arg(16)->Arg(256);

void BM_XmlEscape(benchmark::State& state) {
  // Doubling takes the 81-byte line past 1024: 162, 324, 648, then 1296 bytes of input per call.
  std::string message =
      "<134>Oct 11 22:14:15 host su: 'su root' failed for user on /dev/pts/8 & \"retry\"\r\n";
  while (message.size() < 1024) message += message;
  for (auto _ : state) benchmark::DoNotOptimize(brellix::xmlEscape(message));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * message.size()));
}
BENCHMARK(BM_XmlEscape);

void BM_FlatFileReadLine(benchmark::State& state) {
  testsupport::TempDir dir("flatfile-bench");
  const std::string path = (dir.path() / "status.tmp").string();
  std::size_t bytes = 0;
  {
    // The inner scope closes the stream, which flushes the file before it is opened for reading.
    std::ofstream out(path, std::ios::binary);
    for (int i = 0; i < 11000; ++i) {
      const std::string line = "host" + std::to_string(i) + ".example.net:1:0:0:1700000000\r\n";
      out << line;
      bytes += line.size();
    }
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  CFlatFile file(fd, CFlatFile::kDelimiterCrLf, 8192);
  std::string line;
  for (auto _ : state) {
    // A pass reads until no line is left, so without going back to the start later passes would
    // measure nothing.
    if (!file.Rewind()) state.SkipWithError("rewind failed");
    while (file.ReadLine(line, true)) benchmark::DoNotOptimize(line);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  file.Close();
  ::close(fd);
}
BENCHMARK(BM_FlatFileReadLine);

}  // namespace

BENCHMARK_MAIN();
