// The queue of the network services: items per second from 1 and 3 producers through the queue
// manager and an event-log worker into the event store (event 500 through the syslog logic), the
// time of one manager pass over 10,000 and 50,000 queued items, and records per second written to
// a buffer file and read back from one (each record framed and checked).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/paths.h"
#include "networkservices/syslog_logic.h"
#include "servicecore/buffer_file.h"
#include "servicecore/buffer_record_reader.h"
#include "servicecore/file_based_xml_buffer.h"
#include "servicecore/logging_xml.h"
#include "servicecore/network_services_constants.h"
#include "servicecore/queue_manager.h"
#include "servicecore/text_utilities.h"
#include "servicecore/thread_event_log.h"
#include "testsupport/temp_dir.h"

namespace {

namespace cv = brellix::corvane;
using Message = brellix::syslog::SyslogMessage;

// One CORVANE_ROOT for the whole program.
void useRoot() {
  static testsupport::TempRoot root;
  brellix::paths::resetCorvaneRoot();
}

Message message(int i, const brellix::ReceiverId& receiver) {
  Message m;
  m.timestamp = 1700000000 + i;
  m.senderIP = "192.0.2.1";
  m.senderHostname = "sender";
  m.facilityName = "local4";
  m.severityNumber = 6;
  m.severityName = "info";
  m.messageText = "benchmark message " + std::to_string(i);
  m.setReceivers({receiver});
  return m;
}

// Items from `state.range(0)` producers, 20,000 per producer and iteration, until every one is
// an event record; with state.range(1) the worker writes batches, as the listener's does.
void QueueToEventStore(benchmark::State& state) {
  useRoot();
  const int producers = static_cast<int>(state.range(0));
  const bool isBatched = state.range(1) != 0;
  constexpr int kPerProducer = 20000;
  auto manager = std::make_shared<cv::QueueManager>();
  const brellix::ReceiverId output = brellix::newUuid();
  cv::syslog::CorvaneSyslogLogic logic;
  brellix::corvane::configuration::syslog::EventLogSettings settings;
  settings.enabled = true;
  settings.receiverId = output;
  settings.filter.mode = 2;
  logic.setEventLogSettings(settings);
  std::atomic<long> written{0};
  // The worker thread's: whether a batch is open and how many records it collected.
  bool isInBatch = false;
  long collected = 0;
  using Worker = cv::ThreadEventLog<Message>;
  Worker::BatchHooks batches;
  if (isBatched) {
    batches = Worker::batchesOf(logic.eventLog());
    batches.begin = [&, begin = batches.begin] { return isInBatch = begin(); };
    batches.seal = [&, seal = batches.seal]() -> Worker::BatchWrite {
      Worker::BatchWrite write = seal();
      const long count = std::exchange(collected, 0);
      isInBatch = false;
      return [&written, write, count] {
        const Worker::Written outcome = write();
        written += outcome.isCommitted ? count : static_cast<long>(outcome.stored);
        return outcome;
      };
    };
    batches.discard = [&, discard = batches.discard] {
      discard();
      isInBatch = false;
      collected = 0;
    };
  }
  Worker worker(
      manager, output,
      [&](const Message& m) {
        const bool isWritten = logic.processEventLog(m);
        if (isInBatch) {
          ++collected;
        } else {
          ++written;
        }
        return isWritten;
      },
      nullptr, "bench", batches);
  worker.start();
  long expected = 0;
  for (auto _ : state) {
    expected += static_cast<long>(producers) * kPerProducer;
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
      threads.emplace_back([&, p] {
        for (int i = 0; i < kPerProducer; ++i) {
          manager->addSyslogMessage(message(p * kPerProducer + i, output), false);
        }
      });
    }
    for (auto& thread : threads) thread.join();
    while (written < expected) std::this_thread::yield();
  }
  state.SetItemsProcessed(static_cast<long>(state.iterations()) * producers * kPerProducer);
}
BENCHMARK(QueueToEventStore)
    ->Args({1, 0})
    ->Args({3, 0})
    ->Args({1, 1})
    ->Args({3, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// One pass of the manager over a queue whose items wait for a receiver that has not taken them.
void ManagerPass(benchmark::State& state) {
  useRoot();
  cv::QueueManager manager(false);
  const brellix::ReceiverId slow = brellix::newUuid();
  for (long i = 0; i < state.range(0); ++i) manager.addSyslogMessage(message(0, slow), false);
  manager.runCycle();  // the size warning of a large queue, once
  for (auto _ : state) manager.runCycle();
  state.SetItemsProcessed(static_cast<long>(state.iterations()) * state.range(0));
}
BENCHMARK(ManagerPass)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

// 100,000 syslog records written to a buffer file in batches of 1,024, as a spill writes them;
// with state.range(0) 1, as on the event log's disk: each batch looks at the room left (a room
// kept), and each 4 MiB the file goes under another name and a new one begins.
void WriteBufferFile(benchmark::State& state) {
  useRoot();
  const std::string folder = brellix::paths::productTempFolder().string();
  const std::string path = folder + "/bench.xml";
  const QString element = QString::fromLatin1(brellix::constants::kSyslogBufferPath);
  const brellix::ReceiverId receiver = brellix::newUuid();
  std::vector<brellix::logging::LoggingXml::Record> batch;
  for (int i = 0; i < 1024; ++i)
    batch.push_back({element, message(i, receiver).toXmlRecord(receiver), {}});
  constexpr int kBatches = 98;
  const bool isOnTheLogsDisk = state.range(0) == 1;
  int handed = 0;
  const auto removeHanded = [&] {
    for (; handed > 0; --handed) {
      std::filesystem::remove(folder + "/bench-" + std::to_string(handed - 1) + ".xml");
    }
  };
  for (auto _ : state) {
    std::filesystem::remove(path);
    removeHanded();
    brellix::logging::LoggingXml writer(element, QString::fromStdString(path), nullptr);
    if (isOnTheLogsDisk) {
      writer.setRoomKept(1 << 20);
      writer.setFileBound(4 << 20, [&](brellix::logging::BufferFile& file) {
        const std::string to = folder + "/bench-" + std::to_string(handed++) + ".xml";
        std::string error;
        if (!brellix::logging::renameBufferFile(file.path(), to, error)) return false;
        file.setPath(to);
        return true;
      });
    }
    for (int i = 0; i < kBatches; ++i) {
      platform::Status status;
      benchmark::DoNotOptimize(writer.write(batch, status));
    }
    // The document took a name with its salt.
    writer.finish();
    std::filesystem::remove(writer.currentFileName().toStdString());
  }
  removeHanded();
  state.SetItemsProcessed(static_cast<long>(state.iterations()) * kBatches * 1024);
}
BENCHMARK(WriteBufferFile)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The records of such a file read back, each checked and parsed into its fields; with
// state.range(0) 1, of a file of the older layout (no frames), as earlier versions wrote it.
void ReadBufferFile(benchmark::State& state) {
  useRoot();
  const QString element = QString::fromLatin1(brellix::constants::kSyslogBufferPath);
  const brellix::ReceiverId receiver = brellix::newUuid();
  constexpr int kRecords = 100352;
  std::string path = brellix::paths::productTempFolder().string() + "/bench-read.xml";
  std::filesystem::remove(path);
  if (state.range(0) == 0) {
    std::vector<brellix::logging::LoggingXml::Record> batch;
    for (int i = 0; i < 1024; ++i) {
      batch.push_back({element, message(i, receiver).toXmlRecord(receiver), {}});
    }
    brellix::logging::LoggingXml writer(element, QString::fromStdString(path), nullptr);
    for (int i = 0; i < kRecords / 1024; ++i) {
      platform::Status status;
      (void)writer.write(batch, status);
    }
    // The document took a name with its salt.
    writer.finish();
    std::filesystem::remove(path);
    path = writer.currentFileName().toStdString();
  } else {
    std::string bytes = "<?xml version=\"1.0\" ?>\r\n<networkservices>\r\n";
    for (int i = 0; i < kRecords; ++i) {
      bytes += brellix::logging::LoggingXml::recordBytes(
          element, message(i % 1024, receiver).toXmlRecord(receiver));
    }
    bytes += "</networkservices>\r\n";
    brellix::logging::BufferFile file;
    if (!file.open(path, true) || !file.writeAt(0, bytes)) state.SkipWithError("write");
  }
  for (auto _ : state) {
    brellix::logging::BufferFile file;
    if (!file.openForReading(path)) state.SkipWithError(file.lastError().c_str());
    brellix::logging::BufferRecordReader reader(
        file, {QString::fromLatin1(brellix::constants::kSyslogRecordPath)});
    std::vector<brellix::logging::BufferRecordReader::Record> records;
    std::size_t read = 0;
    for (;;) {
      records.clear();
      const auto step = reader.read(1024, records);
      read += records.size();
      if (step != brellix::logging::BufferRecordReader::Step::More) break;
    }
    if (read != kRecords) state.SkipWithError("not every record was read back");
  }
  std::filesystem::remove(path);
  state.SetItemsProcessed(static_cast<long>(state.iterations()) * kRecords);
}
BENCHMARK(ReadBufferFile)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// A folder of buffer files as a stop under a held event log leaves it: `count` syslog records
// written by the buffer's own writer for a receiver that takes nothing (files handed on at the
// writer's bound, each named with its salt). `damage` 1 zeroes a page amid the first file; 2
// joins the second file onto the first, under the first's name (the second and its note gone).
// False, with why in `error`, when the folder is not so.
bool makeBacklogFolder(const std::filesystem::path& folder, int count, int damage,
                       std::string& error) {
  namespace fs = std::filesystem;
  fs::create_directories(folder);
  {
    cv::FileBasedXmlBufferNetworkServices writer([](auto&) { return false; });
    writer.setBackupFolder(QString::fromStdString(folder.string()));
    writer.setBaseName("cv_networkservices_backup");
    if (!writer.verifyBackupDirectory()) return error = "the folder cannot be used", false;
    const brellix::ReceiverId receiver = brellix::newUuid();
    writer.enterReceiver(receiver, 0);
    std::vector<Message> batch;
    for (int start = 0; start < count; start += 1024) {
      batch.clear();
      for (int i = start; i < std::min(count, start + 1024); ++i) {
        batch.push_back(message(i, receiver));
      }
      std::vector<Message*> items;
      for (Message& m : batch) items.push_back(&m);
      for (bool isIn : writer.appendItems(items)) {
        if (!isIn) return error = "a record was not written", false;
      }
    }
  }
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().extension() == ".xml") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  if (damage != 0 && files.size() < 2) return error = "fewer than two files", false;
  if (damage == 1) {
    brellix::logging::BufferFile file;
    const std::uintmax_t size = fs::file_size(files[0]);
    if (!file.open(files[0].string(), false) ||
        !file.writeAt(static_cast<std::int64_t>((size / 2) & ~std::uintmax_t{4095}),
                      std::string(4096, '\0'))) {
      return error = "cannot zero a page", false;
    }
  } else if (damage == 2) {
    std::ifstream in(files[1], std::ios::binary);
    std::ofstream out(files[0], std::ios::binary | std::ios::app);
    out << in.rdbuf();
    if (!out.flush()) return error = "cannot join the files", false;
    fs::remove(files[1]);
    std::error_code ignored;
    fs::remove(files[1].string() + ".progress", ignored);
  }
  return true;
}

// A backlog folder of state.range(0) records (damaged as makeBacklogFolder's state.range(1)
// says) read back through the buffer of the network services, pass after pass on this thread as
// the monitor makes them, every record taken and stored, until no buffer file is left. The work
// of the read-back is what readBackupFiles does (bench/readback_instructions.sh counts its
// instructions under callgrind); "taken" and "lost" say what became of the records. With
// CORVANE_READBACK_FOLDER the folder read is a copy of that one (made there when missing), so
// that two builds read the same bytes: salts and identities are random, and a record's parse
// costs a little more or less by its bytes.
void ReadBackFolder(benchmark::State& state) {
  namespace fs = std::filesystem;
  useRoot();
  const int count = static_cast<int>(state.range(0));
  const int damage = static_cast<int>(state.range(1));
  const fs::path work = brellix::paths::productTempFolder() / "bench-readback";
  fs::remove_all(work);
  const char* given = std::getenv("CORVANE_READBACK_FOLDER");
  const fs::path source = given != nullptr ? fs::path(given) : work / "source";
  std::string error;
  if (!fs::exists(source) && !makeBacklogFolder(source, count, damage, error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  std::size_t taken = 0;
  std::size_t lost = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(work / "read");
    fs::create_directories(work);
    fs::copy(source, work / "read", fs::copy_options::recursive);
    std::vector<std::shared_ptr<brellix::ItemCustody>> custodies;
    taken = 0;
    auto buffer = std::make_unique<cv::FileBasedXmlBufferNetworkServices>(
        [&](std::vector<cv::FileBasedXmlBufferNetworkServices::ReadBack>& records) {
          taken += records.size();
          for (auto& record : records) custodies.push_back(std::move(record.custody));
          return true;
        });
    buffer->setBackupFolder(QString::fromStdString((work / "read").string()));
    buffer->setBaseName("cv_networkservices_backup");
    // The passes are this thread's: no monitor runs beside them.
    buffer->setShuttingDown();
    if (!buffer->verifyBackupDirectory()) state.SkipWithError("the folder cannot be used");
    // One output for every run: records are readdressed to it.
    buffer->enterEventLogOutput(
        cv::ItemKind::SyslogMessage,
        brellix::uuidFromQString(QStringLiteral("{6d1f2c3a-4b5e-4f60-8a71-92b3c4d5e6f7}")));
    state.ResumeTiming();
    for (int pass = 0; pass < 100000 && buffer->filesLeft().count > 0; ++pass) {
      buffer->readBackupFiles();
      // The event log stored what was taken.
      for (const auto& custody : custodies) {
        if (custody) custody->release(true, false);
      }
      custodies.clear();
    }
    state.PauseTiming();
    if (buffer->filesLeft().count > 0) state.SkipWithError("buffer files are left");
    lost = buffer->unreadableRecords();
    buffer.reset();
    state.ResumeTiming();
  }
  if (damage == 0 && (taken != static_cast<std::size_t>(count) || lost != 0)) {
    state.SkipWithError("not every record was read back");
  }
  fs::remove_all(work);
  state.counters["taken"] = static_cast<double>(taken);
  state.counters["lost"] = static_cast<double>(lost);
  state.SetItemsProcessed(static_cast<long>(state.iterations()) * count);
}
BENCHMARK(ReadBackFolder)
    ->ArgsProduct({{20000, 100000}, {0, 1, 2}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
