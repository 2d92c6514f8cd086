// Folders of damaged files composed at random from a seed, read back through the real readers in
// this process (for a quarter of the seeds after a run in a child of this program that a fail
// point killed): two or three source files of known records (buffer files of the network
// services' buffer, or journals of a process's kept event records), each damaged (a cut tail, a
// zeroed page, bytes removed, a frame copied, frames shuffled, a head line changed), split at any
// byte into pieces (with or without the file's head and tail), joined two or three at a time in
// any order, each file named with its own salt, another's or a fresh one; each buffer file's note
// kept beside it, dropped or left under its file's first name. However they were composed, once
// the folder has settled: every record written is stored once, as written, or counted as lost,
// never both; nothing is stored that was not written; and the text log says each loss once.
//
// A failing seed is printed with what its folder held, so that it can become a row of the tables
// in cv_network_svc_damage_test.cpp (and kept_records_test.cpp). CORVANE_DAMAGED_FOLDERS=
// "FIRST:COUNT" reads other seeds; bench/damaged_folders.sh runs many in parallel processes.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <set>
#include <sstream>

#include "platform/fail_point.h"
#include "platform/services/event_relay.h"
#include "servicecore/file_based_xml_buffer.h"
#include "servicecore/kept_records.h"
#include "servicecore/kept_records_file.h"
#include "servicecore/logging_file.h"
#include "servicecore/network_services_timing.h"
#include "servicecore/text_utilities.h"
#include "tests/network_services_fixture.h"
#include "testsupport/child_process.h"

namespace network_services_test {
namespace {

using brellix::corvane::FileBasedXmlBufferNetworkServices;
namespace kept_file = brellix::logging::kept_file;

// The seeds to read ("FIRST:COUNT"); in a child, the folder it reads back.
constexpr char kSeedsVariable[] = "CORVANE_DAMAGED_FOLDERS";
constexpr char kChildVariable[] = "CORVANE_DAMAGED_FOLDER_CHILD";
constexpr char kChildKindVariable[] = "CORVANE_DAMAGED_FOLDER_KIND";
constexpr std::uint64_t kFirstSeed = 1;
constexpr std::uint64_t kSeedCount = 160;
// The seeds are dealt to this many tests, which ctest runs side by side.
constexpr int kParts = 8;
constexpr std::size_t kPage = 4096;

// What a folder holds of a kind: buffer files of the network services' buffer (with their
// progress notes), or journals of a process's kept event records.
enum class Kind { Buffers, Journals };

constexpr char kKeptSource[] = "Damaged Journals";

// A source file of known records: its bytes as its writer writes them, and the parts of them that
// damage is drawn on: each record's frame, the head line (a journal's head), what goes before the
// records and after them.
struct Source {
  std::uint64_t salt = 0;
  std::uint64_t stem = 0;
  std::string receiver;
  std::vector<std::string> texts;
  std::string bytes;
  std::vector<std::string> frames;
  std::string head;
  std::string prefix;
  std::string tail;
};

// What was written: each identity's record text.
using Records = std::map<std::string, std::string>;

struct Folder {
  Kind kind = Kind::Buffers;
  std::vector<Source> sources;
  // Names in the folder and their bytes (files and notes).
  std::vector<std::pair<std::string, std::string>> placed;
  // A fail point setting for a run killed before the clean one; empty for none.
  std::string killedAt;
  std::string description;

  Records written() const {
    Records records;
    for (const Source& source : sources) {
      for (std::size_t i = 0; i < source.texts.size(); ++i) {
        records[hexText(source.stem, 16) + hexText(i, 16)] = source.texts[i];
      }
    }
    return records;
  }
};

class Composer {
 public:
  Composer(std::uint64_t seed, Kind kind) : random_(seed) {
    folder_.kind = kind;
    folder_.description = "seed " + std::to_string(seed) +
                          (kind == Kind::Buffers ? " (buffer files):" : " (journals):");
  }

