// Event-store throughput: records per second with 1 and 4 writers, each writer on its own
// connection (as separate services would be), with 4 short strings and with 20 KB of raw data,
// one record per transaction and in batches of 16, 256 and 1,024. Also sources of one process,
// and the event-log writer of the services, which opens and closes its source for every record
// or batch. SizedLog: a log of a maximum of 64 KiB, 1 MiB and 20 MiB, each in a store of its
// own, with records of about 1 KB one per transaction and in batches of 10. Identities: what an
// identity costs a record that waited outside the log, in time and in the log's room.

#include <benchmark/benchmark.h>

#include <ctime>
#include <filesystem>
#include <memory>
#include <random>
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

// `size` records of `source` of the size the syslog worker writes.
std::vector<el::NewEvent> syslogBatch(std::size_t size, const std::string& source) {
  std::vector<el::NewEvent> batch(size);
  for (auto& event : batch) {
    event.source = source;
    event.computer = el::localComputerName();
    event.eventId = 500;
    event.eventType = el::event_type::kInformation;
    event.category = 1;
    event.strings = {"localhost", "local0", "info",
                     "Dec 12 14:00:00 benchhost load: message 123456 t=1765548000000000000"};
  }
  return batch;
}

// Records of the size the syslog worker writes, state.range(0) per transaction.
void Batched(benchmark::State& state) {
  auto store = el::EventStore::open(storeDirectory(), el::kApplicationLog, el::Access::kReadWrite);
  if (!store) {
    state.SkipWithError(store.status().toString().c_str());
    return;
  }
  std::vector<el::NewEvent> batch = syslogBatch(static_cast<std::size_t>(state.range(0)),
                                                "Bench " + std::to_string(state.thread_index()));
  for (auto _ : state) {
    const std::int64_t now = std::time(nullptr);
    for (auto& event : batch) event.timeGenerated = now;
    auto n = (*store)->appendBatch(batch);
    if (!n) {
      state.SkipWithError(n.status().toString().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(Batched)->Arg(16)->Arg(256)->Arg(1024)->Threads(1)->Threads(4)->UseRealTime();

// A log of state.range(0) KiB at most, written state.range(1) records of about 1 KB at a time.
void SizedLog(benchmark::State& state) {
  testsupport::TempRoot root;
  auto store =
      el::EventStore::open(root.path() / "eventlog", el::kApplicationLog, el::Access::kReadWrite);
  if (!store) {
    state.SkipWithError(store.status().toString().c_str());
    return;
  }
  (*store)->setMaximumSize(static_cast<std::uint64_t>(state.range(0)) << 10);
  std::vector<el::NewEvent> batch(static_cast<std::size_t>(state.range(1)));
  for (auto& event : batch) {
    event.source = "Bench";
    event.computer = el::localComputerName();
    event.eventId = 500;
    event.eventType = el::event_type::kInformation;
    event.strings = {"localhost", "local0", "info", std::string(1000, 'm')};
  }
  for (auto _ : state) {
    const std::int64_t now = std::time(nullptr);
    for (auto& event : batch) event.timeGenerated = now;
    auto n = (*store)->appendBatch(batch);
    if (!n) {
      state.SkipWithError(n.status().toString().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(1));
}
BENCHMARK(SizedLog)
    ->ArgsProduct({{64, 1024, 20 * 1024}, {1, 10}})
    ->ArgNames({"maxKiB", "batch"})
    ->MinTime(2)
    ->UseRealTime();

// Batches of state.range(0) records of the syslog worker's size, in a log of their own:
// without identities (state.range(1) 0), each with a new one as a record read back from a buffer
// file carries (1), each with one the log holds already, as a file copied back brings (2), or
// each with a new one that does not follow the one before (3: a stem of its own, as records of
// many writers mixed). The counter "bytes" is the log's file per record stored once the
// connection has closed.
void Identities(benchmark::State& state) {
  const auto batchSize = static_cast<std::size_t>(state.range(0));
  const std::int64_t kind = state.range(1);
  testsupport::TempRoot root;
  const auto directory = root.path() / "eventlog";
  auto store = el::EventStore::open(directory, el::kApplicationLog, el::Access::kReadWrite);
  if (!store) {
    state.SkipWithError(store.status().toString().c_str());
    return;
  }
  std::vector<el::NewEvent> batch = syslogBatch(batchSize, "Bench");
  const std::uint64_t stem = el::RecordIdentity::randomStem();
  std::mt19937_64 stems(stem);
  std::uint64_t sequence = 0;
  std::uint64_t stored = 0;
  const auto identify = [&] {
    for (auto& event : batch) {
      if (kind == 3) {
        event.identity = el::RecordIdentity::of(stems(), 1);
      } else if (kind != 0) {
        event.identity = el::RecordIdentity::of(stem, ++sequence);
      }
    }
  };
  if (kind == 2) {
    identify();
    if (auto n = (*store)->appendBatch(batch); !n) {
      state.SkipWithError(n.status().toString().c_str());
      return;
    }
    stored += batchSize;
  }
  for (auto _ : state) {
    const std::int64_t now = std::time(nullptr);
    for (auto& event : batch) event.timeGenerated = now;
    if (kind == 1 || kind == 3) identify();
    auto n = (*store)->appendBatch(batch);
    if (!n) {
      state.SkipWithError(n.status().toString().c_str());
      break;
    }
    if (kind != 2) stored += batchSize;
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  store->reset();  // the last connection moves the write-ahead log into the file
  std::error_code error;
  const auto bytes =
      std::filesystem::file_size(el::EventStore::logFile(directory, el::kApplicationLog), error);
  state.counters["bytes"] = stored == 0 || error ? 0.0 : static_cast<double>(bytes) / stored;
}
BENCHMARK(Identities)
    ->ArgsProduct({{1, 1024}, {0, 1, 2, 3}})
    ->ArgNames({"batch", "identities"})
    ->UseRealTime();

// The services' writer in batches of state.range(0), as the event-log worker uses it.
void LoggingBatch(benchmark::State& state) {
  (void)storeDirectory();  // sets CORVANE_ROOT
  static brellix::logging::Logging log(L"Corvane Network Services");
  for (auto _ : state) {
    if (!log.beginBatch()) {
      state.SkipWithError("another thread holds the batch");
      break;
    }
    for (std::int64_t i = 0; i < state.range(0); ++i) {
      log.addString("localhost");
      log.addString("local0");
      log.addString("info");
      log.addString("Dec 12 14:00:00 benchhost load: message 123456 t=1765548000000000000");
      // Collected: true until the commit.
      (void)log.report(1, 500, brellix::logging::ReportType::Information, 0);
    }
    if (!log.commitBatch()) {
      state.SkipWithError("commit failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(LoggingBatch)->Arg(16)->Arg(64)->Arg(256)->Arg(1024)->UseRealTime();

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
    if (!log.report(1, 160, brellix::logging::ReportType::Error, 0)) {
      state.SkipWithError("report failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(LoggingReport)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
