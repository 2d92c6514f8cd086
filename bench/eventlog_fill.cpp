// Fills an event log for the listing bench (bench/eventlog_listing.sh): records of the size the
// syslog worker writes, in transactions of 1,000, under a source whose message table is
// published, until the log's file holds the size asked for.
//
//   eventlog_fill STORE_DIR MIB
//
// The log is "Application" in STORE_DIR (created); a log there already is filled further.

#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_args.h"
#include "platform/eventlog/event_store.h"

namespace el = platform::eventlog;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: eventlog_fill STORE_DIR MIB\n");
    return 2;
  }
  try {
    const std::filesystem::path directory = argv[1];
    const auto bytes = static_cast<std::uint64_t>(bench::number(argv[2], "MIB", 1, 65536)) << 20;
    auto store = el::EventStore::open(directory, el::kApplicationLog, el::Access::kReadWrite);
    if (!store) throw std::runtime_error(store.status().toString());
    el::MessageTable table;
    table[el::language::kEnglish][1] = "Syslog\r\n";
    table[el::language::kEnglish][500] =
        "Syslog message from %1 (facility %2, severity %3):%n%4\r\n";
    table[el::language::kGerman][500] = "Syslog-Meldung von %1 (Facility %2, Schwere %3):%n%4\r\n";
    if (auto published = (*store)->publishMessageTable("Bench Syslog", table); !published) {
      throw std::runtime_error(published.toString());
    }
    std::vector<el::NewEvent> batch(1000);
    std::uint64_t written = 0;
    const auto file = el::EventStore::logFile(directory, el::kApplicationLog);
    for (;;) {
      struct stat info {};
      if (::stat(file.c_str(), &info) == 0 && static_cast<std::uint64_t>(info.st_size) >= bytes) {
        break;
      }
      for (auto& event : batch) {
        event.timeGenerated = std::time(nullptr);
        event.source = "Bench Syslog";
        event.computer = el::localComputerName();
        event.eventId = 500;
        event.eventType = el::event_type::kInformation;
        event.category = 1;
        event.strings = {"192.0.2.7", "local0", "info",
                         "Dec 12 14:00:00 benchhost load: message " + std::to_string(written++) +
                             " t=1765548000000000000"};
      }
      if (auto appended = (*store)->appendBatch(batch); !appended) {
        throw std::runtime_error(appended.status().toString());
      }
    }
    std::printf("%llu\n", static_cast<unsigned long long>(written));
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "eventlog_fill: %s\n", e.what());
    return 1;
  }
}