  Folder compose() {
    const int sources = 2 + static_cast<int>(drawn(2));
    for (int s = 0; s < sources; ++s) folder_.sources.push_back(source(s));
    // Each source's pieces, damaged first.
    std::vector<Piece> pieces;
    for (int s = 0; s < sources; ++s) {
      const Source& source = folder_.sources[static_cast<std::size_t>(s)];
      std::string bytes = source.bytes;
      const std::string label = "s" + std::to_string(s);
      const int damages = static_cast<int>(drawn(3));
      for (int d = 0; d < damages; ++d) damage(bytes, source, label);
      split(bytes, s, pieces);
    }
    // Joins of two or three pieces, in the order drawn.
    shuffle(pieces);
    std::vector<Piece> files;
    for (std::size_t at = 0; at < pieces.size();) {
      std::size_t together = 1;
      if (pieces.size() - at >= 2 && drawn(2) == 0) {
        together = pieces.size() - at >= 3 && drawn(2) == 0 ? 3 : 2;
      }
      Piece file = pieces[at];
      for (std::size_t i = 1; i < together; ++i) {
        file.bytes += pieces[at + i].bytes;
        file.sources.push_back(pieces[at + i].source);
        file.what += " + " + pieces[at + i].what;
      }
      files.push_back(std::move(file));
      at += together;
    }
    // Each file's name: its first piece's salt, another source's or a fresh one.
    std::map<std::size_t, std::string> fileOfSource;
    for (std::size_t f = 0; f < files.size(); ++f) {
      const Source& first = folder_.sources[static_cast<std::size_t>(files[f].source)];
      std::uint64_t salt = first.salt;
      std::string named = "its own salt";
      switch (drawn(4)) {
        case 0: {
          const auto& other = folder_.sources[drawn(folder_.sources.size())];
          salt = other.salt;
          named = other.salt == first.salt ? "its own salt" : "another source's salt";
          break;
        }
        case 1:
          salt = random_() | 1;
          named = "a fresh salt";
          break;
        default:
          break;
      }
      const std::string name = nameFor(first.receiver, salt);
      folder_.placed.emplace_back(name, files[f].bytes);
      describe("file " + std::to_string(f) + " = " + files[f].what + " (" +
               std::to_string(files[f].bytes.size()) + " bytes), under " + named);
      for (const int s : files[f].sources) {
        fileOfSource.try_emplace(static_cast<std::size_t>(s), name);
      }
    }
    // Each buffer file's note: beside a file that holds a piece of it, dropped, or left under
    // its file's first name.
    for (std::size_t s = 0; s < folder_.sources.size() && folder_.kind == Kind::Buffers; ++s) {
      const Source& source = folder_.sources[s];
      std::string where;
      std::string what = "dropped";
      switch (drawn(3)) {
        case 0:
          what = "kept beside a file that holds a piece of it";
          if (const auto found = fileOfSource.find(s); found != fileOfSource.end()) {
            where = found->second;
          }
          break;
        case 1:
          break;
        default:
          what = "left under its first name";
          where = firstName(source);
          break;
      }
      if (!where.empty() && isPlaced(where + ".progress")) where.clear();
      if (!where.empty()) {
        folder_.placed.emplace_back(where + ".progress",
                                    givenNote(source.salt, source.texts.size()));
      }
      describe("note of s" + std::to_string(s) + ": " + (where.empty() ? "dropped" : what));
    }
    if (platform::failPointsBuilt() && drawn(4) == 0) {
      static const char* const kBufferPoints[] = {
          "buffer.aside=kill@",    "buffer.orphan=kill@",
          "buffer.notes=kill@",    "losses.said=kill@",
          "buffer.progress=kill@", "buffer.settle=kill@",
          "buffer.handover=kill@", "losses.note=enospc@1-2,buffer.aside=kill@"};
      static const char* const kJournalPoints[] = {
          "journal.take=kill@",  "journal.lost=kill@",
          "journal.aside=kill@", "journal.remove=kill@",
          "losses.said=kill@",   "losses.note=enospc@1-2,journal.lost=kill@"};
      folder_.killedAt = folder_.kind == Kind::Buffers
                             ? std::string(kBufferPoints[drawn(std::size(kBufferPoints))])
                             : std::string(kJournalPoints[drawn(std::size(kJournalPoints))]);
      folder_.killedAt += std::to_string(1 + drawn(3));
      describe("a run killed at " + folder_.killedAt + " before the clean one");
    }
    return folder_;
  }

 private:
  struct Piece {
    std::string bytes;
    int source = 0;
    std::vector<int> sources;
    std::string what;
  };

  std::uint64_t drawn(std::uint64_t below) { return below == 0 ? 0 : random_() % below; }
  template <typename T>
  void shuffle(std::vector<T>& items) {
    for (std::size_t i = items.size(); i > 1; --i) std::swap(items[i - 1], items[drawn(i)]);
  }
  void describe(const std::string& line) { folder_.description += "\n  " + line; }

  std::string receiverText() {
    return hexText(random_() & 0xffffffffu, 8) + "-" + hexText(random_() & 0xffffu, 4) + "-4" +
           hexText(random_() & 0xfffu, 3) + "-8" + hexText(random_() & 0xfffu, 3) + "-" +
           hexText(random_() & 0xffffffffffffu, 12);
  }

