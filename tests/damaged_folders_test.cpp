// Buffer folders composed at random from a seed, read back through the real reader in this
// process (a kill at a fail point in a child running this program again first, for some seeds):
// two or three source files of known records, damaged, split at any byte into pieces (with or
// without the file's head line and tail), joined two or three at a time in any order, each file
// named with its own salt, another's or a fresh one, each note kept beside its file, dropped or
// left under its file's first name. However they were composed, once the folder has settled:
// every record written is stored once, as written, or counted as lost, never both; nothing is
// stored that was not written; and the text log says each loss once.
//
// A failing seed is printed with what its folder held, so that it can become a row of the
// tables in cv_network_svc_damage_test.cpp. CORVANE_DAMAGED_FOLDERS="FIRST:COUNT" reads other
// seeds (bench/damaged_folders.sh runs many in parallel processes).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <sstream>

#include "platform/fail_point.h"
#include "servicecore/file_based_xml_buffer.h"
#include "servicecore/logging_file.h"
#include "servicecore/network_services_timing.h"
#include "servicecore/text_utilities.h"
#include "tests/network_services_fixture.h"
#include "testsupport/child_process.h"

namespace network_services_test {
namespace {

using brellix::corvane::FileBasedXmlBufferNetworkServices;

// The seeds to read ("FIRST:COUNT"); in a child, the folder it reads back.
constexpr char kSeedsVariable[] = "CORVANE_DAMAGED_FOLDERS";
constexpr char kChildVariable[] = "CORVANE_DAMAGED_FOLDER_CHILD";
constexpr std::uint64_t kFirstSeed = 1;
constexpr std::uint64_t kSeedCount = 240;
// The seeds are dealt to this many tests, which ctest runs side by side.
constexpr int kParts = 8;
constexpr std::size_t kPage = 4096;

// A source file of known records: its bytes as the service writes them.
struct Source {
  std::uint64_t salt = 0;
  std::uint64_t stem = 0;
  std::string receiver;
  std::vector<std::string> texts;
  std::string bytes;
};

// What was written: each identity's record text.
using Records = std::map<std::string, std::string>;

struct Folder {
  std::vector<Source> sources;
  // Names in the buffer folder and their bytes (files and notes).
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
  explicit Composer(std::uint64_t seed) : random_(seed) {
    folder_.description = "seed " + std::to_string(seed) + ":";
  }

