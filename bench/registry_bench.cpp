// Registry store: single-value reads, sets on small and large stores against plain SQLite, and
// the import of a large generated .reg file.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/registry/encoding.h"
#include "platform/registry/reg_file.h"
#include "platform/registry/registry.h"
#include "testsupport/temp_dir.h"

namespace {

namespace reg = platform::registry;

// Times the registry store: each benchmark builds its store in a temporary directory of its own,
// fills it outside the timed part, and then repeats one operation on it. The import, export and
// BM_SetValue runs get their contents from generateRegFile, so the key counts they report are the
// numbers passed to it. The statuses handed to check end the process on failure, so a failed set
// or import never turns into a fast figure. BM_SetOnStoreOfSize runs the same row change through
// SQLite directly, as the yardstick for the machine store.
void check(const platform::Status& status) {
  if (!status) {
    std::fprintf(stderr, "%s\n", status.toString().c_str());
    std::abort();
  }
}

// A version 5.00 file of `keys` keys below the product key of `root`, five values each, as
// UTF-16LE.
std::vector<std::uint8_t> generateRegFile(int keys,
                                          const std::string& root = "HKEY_LOCAL_MACHINE") {
  std::string text = "Windows Registry Editor Version 5.00\r\n\r\n";
  // One hundred computers share a group: key 250 becomes Group2\Computer250, and 10000 keys make
  // 100 groups.
  for (int i = 0; i < keys; ++i) {
    std::string n = std::to_string(i);
    text += "[" + root + "\\Software\\brellix\\Corvane\\Filtergroups\\Group" +
            std::to_string(i / 100) + "\\Computer" + n + "]\r\n";
    text += "\"name\"=\"host-" + n + ".example.net\"\r\n";
    text +=
        "\"ip\"=\"10.0." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256) + "\"\r\n";
    text += "\"enabled\"=dword:00000001\r\n";
    text += "\"ports\"=hex(7):38,00,30,00,00,00,34,00,34,00,33,00,00,00,00,00\r\n";
    text += "\"options\"=hex:01,02,03,04,05,06,07,08\r\n\r\n";
  }
  // FF FE is the UTF-16LE byte order mark; the encoded text is appended behind it.
  std::vector<std::uint8_t> bytes = {0xFF, 0xFE};
  std::vector<std::uint8_t> body = reg::utf16ToBytes(reg::utf8ToUtf16(text));
  bytes.insert(bytes.end(), body.begin(), body.end());
  return bytes;
}