  Source source(int s) {
    Source made;
    made.salt = random_() | 1;
    made.stem = random_() | 1;
    made.receiver = receiverText();
    // Mostly small files, now and then one of several pages.
    const std::size_t count = 1 + drawn(drawn(4) == 0 ? 400 : 60);
    for (std::size_t i = 0; i < count; ++i) {
      made.texts.push_back("held-" + std::to_string(s) + "x" + std::to_string(i) + "-end");
    }
    if (folder_.kind == Kind::Buffers) {
      made.bytes = checkedFileBytes(made.texts, made.receiver, made.salt, made.stem);
      made.head = headLine(made.salt, count);
      made.prefix = made.bytes.substr(0, made.bytes.find("<?r "));
      made.tail = made.bytes.substr(made.bytes.rfind(made.head));
      for (std::size_t i = 0; i < count; ++i) {
        const std::string record = syslogRecord(made.receiver, made.texts[i]);
        made.frames.push_back(
            frameLine(made.salt, i, hexText(made.stem, 16) + hexText(i, 16), record) + record);
      }
    } else {
      std::vector<kept_file::Report> reports;
      for (std::size_t i = 0; i < count; ++i) {
        kept_file::Report report;
        report.eventId = 7;
        report.timeGenerated = 1'700'000'000;
        report.strings = {made.texts[i]};
        report.identity = platform::eventlog::RecordIdentity::of(made.stem, i);
        made.frames.push_back(kept_file::frame(made.salt, i, report));
        reports.push_back(std::move(report));
      }
      made.bytes = kept_file::file(made.salt, reports);
      made.head = kept_file::head(made.salt, count);
      made.prefix = made.head;
    }
    describe("s" + std::to_string(s) + ": " + std::to_string(count) + " records, salt " +
             hexText(made.salt, 16) + ", " + std::to_string(made.bytes.size()) + " bytes");
    return made;
  }

  std::string firstName(const Source& source) const {
    return kBufferPrefix + source.receiver + "-k" + hexText(source.salt, 16) + ".xml";
  }
  bool isPlaced(const std::string& name) const {
    return std::any_of(folder_.placed.begin(), folder_.placed.end(),
                       [&](const auto& placed) { return placed.first == name; });
  }
  // A buffer file's first free name of `receiver` with `salt` (unnumbered, then numbered); a
  // journal's name of the source with `salt`, as a process names it.
  std::string nameFor(const std::string& receiver, std::uint64_t salt) {
    if (folder_.kind == Kind::Journals) {
      char stamp[64];
      std::snprintf(stamp, sizeof stamp, "%020llu-%010d-%06u",
                    static_cast<unsigned long long>(drawn(1ULL << 52)),
                    static_cast<int>(2 + drawn(4'000'000)),
                    static_cast<unsigned>(drawn(1'000'000)));
      return hexOf("Application") + '-' + hexOf(kKeptSource) + '-' + stamp +
             kept_file::saltInName(salt) + "-journal.kept";
    }
    const std::string end = "-k" + hexText(salt, 16) + ".xml";
    std::string name = kBufferPrefix + receiver + end;
    for (int n = 2; isPlaced(name); ++n) {
      name = kBufferPrefix + receiver + "." + std::to_string(n) + end;
    }
    return name;
  }
  static std::string hexOf(const std::string& text) {
    std::string out;
    for (const unsigned char c : text) out += hexText(c, 2);
    return out;
  }

  // Where each frame of the source that `bytes` still holds whole lies, in their order there.
  static std::vector<std::pair<std::size_t, std::size_t>> framesOf(const std::string& bytes,
                                                                   const Source& source) {
    std::vector<std::pair<std::size_t, std::size_t>> frames;
    for (const std::string& frame : source.frames) {
      if (const std::size_t at = bytes.find(frame); at != std::string::npos) {
        frames.emplace_back(at, at + frame.size());
      }
    }
    std::sort(frames.begin(), frames.end());
    return frames;
  }