  Folder compose() {
    const int sources = 2 + static_cast<int>(drawn(2));
    for (int s = 0; s < sources; ++s) folder_.sources.push_back(source(s));
    // Each source's pieces, damaged first.
    std::vector<Piece> pieces;
    for (int s = 0; s < sources; ++s) {
      std::string bytes = folder_.sources[static_cast<std::size_t>(s)].bytes;
      const std::string label = "s" + std::to_string(s);
      const int damages = static_cast<int>(drawn(3));
      for (int d = 0; d < damages; ++d) damage(bytes, label);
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
    std::map<std::uint64_t, std::string> fileOfSource;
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
      for (const int s : files[f].sources)
        fileOfSource.try_emplace(static_cast<std::uint64_t>(s), name);
    }
    // Each source's note: beside the file that holds its first piece, dropped, or left under its
    // file's first name.
    for (std::size_t s = 0; s < folder_.sources.size(); ++s) {
      const Source& source = folder_.sources[s];
      const std::string note = givenNote(source.salt, source.texts.size());
      std::string where;
      std::string what;
      switch (drawn(3)) {
        case 0:
          what = "kept beside a file that holds a piece of it";
          if (const auto found = fileOfSource.find(s); found != fileOfSource.end())
            where = found->second;
          break;
        case 1:
          what = "dropped";
          break;
        default:
          what = "left under its first name";
          where = firstName(source);
          break;
      }
      if (!where.empty() && isPlaced(where + ".progress")) where.clear();
      if (!where.empty()) folder_.placed.emplace_back(where + ".progress", note);
      describe("note of s" + std::to_string(s) + ": " + (where.empty() ? "dropped" : what));
    }
    if (platform::failPointsBuilt() && drawn(4) == 0) {
      static const char* const kPoints[] = {
          "buffer.aside=kill@",    "buffer.orphan=kill@",
          "buffer.notes=kill@",    "losses.said=kill@",
          "buffer.progress=kill@", "buffer.settle=kill@",
          "buffer.handover=kill@", "losses.note=enospc@1-2,buffer.aside=kill@"};
      folder_.killedAt =
          std::string(kPoints[drawn(std::size(kPoints))]) + std::to_string(1 + drawn(3));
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
    made.bytes = checkedFileBytes(made.texts, made.receiver, made.salt, made.stem);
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
  // The first free name of `receiver` with `salt`: unnumbered, then numbered.
  std::string nameFor(const std::string& receiver, std::uint64_t salt) const {
    const std::string end = "-k" + hexText(salt, 16) + ".xml";
    std::string name = kBufferPrefix + receiver + end;
    for (int n = 2; isPlaced(name); ++n)
      name = kBufferPrefix + receiver + "." + std::to_string(n) + end;
    return name;
  }

  // Where each frame of `bytes` lies, from its line to the next frame or the last head line.
  static std::vector<std::pair<std::size_t, std::size_t>> framesOf(const std::string& bytes) {
    std::vector<std::pair<std::size_t, std::size_t>> frames;
    const std::size_t tail = bytes.rfind("<?cvbuffer");
    for (std::size_t at = bytes.find("<?r "); at != std::string::npos;
         at = bytes.find("<?r ", at + 1)) {
      if (!frames.empty()) frames.back().second = at;
      frames.emplace_back(at, bytes.size());
    }
    if (!frames.empty() && tail != std::string::npos && tail > frames.back().first)
      frames.back().second = tail;
    return frames;
  }

  // Where the records begin (past the head line), or 0 where damage took the head.
  static std::size_t startOfRecords(const std::string& bytes) {
    const std::size_t at = bytes.find("<networkservices>");
    return at == std::string::npos ? 0 : at;
  }

  void damage(std::string& bytes, const std::string& label) {
    const auto frames = framesOf(bytes);
    switch (drawn(6)) {
      case 0: {  // the tail cut at any byte past the head line
        const std::size_t from = startOfRecords(bytes);
        const std::size_t at = from + drawn(bytes.size() - from);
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
      case 3: {  // a run of frames shuffled
        if (frames.size() < 2) return;
        const std::size_t first = drawn(frames.size() - 1);
        const std::size_t last =
            first + 1 + drawn(std::min<std::size_t>(frames.size() - first - 1, 20));
        std::vector<std::string> run;
        for (std::size_t i = first; i <= last; ++i) {
          run.push_back(bytes.substr(frames[i].first, frames[i].second - frames[i].first));
        }
        shuffle(run);
        std::string joined;
        for (const std::string& frame : run) joined += frame;
        describe(label + ": frames " + std::to_string(first) + ".." + std::to_string(last) +
                 " (as they stand) shuffled");
        bytes.replace(frames[first].first, frames[last].second - frames[first].first, joined);
        break;
      }
      case 4: {  // a head line's byte changed: the first, the last, or both
        const std::size_t head = bytes.find("<?cvbuffer");
        const std::size_t tail = bytes.rfind("<?cvbuffer");
        const std::uint64_t which = drawn(3);
        describe(label + ": " +
                 (which == 0   ? "first"
                  : which == 1 ? "last"
                               : "both") +
                 " head line(s) damaged");
        for (const std::size_t at : {head, tail}) {
          if (at == std::string::npos) continue;
          if ((at == head && which == 1) || (at == tail && at != head && which == 0)) continue;
          const std::size_t changed = at + 12 + drawn(40);
          if (changed < bytes.size()) bytes[changed] ^= static_cast<char>(1 + drawn(127));
        }
        break;
      }
      default: {  // bytes removed across records
        const std::size_t from = startOfRecords(bytes);
        const std::size_t at = from + drawn(bytes.size() - from);
        const std::size_t length = std::min<std::size_t>(1 + drawn(2 * kPage), bytes.size() - at);
        describe(label + ": " + std::to_string(length) + " bytes removed at " + std::to_string(at));
        bytes.erase(at, length);
        break;
      }
    }
  }

  // Splits the source's bytes into one, two or three pieces at any bytes; a piece may get the
  // file's head line before it and its tail (the last head line) after it.
  void split(const std::string& bytes, int s, std::vector<Piece>& pieces) {
    const std::string label = "s" + std::to_string(s);
    const std::size_t count = drawn(3) == 0 ? 1 + drawn(3) : 1;
    std::vector<std::size_t> cuts = {0};
    for (std::size_t i = 1; i < count; ++i) cuts.push_back(drawn(bytes.size() + 1));
    cuts.push_back(bytes.size());
    std::sort(cuts.begin(), cuts.end());
    const std::size_t headEnd = bytes.find("<networkservices>");
    const std::string head = headEnd == std::string::npos
                                 ? std::string()
                                 : bytes.substr(0, headEnd) + "<networkservices>\r\n";
    const std::size_t tailAt = bytes.rfind("<?cvbuffer");
    const std::string tail = tailAt == std::string::npos || tailAt == bytes.find("<?cvbuffer")
                                 ? std::string()
                                 : bytes.substr(tailAt);
    for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
      Piece piece;
      piece.source = s;
      piece.sources = {s};
      piece.bytes = bytes.substr(cuts[i], cuts[i + 1] - cuts[i]);
      piece.what = label;
      if (count > 1) {
        piece.what += "[" + std::to_string(cuts[i]) + "," + std::to_string(cuts[i + 1]) + ")";
        if (drawn(2) == 0) {
          if (i > 0) piece.bytes = head + piece.bytes;
          if (i + 2 < cuts.size()) piece.bytes += tail;
          piece.what += " with head and tail";
        }
      }
      pieces.push_back(std::move(piece));
    }
  }

  std::mt19937_64 random_;
  Folder folder_;
};

// What a read-back of the folder stored (each identity's text, in the order stored), counted
// as lost, and whether every buffer file and note went.
struct ReadBack {
  std::vector<std::pair<std::string, std::string>> stored;
  std::size_t lost = 0;
  bool isSettled = false;
};

std::string storedFileOf(const fs::path& folder) {
  return (folder.parent_path() / "stored").string();
}
std::string logBaseOf(const fs::path& folder) {
  return (folder.parent_path() / "textlog").string();
}

// The records stored so far (by a run that was killed, too): "IDENTITY TEXT" lines.
std::vector<std::pair<std::string, std::string>> storedSoFar(const fs::path& folder) {
  std::vector<std::pair<std::string, std::string>> stored;
  std::istringstream lines(testsupport::readFile(storedFileOf(folder)));
  for (std::string line; std::getline(lines, line);) {
    const std::size_t space = line.find(' ');
    if (space != std::string::npos)
      stored.emplace_back(line.substr(0, space), line.substr(space + 1));
  }
  return stored;
}

bool isSettled(const fs::path& folder) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(kBufferPrefix) && (name.ends_with(".xml") || name.ends_with(".progress")))
      return false;
  }
  return true;
}

// Reads the folder back as a start of the service does, into a log that stores each identity
// once (a repeat is answered as stored), each stored record noted on disk before its file may
// learn it was, until every file and note has gone or `deadline` passed.
ReadBack readBack(const fs::path& folder, std::chrono::seconds deadline) {
  brellix::corvane::timing::setTimeDivisor(100);
  ReadBack outcome;
  std::set<std::string> identities;
  for (auto& record : storedSoFar(folder)) identities.insert(record.first);
  const int storedFile =
      ::open(storedFileOf(folder).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  auto textLog = std::make_unique<brellix::logging::LoggingFile>();
  textLog->setFileOutput(true);
  textLog->setMaximumLevel(2);
  textLog->setLogFile(logBaseOf(folder));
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
    buffer.setBackupFolder(QString::fromStdString(folder.string()));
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
          return isSettled(folder);
        },
        deadline);
    outcome.lost = buffer.unreadableRecords();
  }
  textLog.reset();
  ::close(storedFile);
  return outcome;
}