void BM_ReadSingleValue(benchmark::State& state) {
  testsupport::TempDir dir;
  auto hive = reg::Hive::openMachine(dir.path());
  check(hive.status());
  auto key =
      (*hive)->rootKey(reg::Access::Write)->createSubkey("Software\\brellix\\Corvane\\syslog");
  check(key.status());
  for (int i = 0; i < 50; ++i) {
    check(key->setValue("value" + std::to_string(i), reg::kTypeDword, reg::encodeDword(i)));
  }
  // The path is in other letter case than the one it was created with, so the run only goes on if
  // the lookup ignores case.
  auto reader = (*hive)
                    ->rootKey(reg::Access::Read)
                    ->openSubkey("SOFTWARE\\BRELLIX\\CORVANE\\SYSLOG", reg::Access::Read);
  check(reader.status());
  for (auto _ : state) {
    // Only the value lookup is timed, through a key handle opened once. DoNotOptimize keeps the
    // compiler from dropping the unused result.
    auto value = reader->getValue("VALUE25");
    benchmark::DoNotOptimize(value);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadSingleValue);

// Opening the key by path each time, as the flag-returning wrapper does for every read.
void BM_OpenKeyAndReadValue(benchmark::State& state) {
  testsupport::TempDir dir;
  reg::Registry registry(dir.path());
  auto key = registry.createKey(reg::Root::LocalMachine, "Software\\brellix\\Corvane\\syslog");
  check(key.status());
  check(key->setValue("PORT_UDP", reg::kTypeDword, reg::encodeDword(514)));
  for (auto _ : state) {
    // The handle lives for one iteration, so opening, reading and releasing the key are all in the
    // measured time.
    auto opened = registry.openKey(reg::Root::LocalMachine, "Software\\brellix\\Corvane\\syslog",
                                   reg::Access::Read);
    auto value = opened->getValue("PORT_UDP");
    benchmark::DoNotOptimize(value);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OpenKeyAndReadValue);

void BM_ImportGeneratedRegFile(benchmark::State& state) {
  const int keys = static_cast<int>(state.range(0));
  const std::vector<std::uint8_t> file = generateRegFile(keys);
  for (auto _ : state) {
    // Opening new stores is kept off the clock; each iteration imports into an empty store, as a
    // second import into the same one would overwrite existing values instead of adding them.
    state.PauseTiming();
    auto dir = std::make_unique<testsupport::TempDir>();
    reg::ImportTargets targets;
    targets.machine = *reg::Hive::openMachine(dir->path());
    targets.currentUser = *reg::Hive::openCurrentUser(dir->path());
    state.ResumeTiming();
    auto summary = reg::importRegData(file, targets);
    check(summary.status());
    state.PauseTiming();
    // The targets let go of both stores before the directory under them is removed, and both steps
    // are untimed.
    targets = {};
    dir.reset();
    state.ResumeTiming();
  }
  // Items are keys, not files: five iterations of 10000 keys count as 50000.
  state.SetItemsProcessed(state.iterations() * keys);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(file.size()));
  state.counters["keys"] = keys;
}
BENCHMARK(BM_ImportGeneratedRegFile)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(5);

// One value set in a transaction of its own, in a store of `keys` keys: the machine store, whose
// writer publishes the copy other users read after each commit, and a user's store, which has no
// such copy, side by side.
void BM_SetValue(benchmark::State& state) {
  // The first argument picks the store, 1 for the machine and 0 for the user; the second is the
  // number of keys already in it.
  const bool isMachine = state.range(0) == 1;
  const int keys = static_cast<int>(state.range(1));
  testsupport::TempDir dir;
  reg::ImportTargets targets;
  targets.machine = *reg::Hive::openMachine(dir.path());
  targets.currentUser = *reg::Hive::openCurrentUser(dir.path());
  const auto hive = isMachine ? targets.machine : targets.currentUser;
  // The root written into the generated file decides which store receives the keys, so it has to
  // match the hive chosen above; otherwise the timed store would stay almost empty.
  check(reg::importRegData(
            generateRegFile(keys, isMachine ? "HKEY_LOCAL_MACHINE" : "HKEY_CURRENT_USER"), targets)
            .status());
  auto key = hive->rootKey(reg::Access::Write)->createSubkey("Software\\Other\\syslog");
  check(key.status());
  std::uint32_t n = 0;
  // Counting n up gives each set a new value, so no commit rewrites the data already there.
  for (auto _ : state) check(key->setValue("PORT_UDP", reg::kTypeDword, reg::encodeDword(++n)));
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(isMachine ? "machine (with readers' copy)" : "user (no copy)");
}
BENCHMARK(BM_SetValue)
    ->ArgsProduct({{1, 0}, {10, 10000}})
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(1.0);

// Fills `commit`'s store to about `megabytes` MB in 64 KiB values.
constexpr std::size_t kFillValue = 64 * 1024;

// One value set in a transaction of its own on a small and a 20 MB store: the machine store
// (which publishes the pages each commit changed into the copy other users read) against a
// plain SQLite commit of the same row in a WAL database of the same size, with the same
// durability (synchronous=FULL), side by side.
void BM_SetOnStoreOfSize(benchmark::State& state) {
  const bool isPlain = state.range(0) == 1;
  const auto megabytes = static_cast<std::size_t>(state.range(1));
  // 20 MB gives 20 * 1024 * 1024 / 65536 = 320 values. An argument of 0 gives none, which is the
  // small store.
  const std::size_t fills = megabytes * 1024 * 1024 / kFillValue;
  const std::vector<std::uint8_t> fill(kFillValue, 0x5A);
  testsupport::TempDir dir;
  std::uint32_t n = 0;
  if (isPlain) {
    sqlite3* db = nullptr;
    if (sqlite3_open((dir.path() / "plain.db").c_str(), &db) != SQLITE_OK) std::abort();
    auto exec = [&](const char* sql) {
      if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
    };
    exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;");
    exec("CREATE TABLE vals(key INTEGER, name TEXT, data BLOB, PRIMARY KEY(key, name))");
    sqlite3_stmt* insert = nullptr;
    // One statement serves the fill and the timed sets. With (key, name) as primary key, OR
    // REPLACE keeps a single PORT_UDP row however often it is set.
    sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO vals VALUES(?1, ?2, ?3)", -1, &insert, nullptr);
    // One transaction around the whole fill costs one commit instead of 320.
    exec("BEGIN");
    for (std::size_t i = 0; i < fills; ++i) {
      // Fill rows use key 2 and the timed row key 1, so they never replace each other.
      sqlite3_bind_int64(insert, 1, 2);
      // The name is a temporary that dies with this statement, so SQLite must copy it; fill
      // outlives the insert and is bound without a copy.
      sqlite3_bind_text(insert, 2, ("fill" + std::to_string(i)).c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_blob(insert, 3, fill.data(), static_cast<int>(fill.size()), SQLITE_STATIC);
      if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
      sqlite3_reset(insert);
    }
    exec("COMMIT");
    for (auto _ : state) {
      const std::vector<std::uint8_t> data = reg::encodeDword(++n);
      // IMMEDIATE takes the write lock at BEGIN rather than at the insert.
      exec("BEGIN IMMEDIATE");
      sqlite3_bind_int64(insert, 1, 1);
      sqlite3_bind_text(insert, 2, "PORT_UDP", -1, SQLITE_STATIC);
      sqlite3_bind_blob(insert, 3, data.data(), static_cast<int>(data.size()), SQLITE_STATIC);
      if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
      sqlite3_reset(insert);
      exec("COMMIT");
    }
    // The statement goes first: sqlite3_close refuses to close a connection that still has one.
    sqlite3_finalize(insert);
    sqlite3_close(db);
    state.SetLabel("plain SQLite, " + std::to_string(megabytes) + " MB");
  } else {
    auto hive = reg::Hive::openMachine(dir.path());
    check(hive.status());
    auto fillKey = (*hive)->rootKey(reg::Access::Write)->createSubkey("Software\\Vendor\\Fill");
    check(fillKey.status());
    // The counterpart of BEGIN and COMMIT in the plain branch. The first failing set leaves the
    // lambda with its status, and check then aborts.
    check((*hive)->transaction(reg::Hive::TransactionMode::Write, [&]() -> platform::Status {
      for (std::size_t i = 0; i < fills; ++i) {
        if (auto s = fillKey->setValue("fill" + std::to_string(i), reg::kTypeBinary, fill); !s) {
          return s;
        }
      }
      return platform::Status::ok();
    }));
    auto key = (*hive)->rootKey(reg::Access::Write)->createSubkey("Software\\Other\\syslog");
    check(key.status());
    for (auto _ : state) check(key->setValue("PORT_UDP", reg::kTypeDword, reg::encodeDword(++n)));
    state.SetLabel("machine store, " + std::to_string(megabytes) + " MB");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SetOnStoreOfSize)
    ->ArgsProduct({{0, 1}, {0, 20}})
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(1.0);

void BM_ExportTree(benchmark::State& state) {
  testsupport::TempDir dir;
  reg::ImportTargets targets;
  targets.machine = *reg::Hive::openMachine(dir.path());
  targets.currentUser = *reg::Hive::openCurrentUser(dir.path());
  check(reg::importRegData(generateRegFile(10000), targets).status());
  // The export starts at Software, above the product key, so it covers the whole generated tree.
  auto key = targets.machine->rootKey(reg::Access::Read)->openSubkey("Software", reg::Access::Read);
  check(key.status());
  for (auto _ : state) {
    auto bytes = reg::exportRegData(*key);
    check(bytes.status());
    benchmark::DoNotOptimize(bytes);
  }
  // Counts the 10000 generated computer keys; the group keys above them are exported too but not
  // counted.
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_ExportTree)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