  void damage(std::string& bytes, const Source& source, const std::string& label) {
    const auto frames = framesOf(bytes, source);
    // Where the records begin (past the head), or 0 where damage took the head.
    const std::size_t headAt = bytes.find(source.prefix);
    const std::size_t from = headAt == std::string::npos ? 0 : headAt + source.prefix.size();
    switch (drawn(6)) {
      case 0: {  // the tail cut at any byte past the head
        const std::size_t at = std::min(bytes.size(), from + drawn(bytes.size() - from + 1));
        describe(label + ": cut at byte " + std::to_string(at) + " of " +
                 std::to_string(bytes.size()));
        bytes.resize(at);
        break;
      }
      case 1: {  // a page zeroed
        const std::size_t page = drawn((bytes.size() + kPage - 1) / kPage) * kPage;
        const std::size_t length = std::min(kPage, bytes.size() - page);
        describe(label + ": page at " + std::to_string(page) + " zeroed");
        bytes.replace(page, length, length, '\0');
        break;
      }
      case 2: {  // a frame copied before another
        if (frames.empty()) return;
        const auto& copied = frames[drawn(frames.size())];
        const std::size_t before = frames[drawn(frames.size())].first;
        describe(label + ": the frame at " + std::to_string(copied.first) + " copied before byte " +
                 std::to_string(before));
        bytes.insert(before, bytes.substr(copied.first, copied.second - copied.first));
        break;
      }
      case 3: {  // a run of whole frames that stand together shuffled
        if (frames.size() < 2) return;
        std::size_t first = drawn(frames.size() - 1);
        std::size_t last = first;
        const std::size_t most = first + 1 + drawn(20);
        while (last + 1 < frames.size() && last < most &&
               frames[last + 1].first == frames[last].second) {
          ++last;
        }
        if (last == first) return;
        std::vector<std::string> run;
        for (std::size_t i = first; i <= last; ++i) {
          run.push_back(bytes.substr(frames[i].first, frames[i].second - frames[i].first));
        }
        shuffle(run);
        std::string joined;
        for (const std::string& frame : run) joined += frame;
        describe(label + ": " + std::to_string(run.size()) + " frames from byte " +
                 std::to_string(frames[first].first) + " shuffled");
        bytes.replace(frames[first].first, frames[last].second - frames[first].first, joined);
        break;
      }
      case 4: {  // a byte of the head changed: of the first head line, the last, or both
        const std::size_t head = bytes.find(source.head);
        const std::size_t tail = bytes.rfind(source.head);
        const std::uint64_t which = drawn(3);
        describe(label + ": " +
                 (which == 0   ? "first"
                  : which == 1 ? "last"
                               : "both") +
                 " head line(s) damaged");
        std::set<std::size_t> changed;
        if (which != 1 && head != std::string::npos) changed.insert(head);
        if (which != 0 && tail != std::string::npos) changed.insert(tail);
        for (const std::size_t at : changed) {
          bytes[at + drawn(source.head.size())] ^= static_cast<char>(1 + drawn(255));
        }
        break;
      }
      default: {  // bytes removed across records
        const std::size_t at = std::min(bytes.size(), from + drawn(bytes.size() - from + 1));
        const std::size_t length = std::min<std::size_t>(1 + drawn(2 * kPage), bytes.size() - at);
        describe(label + ": " + std::to_string(length) + " bytes removed at " + std::to_string(at));
        bytes.erase(at, length);
        break;
      }
    }
  }

  // Splits the source's bytes into one, two or three pieces at any bytes; a piece may get the
  // file's head before it and its tail (the last head line) after it.
  void split(const std::string& bytes, int s, std::vector<Piece>& pieces) {
    const Source& source = folder_.sources[static_cast<std::size_t>(s)];
    const std::string label = "s" + std::to_string(s);
    const std::size_t count = drawn(3) == 0 ? 1 + drawn(3) : 1;
    std::vector<std::size_t> cuts = {0};
    for (std::size_t i = 1; i < count; ++i) cuts.push_back(drawn(bytes.size() + 1));
    cuts.push_back(bytes.size());
    std::sort(cuts.begin(), cuts.end());
    for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
      Piece piece;
      piece.source = s;
      piece.sources = {s};
      piece.bytes = bytes.substr(cuts[i], cuts[i + 1] - cuts[i]);
      piece.what = label;
      if (count > 1) {
        piece.what += "[" + std::to_string(cuts[i]) + "," + std::to_string(cuts[i + 1]) + ")";
        if (drawn(2) == 0) {
          if (i > 0) piece.bytes = source.prefix + piece.bytes;
          if (i + 2 < cuts.size()) piece.bytes += source.tail;
          piece.what += " with head and tail";
        }
      }
      pieces.push_back(std::move(piece));
    }
  }