// The text log of a folder's runs.
std::string textLogOf(const fs::path& folder) {
  std::string log;
  for (const char* part : {"_1.log", "_2.log"})
    log += testsupport::readFile(logBaseOf(folder) + part);
  return log;
}

// How many records of each source the folder still tells were written: all of them where a head
// line of its salt checks anywhere in a file, or its note is there; else up to the highest number
// a frame of it that checks gives (a cut after its last frame, with every count gone, leaves no
// byte that tells of the records it took).
std::vector<std::size_t> toldCounts(const Folder& made) {
  std::vector<std::size_t> told(made.sources.size(), 0);
  for (std::size_t s = 0; s < made.sources.size(); ++s) {
    const Source& source = made.sources[s];
    const std::string note = givenNote(source.salt, source.texts.size());
    const std::string head = headLine(source.salt, source.texts.size());
    for (const auto& [name, bytes] : made.placed) {
      if (name.ends_with(".progress") ? bytes == note : bytes.find(head) != std::string::npos) {
        told[s] = source.texts.size();
      }
    }
  }
  for (const auto& [name, bytes] : made.placed) {
    if (name.ends_with(".progress")) continue;
    for (std::size_t at = bytes.find("<?r "); at != std::string::npos;
         at = bytes.find("<?r ", at + 1)) {
      const std::size_t end = bytes.find("?>\r\n", at);
      if (end == std::string::npos) break;
      std::istringstream fields(bytes.substr(at + 4, end - at - 4));
      std::uint64_t sequence = 0;
      std::size_t length = 0;
      std::string check;
      std::string identity;
      if (!(fields >> sequence >> length >> check >> identity) || identity.size() != 32) continue;
      if (end + 4 + length > bytes.size()) continue;
      const std::string line = bytes.substr(at, end + 4 - at);
      const std::string record = bytes.substr(end + 4, length);
      for (std::size_t s = 0; s < made.sources.size(); ++s) {
        if (frameLine(made.sources[s].salt, sequence, identity, record) == line) {
          told[s] = std::max<std::size_t>(told[s], static_cast<std::size_t>(sequence) + 1);
        }
      }
    }
  }
  return told;
}

