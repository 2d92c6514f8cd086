// Event-store throughput: records per second with 1 and 4 writers, each writer on its own
// connection (as separate services would be), with 4 short strings and with 20 KB of raw data.
// Also sources of one process, and the event-log writer of the services, which opens and closes
// its source for every record.

#include <benchmark/benchmark.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "platform/eventlog/event_source.h"
#include "platform/eventlog/event_store.h"
#include "servicecore/logging.h"
#include "testsupport/temp_dir.h"

namespace {

namespace el = platform::eventlog;

// One CORVANE_ROOT for the whole program: the runs share its store, as services share a
// machine's.
const std::filesystem::path& storeDirectory() {
  static testsupport::TempRoot root;
  static const std::filesystem::path directory = root.path() / "eventlog";
  return directory;
}

// Each writer has its own connection, as separate processes would.
void writeRecords(benchmark::State& state, std::size_t dataBytes) {
  auto store = el::EventStore::open(storeDirectory(), el::kApplicationLog, el::Access::kReadWrite);
  if (!store) {
    state.SkipWithError(store.status().toString().c_str());
    return;
  }
  std::vector<std::uint8_t> data(dataBytes, 0x5a);
  el::NewEvent event;
  event.source = "Bench " + std::to_string(state.thread_index());
  event.computer = el::localComputerName();
  event.eventId = 160;
  event.eventType = el::event_type::kError;
  event.category = 1;
  event.strings = {"Syslog", "50001", "udp", "192.0.2.1"};
  event.data = data;
  for (auto _ : state) {
    event.timeGenerated = std::time(nullptr);
    auto n = (*store)->append(event);
    if (!n) {
      state.SkipWithError(n.status().toString().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void ShortStrings(benchmark::State& state) { writeRecords(state, 0); }
BENCHMARK(ShortStrings)->Threads(1)->Threads(4)->UseRealTime();

void RawData20K(benchmark::State& state) { writeRecords(state, 20 * 1024); }
BENCHMARK(RawData20K)->Threads(1)->Threads(4)->UseRealTime();

// Sources of one process share its connection to the log.
void SourcesInOneProcess(benchmark::State& state) {
  auto source = el::EventSource::open(storeDirectory(), el::kApplicationLog,
                                      "Bench " + std::to_string(state.thread_index()));
  if (!source) {
    state.SkipWithError(source.status().toString().c_str());
    return;
  }
  const std::vector<std::string> strings = {"Syslog", "50001", "udp", "192.0.2.1"};
  for (auto _ : state) {
    auto n = (*source)->report(el::event_type::kError, 1, 160, strings, {});
    if (!n) {
      state.SkipWithError(n.status().toString().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(SourcesInOneProcess)->Threads(1)->Threads(4)->UseRealTime();

// The writer of the services: one object shared by the threads, source opened per record.
void LoggingReport(benchmark::State& state) {
  (void)storeDirectory();  // sets CORVANE_ROOT
  static brellix::logging::Logging log(L"Corvane Network Services");
  for (auto _ : state) {
    log.addString("Syslog");
    log.addString("50001");
    log.addString("udp");
    log.addString("192.0.2.1");
    if (!log.report(1, 160, 2, 0)) {
      state.SkipWithError("report failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(LoggingReport)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