  std::mt19937_64 random_;
  Folder folder_;
};

// What a read-back of a folder stored (each identity's text, in the order stored; of journals,
// the texts the event log holds, without their identities), counted as lost, and whether every file
// (and note) went.
struct ReadBack {
  std::vector<std::pair<std::string, std::string>> stored;
  std::size_t lost = 0;
  bool isSettled = false;
};

// Where a seed's folder, and what its runs leave beside it, lie in `place`.
fs::path bufferFolderOf(const fs::path& place) { return place / "temp"; }
fs::path storeOf(const fs::path& place) { return place / "eventlog"; }
fs::path journalFolderOf(const fs::path& place) {
  return platform::services::keptRecordsFolder(storeOf(place), ::geteuid());
}
std::string storedFileOf(const fs::path& place) { return (place / "stored").string(); }
std::string logBaseOf(const fs::path& place) { return (place / "textlog").string(); }

// The text log of a place's runs (a journal's reader says its lines there too).
std::string textLogOf(const fs::path& place) {
  std::string log;
  for (const char* part : {"_1.log", "_2.log"}) {
    log += testsupport::readFile(logBaseOf(place) + part);
  }
  return log;
}

// The buffer records stored so far (by a run that was killed, too): "IDENTITY TEXT" lines.
std::vector<std::pair<std::string, std::string>> storedSoFar(const fs::path& place) {
  std::vector<std::pair<std::string, std::string>> stored;
  std::istringstream lines(testsupport::readFile(storedFileOf(place)));
  for (std::string line; std::getline(lines, line);) {
    const std::size_t space = line.find(' ');
    if (space != std::string::npos) {
      stored.emplace_back(line.substr(0, space), line.substr(space + 1));
    }
  }
  return stored;
}

// Whether the records of every file (and note) of the folder have gone: what is left was set
// aside, or is an entry of losses.
bool isSettled(const fs::path& place, Kind kind) {
  std::error_code error;
  const fs::path folder = kind == Kind::Buffers ? bufferFolderOf(place) : journalFolderOf(place);
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    const std::string name = entry.path().filename().string();
    if (kind == Kind::Buffers ? name.starts_with(kBufferPrefix) &&
                                    (name.ends_with(".xml") || name.ends_with(".progress"))
                              : name.ends_with(".kept")) {
      return false;
    }
  }
  return true;
}