// How many records the counts the text log says were cut ("a count of N records was cut to M")
// lost.
std::size_t cutOf(const fs::path& folder) {
  const std::string log = textLogOf(folder);
  std::size_t cut = 0;
  const std::regex said("a count of ([0-9]+) records was cut to ([0-9]+)");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), said); it != std::sregex_iterator();
       ++it) {
    cut += std::stoull((*it)[1].str()) - std::stoull((*it)[2].str());
  }
  return cut;
}

// Places the folder's files, runs the killed child when there is one, reads the folder back, and
// returns what is wrong with the outcome (empty when nothing is).
std::string check(const Folder& made, const fs::path& root) {
  const fs::path folder = root / "temp";
  fs::create_directories(folder);
  for (const auto& [name, bytes] : made.placed) {
    std::ofstream(folder / name, std::ios::binary | std::ios::trunc) << bytes;
    fs::permissions(folder / name, fs::perms::owner_read | fs::perms::owner_write);
  }
  std::string wrong;
  std::string killed;
  if (!made.killedAt.empty()) {
    const auto child = testsupport::ChildProcess::run(
        {testsupport::selfExecutable(), "--gtest_filter=DamagedFolderChild.ReadsTheFolderBack"},
        {std::string(kChildVariable) + "=" + folder.string(),
         "CORVANE_FAIL_POINTS=" + made.killedAt});
    killed = child.exitCode < 0 ? "\n  the killed run was killed"
                                : "\n  the killed run ended before its fail point came";
    if (child.exitCode == 0 && child.out.find("[  PASSED  ] 1 test") == std::string::npos) {
      wrong += "\n  the killed run did not run: " + child.out + child.err;
    } else if (child.exitCode > 0) {
      wrong += "\n  the killed run failed: " + child.out + child.err;
    }
  }
  const auto before = storedSoFar(folder);
  const ReadBack clean = readBack(folder, 120s);
  std::vector<std::pair<std::string, std::string>> stored = before;
  stored.insert(stored.end(), clean.stored.begin(), clean.stored.end());
  const Records written = made.written();
  std::map<std::string, int> timesOfText;
  std::size_t forged = 0;
  for (const auto& [identity, text] : stored) {
    ++timesOfText[text];
    const auto found = written.find(identity);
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
  const std::size_t cut = cutOf(folder);
  if (storedWritten + clean.lost + cut != told) {
    wrong += "\n  " + std::to_string(storedWritten) + " stored + " + std::to_string(clean.lost) +
             " counted lost" + (cut > 0 ? " + " + std::to_string(cut) + " said cut" : "") +
             ", of " + std::to_string(told) + " written (" + std::to_string(written.size()) +
             " in the sources)" +
             (storedWritten + clean.lost + cut > told ? ": counted lost though stored"
                                                      : ": neither stored nor counted");
  }
  if (!clean.isSettled) wrong += "\n  the folder did not settle";
  const long said = lossesSaid(textLogOf(folder));
  if (said != static_cast<long>(clean.lost)) {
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

class DamagedFolders : public ::testing::TestWithParam<int> {};

TEST_P(DamagedFolders, EveryRecordIsStoredOnceOrCountedAsLostOnce) {
  const auto [first, count] = seedRange();
  const testsupport::TempRoot root;
  brellix::paths::resetCorvaneRoot();
  std::size_t run = 0;
  std::vector<std::uint64_t> failed;
  for (std::uint64_t seed = first + static_cast<std::uint64_t>(GetParam()); seed < first + count;
       seed += kParts) {
    const Folder made = Composer(seed).compose();
    const fs::path place = root.path() / std::to_string(seed);
    const std::string wrong = check(made, place);
    ++run;
    if (!wrong.empty()) {
      failed.push_back(seed);
      ADD_FAILURE() << made.description << "\n what is wrong:" << wrong;
    } else {
      fs::remove_all(place);
    }
  }
  brellix::paths::resetCorvaneRoot();
  std::cout << "damaged folders, part " << GetParam() << ": " << run << " seeds, " << failed.size()
            << " failed";
  for (const std::uint64_t seed : failed) std::cout << ' ' << seed;
  std::cout << std::endl;
}

INSTANTIATE_TEST_SUITE_P(Seeds, DamagedFolders, ::testing::Range(0, kParts));

// The run a kill ends, in a child of the test above; it passes when no kill came.
TEST(DamagedFolderChild, ReadsTheFolderBack) {
  const char* folder = std::getenv(kChildVariable);
  if (folder == nullptr) GTEST_SKIP() << "run by DamagedFolders for a folder it made";
  const ReadBack outcome = readBack(folder, 120s);
  EXPECT_TRUE(outcome.isSettled);
}

}  // namespace
}  // namespace network_services_test