// Reads the buffer folder back as a start of the service does, into a log that stores each
// identity once (a repeat is answered as stored), each stored record noted on disk before its
// file may learn it was, until every file and note has gone or `deadline` passed.
ReadBack readBuffers(const fs::path& place, std::chrono::seconds deadline) {
  brellix::corvane::timing::setTimeDivisor(100);
  ReadBack outcome;
  std::set<std::string> identities;
  for (auto& record : storedSoFar(place)) identities.insert(record.first);
  const int storedFile =
      ::open(storedFileOf(place).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  auto textLog = std::make_unique<brellix::logging::LoggingFile>();
  textLog->setFileOutput(true);
  textLog->setMaximumLevel(2);
  textLog->setLogFile(logBaseOf(place));
  std::mutex mutex;
  std::vector<FileBasedXmlBufferNetworkServices::ReadBack> handed;
  {
    FileBasedXmlBufferNetworkServices buffer(
        [&](std::vector<FileBasedXmlBufferNetworkServices::ReadBack>& records) {
          std::scoped_lock lock(mutex);
          for (auto& record : records) handed.push_back(std::move(record));
          return true;
        },
        {}, textLog.get());
    buffer.setBackupFolder(QString::fromStdString(bufferFolderOf(place).string()));
    buffer.setBaseName("cv_networkservices_backup");
    buffer.setShuttingDown();
    EXPECT_TRUE(buffer.verifyBackupDirectory());
    buffer.enterEventLogOutput(brellix::corvane::ItemKind::SyslogMessage, brellix::newUuid());
    outcome.isSettled = testsupport::waitFor(
        [&] {
          buffer.readBackupFiles();
          std::vector<FileBasedXmlBufferNetworkServices::ReadBack> taken;
          {
            std::scoped_lock lock(mutex);
            taken.swap(handed);
          }
          for (auto& record : taken) {
            const auto* message = std::get_if<brellix::syslog::SyslogMessage>(&record.item);
            const std::string identity = record.identity.text();
            const bool isHeld = identities.contains(identity);
            if (!isHeld) {
              identities.insert(identity);
              const std::string text =
                  message != nullptr ? message->messageText : "(not a message)";
              outcome.stored.emplace_back(identity, text);
              const std::string line = identity + ' ' + text + '\n';
              EXPECT_EQ(::write(storedFile, line.data(), line.size()),
                        static_cast<ssize_t>(line.size()));
            }
            if (record.custody) record.custody->release(true, isHeld);
          }
          buffer.readBackupFiles();
          return isSettled(place, Kind::Buffers);
        },
        deadline);
    outcome.lost = buffer.unreadableRecords();
  }
  textLog.reset();
  ::close(storedFile);
  return outcome;
}

// Writes the journals into the event log as the next process of their source does, until none
// is left or `deadline` passed; what it says goes to the text log.
ReadBack readJournals(const fs::path& place, std::chrono::seconds deadline) {
  ReadBack outcome;
  auto textLog = std::make_unique<brellix::logging::LoggingFile>();
  textLog->setFileOutput(true);
  textLog->setMaximumLevel(2);
  textLog->setLogFile(logBaseOf(place));
  {
    brellix::logging::KeptRecords next(storeOf(place), "Application", kKeptSource);
    // As a writer with a text log hands it its lines: a loss goes to that log synced, and is
    // looked for there after a kill.
    next.addLines(&outcome, brellix::logging::KeptRecords::Lines(
                                [&](const std::string& line) {
                                  textLog->log("Kept", 1, line);
                                  textLog->flush();
                                },
                                textLog.get(), "Kept"));
    outcome.isSettled = testsupport::waitFor(
        [&] {
          return next.writeWaiting() && !next.hasWaiting() && isSettled(place, Kind::Journals);
        },
        deadline);
    outcome.lost = next.finish();
    next.forgetLines(&outcome);
  }
  textLog.reset();
  auto log = platform::eventlog::EventStore::open(
      storeOf(place), platform::eventlog::kApplicationLog, platform::eventlog::Access::kReadOnly);
  if (log) {
    if (auto read = (*log)->read({})) {
      for (const auto& record : *read) {
        // The log keeps identities apart from records: a text stands for its record.
        outcome.stored.emplace_back("", record.strings.empty() ? "(no text)" : record.strings[0]);
      }
    }
  }
  return outcome;
}

// How many records of each source the folder still tells were written: all of them where its
// head line (a journal's head) stands whole anywhere in a file, or its note is there; else up to
// the highest number of a frame of it that stands whole (a cut after its last frame, with every
// count gone, leaves no byte that tells of the records it took) in a file that tells its salt:
// by its name, or by two frames of it at least (of a journal, a frame copied twice among them,
// as its reader's frames vote; a lone frame of a salt nothing else names is not taken, so that no
// text that merely looks like a frame decides).
std::vector<std::size_t> toldCounts(const Folder& made) {
  std::vector<std::size_t> told(made.sources.size(), 0);
  for (std::size_t s = 0; s < made.sources.size(); ++s) {
    const Source& source = made.sources[s];
    const std::string note = givenNote(source.salt, source.texts.size());
    const std::string named = "-k" + hexText(source.salt, 16);
    for (const auto& [name, bytes] : made.placed) {
      if (name.ends_with(".progress")) {
        if (bytes == note) told[s] = source.texts.size();
        continue;
      }
      if (bytes.find(source.head) != std::string::npos) told[s] = source.texts.size();
      std::size_t highest = 0;
      std::size_t whole = 0;
      for (std::size_t i = 0; i < source.frames.size(); ++i) {
        const std::string& frame = source.frames[i];
        const bool isCopyTold = made.kind == Kind::Journals;
        for (std::size_t at = bytes.find(frame); at != std::string::npos;
             at = isCopyTold ? bytes.find(frame, at + frame.size()) : std::string::npos) {
          highest = i + 1;
          ++whole;
        }
      }
      if (whole >= 2 || (whole == 1 && name.find(named) != std::string::npos)) {
        told[s] = std::max(told[s], highest);
      }
    }
  }
  return told;
}

// The records the text log says were lost, and how many the counts it says were cut ("a count
// of N records was cut to M", of a journal "..., more than the file could hold, ...") lost
// besides.
std::size_t lostSaid(const std::string& log, Kind kind) {
  if (kind == Kind::Buffers) return static_cast<std::size_t>(lossesSaid(log));
  return static_cast<std::size_t>(
      countIn(log, "of the [0-9]+ event records it was given could not be read"));
}
std::size_t cutSaid(const std::string& log) {
  std::size_t cut = 0;
  const std::regex said(
      "a count of ([0-9]+) records(, more than the file could hold,)? was cut to "
      "([0-9]+)");
  // A line a killed run may have said is said again at the next start: each line's cut once.
  std::set<std::string> bodies;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t again = line.find(" (said at this start");
    if (again != std::string::npos) line.resize(again);
    const std::size_t stamp = line.find("] ");
    if (!bodies.insert(stamp == std::string::npos ? line : line.substr(stamp + 2)).second) continue;
    for (auto it = std::sregex_iterator(line.begin(), line.end(), said);
         it != std::sregex_iterator(); ++it) {
      const std::size_t from = std::stoull((*it)[1].str());
      const std::size_t to = std::stoull((*it)[3].str());
      if (from > to) cut += from - to;
    }
  }
  return cut;
}

// The child of this program that reads a place back, killed at a fail point.
constexpr char kChildTest[] = "DamagedFolderChild.ReadsThePlaceBack";

// Places the folder's files, runs the killed child when there is one, reads the folder back, and
// returns what is wrong with the outcome (empty when nothing is).
std::string check(const Folder& made, const fs::path& place) {
  const bool isBuffers = made.kind == Kind::Buffers;
  if (isBuffers) {
    fs::create_directories(bufferFolderOf(place));
  } else {
    const auto opened = platform::services::openKeptRecordsFolder(storeOf(place));
    if (!opened)
      return "\n  the folder of kept records cannot be made: " + opened.status().toString();
  }
  const fs::path folder = isBuffers ? bufferFolderOf(place) : journalFolderOf(place);
  for (const auto& [name, bytes] : made.placed) {
    std::ofstream(folder / name, std::ios::binary | std::ios::trunc) << bytes;
    fs::permissions(folder / name, fs::perms::owner_read | fs::perms::owner_write);
  }
  std::string wrong;
  std::string killed;
  if (!made.killedAt.empty()) {
    const auto child = testsupport::ChildProcess::run(
        {testsupport::selfExecutable(), std::string("--gtest_filter=") + kChildTest},
        {std::string(kChildVariable) + "=" + place.string(),
         std::string(kChildKindVariable) + "=" + (isBuffers ? "buffers" : "journals"),
         "CORVANE_FAIL_POINTS=" + made.killedAt});
    killed = child.exitCode < 0 ? "\n  the killed run was killed"
                                : "\n  the killed run ended before its fail point came";
    if (child.exitCode == 0 && child.out.find("[  PASSED  ] 1 test") == std::string::npos) {
      wrong += "\n  the killed run did not run: " + child.out + child.err;
    } else if (child.exitCode > 0) {
      wrong += "\n  the killed run failed: " + child.out + child.err;
    }
  }
  std::vector<std::pair<std::string, std::string>> stored;
  ReadBack clean;
  if (isBuffers) {
    stored = storedSoFar(place);
    clean = readBuffers(place, 120s);
    stored.insert(stored.end(), clean.stored.begin(), clean.stored.end());
  } else {
    clean = readJournals(place, 120s);
    stored = clean.stored;
  }
  const Records written = made.written();
  std::map<std::string, int> timesOfText;
  std::size_t forged = 0;
  std::map<std::string, std::string> identityOfText;
  for (const auto& [identity, text] : written) identityOfText[text] = identity;
  for (const auto& [identity, text] : stored) {
    ++timesOfText[text];
    const auto found = written.find(identity.empty() ? identityOfText[text] : identity);
    if (found == written.end() || found->second != text) {
      ++forged;
      wrong += "\n  stored, never written so: " + identity + " " + text;
    }
  }
  for (const auto& [text, times] : timesOfText) {
    if (times > 1) wrong += "\n  stored " + std::to_string(times) + " times: " + text;
  }
  const std::size_t storedWritten = stored.size() - forged;
  // Written, as far as the folder still tells; less the records a count was cut by (to what the
  // files could hold), which the text log says.
  std::size_t told = 0;
  for (const std::size_t count : toldCounts(made)) told += count;
  const std::string log = textLogOf(place);
  const std::size_t cut = cutSaid(log);
  if (storedWritten + clean.lost + cut != told) {
    wrong += "\n  " + std::to_string(storedWritten) + " stored + " + std::to_string(clean.lost) +
             " counted lost" + (cut > 0 ? " + " + std::to_string(cut) + " said cut" : "") +
             ", of " + std::to_string(told) + " written (" + std::to_string(written.size()) +
             " in the sources)" +
             (storedWritten + clean.lost + cut <= told ? ": neither stored nor counted"
              : cut > 0                                ? ": counted lost or said cut though stored"
                                                       : ": counted lost though stored");
  }
  if (!wrong.empty()) {
    wrong += "\n  of each source, stored of written as the folder tells:";
    const std::vector<std::size_t> counts = toldCounts(made);
    for (std::size_t s = 0; s < made.sources.size(); ++s) {
      const std::string mark = "held-" + std::to_string(s) + "x";
      const auto ofSource = std::count_if(stored.begin(), stored.end(), [&](const auto& record) {
        return record.second.starts_with(mark);
      });
      wrong += " s" + std::to_string(s) + " " + std::to_string(ofSource) + " of " +
               std::to_string(counts[s]) + ";";
    }
  }
  if (!wrong.empty()) {
    // What the text log said of losses and cut counts, for a row made of the seed.
    std::istringstream lines(log);
    int shown = 0;
    for (std::string line; std::getline(lines, line) && shown < 20;) {
      if (std::regex_search(line, std::regex("could not be read|no backup file holds them|was cut "
                                             "to|lost \\(said|said at this start"))) {
        wrong += "\n  said: " + line.substr(0, 400);
        ++shown;
      }
    }
  }
  if (!clean.isSettled) wrong += "\n  the folder did not settle";
  const std::size_t said = lostSaid(log, made.kind);
  if (said != clean.lost) {
    wrong += "\n  the text log says " + std::to_string(said) + " lost, the count is " +
             std::to_string(clean.lost);
  }
  return wrong.empty() ? wrong : killed + wrong;
}

std::pair<std::uint64_t, std::uint64_t> seedRange() {
  const char* set = std::getenv(kSeedsVariable);
  if (set == nullptr) return {kFirstSeed, kSeedCount};
  const std::string text(set);
  const std::size_t colon = text.find(':');
  return {std::stoull(text.substr(0, colon)),
          colon == std::string::npos ? 1 : std::stoull(text.substr(colon + 1))};
}

// Seeds whose folders still show a fault not yet mended: the test names them and fails once one
// passes, so that the list only shrinks. Seeds asked for by CORVANE_DAMAGED_FOLDERS are all
// checked as any other, with their folders described.
const std::set<std::uint64_t>& openSeeds(Kind kind) {
  static const std::set<std::uint64_t> buffers{};
  static const std::set<std::uint64_t> journals{};
  return kind == Kind::Buffers ? buffers : journals;
}

// Every kParts-th seed of the range from its part on, of one kind.
void checkSeeds(int part, Kind kind) {
  const auto [first, count] = seedRange();
  const testsupport::TempRoot root;
  brellix::paths::resetCorvaneRoot();
  std::size_t run = 0;
  std::vector<std::uint64_t> failed;
  std::vector<std::uint64_t> open;
  for (std::uint64_t seed = first + static_cast<std::uint64_t>(part); seed < first + count;
       seed += kParts) {
    const Folder made = Composer(seed, kind).compose();
    const fs::path place = root.path() / std::to_string(seed);
    const std::string wrong = check(made, place);
    ++run;
    const bool isOpen = std::getenv(kSeedsVariable) == nullptr && openSeeds(kind).contains(seed);
    if (!wrong.empty() && isOpen) {
      open.push_back(seed);
      fs::remove_all(place);
    } else if (!wrong.empty()) {
      failed.push_back(seed);
      ADD_FAILURE() << made.description << "\n what is wrong:" << wrong;
    } else {
      if (isOpen) ADD_FAILURE() << "seed " << seed << " passes now: take it off the open seeds";
      fs::remove_all(place);
    }
  }
  brellix::paths::resetCorvaneRoot();
  std::cout << "damaged " << (kind == Kind::Buffers ? "folders" : "journals") << ", part " << part
            << ": " << run << " seeds, " << failed.size() << " failed";
  for (const std::uint64_t seed : failed) std::cout << ' ' << seed;
  std::cout << "\nstill open of the " << (kind == Kind::Buffers ? "folders" : "journals")
            << ", part " << part << ":";
  for (const std::uint64_t seed : open) std::cout << ' ' << seed;
  std::cout << std::endl;
}

class DamagedFolders : public ::testing::TestWithParam<int> {};

TEST_P(DamagedFolders, EveryBufferedRecordIsStoredOnceOrCountedAsLostOnce) {
  checkSeeds(GetParam(), Kind::Buffers);
}

TEST_P(DamagedFolders, EveryKeptRecordIsStoredOnceOrCountedAsLostOnce) {
  checkSeeds(GetParam(), Kind::Journals);
}

INSTANTIATE_TEST_SUITE_P(Seeds, DamagedFolders, ::testing::Range(0, kParts));

// The run a kill ends, in a child of the tests above; it passes when no kill came.
TEST(DamagedFolderChild, ReadsThePlaceBack) {
  const char* place = std::getenv(kChildVariable);
  if (place == nullptr) GTEST_SKIP() << "run by DamagedFolders for a folder it made";
  const char* kind = std::getenv(kChildKindVariable);
  const ReadBack outcome = kind != nullptr && std::string(kind) == "journals"
                               ? readJournals(place, 120s)
                               : readBuffers(place, 120s);
  EXPECT_TRUE(outcome.isSettled);
}

}  // namespace
}  // namespace network_services_test
