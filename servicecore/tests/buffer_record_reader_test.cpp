#include "servicecore/buffer_record_reader.h"

#include <gtest/gtest.h>

#include <QString>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "servicecore/logging_xml.h"
#include "servicecore/text_utilities.h"
#include "testsupport/temp_dir.h"

namespace brellix::logging {
namespace {

namespace fs = std::filesystem;
using platform::eventlog::RecordIdentity;

const QString kSyslog = QStringLiteral("<networkservices><syslog>");
const std::vector<QString> kPaths = {QStringLiteral("<networkservices><syslog><message>")};

std::string message(int n) {
  return "<message>\r\n  <messageText>m" + std::to_string(n) + "</messageText>\r\n</message>\r\n";
}

// A framed document of `count` records with `salt`, as the writer makes it.
std::string framedDocument(std::uint64_t salt, int count) {
  std::string bytes = LoggingXml::documentHead(kSyslog, {salt, static_cast<std::uint64_t>(count)});
  for (int i = 0; i < count; ++i) {
    bytes += LoggingXml::framedRecord(salt, static_cast<std::uint64_t>(i), RecordIdentity::of(9, i),
                                      kSyslog, message(i));
  }
  return bytes + LoggingXml::documentTail(kSyslog, {salt, static_cast<std::uint64_t>(count)});
}

// A document of the older layout (no frames) of the records `first` .. `first + count - 1`.
std::string olderDocument(int first, int count) {
  std::string bytes = "<?xml version=\"1.0\" ?>\r\n<networkservices>\r\n";
  for (int i = first; i < first + count; ++i) {
    bytes += "<syslog>\r\n" + message(i) + "\r\n</syslog>\r\n";
  }
  return bytes + "</networkservices>\r\n";
}

struct Read {
  bool isChecked = false;
  std::vector<std::string> texts;
  std::vector<std::string> identities;
  std::uint64_t lost = 0;
};

Read readAll(const fs::path& path) {
  BufferFile file;
  EXPECT_TRUE(file.openForReading(path.string())) << file.lastError();
  BufferRecordReader reader(file, kPaths);
  std::vector<BufferRecordReader::Record> records;
  EXPECT_EQ(reader.read(SIZE_MAX, records), BufferRecordReader::Step::End) << reader.readError();
  Read read;
  read.isChecked = reader.isChecked();
  for (const auto& [number, fields] : records) {
    read.texts.push_back(buffer_record::text(fields, "messageText_0"));
    read.identities.push_back(buffer_record::identityField(fields).text());
  }
  read.lost = reader.lost();
  return read;
}

void writeFile(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A framed file that lost both head lines and holds no frame in its first 64 KiB is still read
// with checks, under the salt its frames share: only the records the damage touched are lost,
// each counted from the numbers missing. A file is of the older layout only when nothing in the
// whole of it is framed.
TEST(BufferRecordReader, AFileIsOfTheOlderLayoutOnlyWhenNothingInItIsFramed) {
  const testsupport::TempDir dir;
  constexpr int kCount = 1000;
  std::string framed = framedDocument(0x5a17, kCount);
  // The first 64 KiB zeroed, and the copy of the head line at its end cut off.
  framed.replace(0, 64 * 1024, 64 * 1024, '\0');
  framed.resize(framed.rfind("<?cvbuffer"));
  const std::size_t firstWhole = framed.find("<?r ");
  ASSERT_GT(firstWhole, 64u * 1024);
  const int firstNumber = std::stoi(framed.substr(firstWhole + 4));
  writeFile(dir.path() / "framed.xml", framed);
  const Read read = readAll(dir.path() / "framed.xml");
  EXPECT_TRUE(read.isChecked);
  ASSERT_EQ(read.texts.size(), static_cast<std::size_t>(kCount - firstNumber));
  EXPECT_EQ(read.texts.front(), "m" + std::to_string(firstNumber));
  EXPECT_EQ(read.lost, static_cast<std::uint64_t>(firstNumber));

  writeFile(dir.path() / "older.xml", olderDocument(0, 20));
  const Read older = readAll(dir.path() / "older.xml");
  EXPECT_FALSE(older.isChecked);
  EXPECT_EQ(older.texts.size(), 20u);
}

// A record whose frame checks is taken by its number wherever it stands: a frame written again
// elsewhere, frames out of their order or a page copied over another give each number once, and
// only the numbers no checking frame gives are lost (and counted up to the file's count).
TEST(BufferRecordReader, EveryRecordThatChecksIsTakenByItsNumberWhereverItStands) {
  const testsupport::TempDir dir;
  constexpr int kCount = 40;
  const std::string pristine = framedDocument(0x5a17, kCount);
  std::vector<std::pair<std::size_t, std::size_t>> frames;
  for (std::size_t at = pristine.find("<?r "); at != std::string::npos;
       at = pristine.find("<?r ", at + 1)) {
    if (!frames.empty()) frames.back().second = at;
    frames.emplace_back(at, 0);
  }
  frames.back().second = pristine.rfind("<?cvbuffer");
  const auto frame = [&](int n) {
    return pristine.substr(
        frames[static_cast<std::size_t>(n)].first,
        frames[static_cast<std::size_t>(n)].second - frames[static_cast<std::size_t>(n)].first);
  };
  const std::size_t half = frames[kCount / 2].first;
  const std::size_t tail = frames.back().second;
  struct Case {
    const char* what;
    std::string bytes;
    std::uint64_t lost;
  };
  std::string overwritten = pristine;
  // Records 30 and 31 written over records 10 and 11, whose frames lie alike.
  overwritten.replace(frames[10].first, frames[12].first - frames[10].first, frame(30) + frame(31));
  const std::vector<Case> cases = {
      {"a later frame written again before the tenth",
       std::string(pristine).insert(frames[9].first, frame(35)), 0},
      {"halves exchanged",
       pristine.substr(0, frames[0].first) + pristine.substr(half, tail - half) +
           pristine.substr(frames[0].first, half - frames[0].first) + pristine.substr(tail),
       0},
      {"two records written over two others", overwritten, 2},
      {"the last record first, and its place empty",
       pristine.substr(0, frames[0].first) + frame(kCount - 1) +
           pristine.substr(frames[0].first, frames.back().first - frames[0].first) +
           pristine.substr(tail),
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeFile(dir.path() / "file.xml", c.bytes);
    const Read read = readAll(dir.path() / "file.xml");
    EXPECT_TRUE(read.isChecked);
    std::set<std::string> given(read.texts.begin(), read.texts.end());
    EXPECT_EQ(given.size(), read.texts.size()) << "a record given twice";
    EXPECT_EQ(read.texts.size() + read.lost, static_cast<std::size_t>(kCount));
    EXPECT_EQ(read.lost, c.lost);
  }
}

// A file under a name with a salt, both of whose head lines are lost, is the name's as soon as
// one frame checks under that salt, damaged frames after it or not; under another file's name it
// is read as the file it is. Either way every record whose frame checks is given, each damaged
// one is counted, and a count gives what a read does.
TEST(BufferRecordReader, AFileWithoutHeadLinesIsReadUnderTheSaltItsFramesCheckUnder) {
  const testsupport::TempDir dir;
  constexpr int kCount = 200;
  constexpr std::uint64_t kSalt = 0x5a17;
  std::string bytes = framedDocument(kSalt, kCount);
  // The head line zeroed, the copy at the end cut off, and three records after the first changed.
  const std::size_t headEnd = bytes.find("?>", bytes.find("<?cvbuffer")) + 2;
  bytes.replace(0, headEnd, headEnd, '\0');
  bytes.resize(bytes.rfind("<?cvbuffer"));
  const std::vector<int> damaged = {1, 90, 150};
  for (const int n : damaged) {
    const std::string text = ">m" + std::to_string(n) + "<";
    bytes.replace(bytes.find(text), text.size(), ">x" + std::to_string(n).substr(1) + "y<");
  }
  const std::vector<std::pair<const char*, std::uint64_t>> names = {
      {"under its own name", kSalt}, {"under another file's name", 0x7e55}};
  for (const auto& [what, named] : names) {
    SCOPED_TRACE(what);
    const std::string path = buffer_record::saltedName((dir.path() / "file.xml").string(), named);
    writeFile(path, bytes);
    const Read read = readAll(path);
    EXPECT_TRUE(read.isChecked);
    EXPECT_EQ(read.texts.size(), static_cast<std::size_t>(kCount) - damaged.size());
    EXPECT_EQ(read.lost, damaged.size());
    for (const std::string& text : read.texts) EXPECT_EQ(text[0], 'm') << text;

    BufferFile file;
    ASSERT_TRUE(file.openForReading(path)) << file.lastError();
    BufferRecordReader reader(file, kPaths);
    EXPECT_EQ(reader.isUnderAnotherName(), named != kSalt);
    EXPECT_EQ(reader.countWaiting({}), static_cast<std::uint64_t>(kCount) - damaged.size());
    std::error_code error;
    fs::remove(path, error);
  }
}

// Records of the older layout get identities from the whole file: two files whose first 64 KiB
// are alike (zeroed by the same fault) share none, and only a copy of a file shares its own.
TEST(BufferRecordReader, OlderFilesShareIdentitiesWithTheirCopiesOnly) {
  const testsupport::TempDir dir;
  const std::string zeroed(64 * 1024, '\0');
  writeFile(dir.path() / "a.xml", zeroed + olderDocument(0, 50));
  writeFile(dir.path() / "b.xml", zeroed + olderDocument(50, 50));
  writeFile(dir.path() / "copy.xml", zeroed + olderDocument(0, 50));
  const Read a = readAll(dir.path() / "a.xml");
  const Read b = readAll(dir.path() / "b.xml");
  const Read copy = readAll(dir.path() / "copy.xml");
  ASSERT_EQ(a.identities.size(), 50u);
  ASSERT_EQ(b.identities.size(), 50u);
  std::set<std::string> seen(a.identities.begin(), a.identities.end());
  for (const std::string& identity : b.identities) {
    EXPECT_FALSE(seen.contains(identity)) << identity;
  }
  EXPECT_EQ(copy.identities, a.identities);
}

// Without its head lines, a file's salt is the one its frames share: its records whose frames
// check under it are given, each record the damage touched is counted, and a text that looks like
// a frame, checked under a salt of its own making, is no record. No single frame decides: a file
// with no more than one of its own left gives no record, and counts each number its frames give
// as a record lost (the text's number is one of the file's: it adds none).
TEST(BufferRecordReader, AFileWithoutHeadLinesIsCheckedUnderTheSaltItsFramesShare) {
  const testsupport::TempDir dir;
  const auto forged = [](std::uint64_t sequence) {
    return LoggingXml::framedRecord(0, sequence, RecordIdentity::of(1, 1), kSyslog,
                                    message(999999));
  };
  struct Case {
    const char* what;
    int damaged;
    std::uint64_t forgedNumber;
    std::vector<std::string> given;
    std::uint64_t lost;
  };
  // A text's number beyond what a file of its size could hold is none of its records either.
  const std::vector<Case> cases = {
      {"one of three records damaged", 1, 1, {"m1", "m2"}, 1},
      {"two of three records damaged", 2, 1, {}, 3},
      {"two of three records damaged, a text numbered beyond the file", 2, 1000000, {}, 3},
      {"two of three records damaged, a text numbered 2^63", 2, 1ULL << 63, {}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = framedDocument(0x5a17, 3);
    const std::size_t head = LoggingXml::headLineOffset();
    bytes.replace(head, buffer_record::kHeadLineBytes, buffer_record::kHeadLineBytes, '\0');
    bytes.resize(bytes.rfind("<?cvbuffer"));
    for (int damaged = 0; damaged < c.damaged; ++damaged) {
      bytes[bytes.find("<messageText>m" + std::to_string(damaged)) + 14] = 'x';
    }
    bytes += forged(c.forgedNumber);
    writeFile(dir.path() / "file.xml", bytes);
    const Read read = readAll(dir.path() / "file.xml");
    EXPECT_EQ(read.texts, c.given);
    EXPECT_EQ(read.lost, c.lost);
  }
}

// Two files joined into one (a restore that appended, a copy onto another), or a file holding
// frames of another after its own, is read under each salt that a head line of it names or that
// two frames of it standing on their own check under: every record that checks is given once, by a
// number of its salt, and each salt's missing records are counted against that salt's count alone.
TEST(BufferRecordReader, AFileHoldingAnotherFilesRecordsGivesAndCountsEachSalt) {
  const testsupport::TempDir dir;
  constexpr int kCount = 300;
  constexpr std::uint64_t kA = 0x5a17;
  constexpr std::uint64_t kB = 0x7e55;
  // B's records, their texts "b0", "b1", ...
  std::string b = LoggingXml::documentHead(kSyslog, {kB, kCount});
  for (int i = 0; i < kCount; ++i) {
    std::string text = message(i);
    text[text.find(">m") + 1] = 'b';
    b += LoggingXml::framedRecord(kB, static_cast<std::uint64_t>(i), RecordIdentity::of(8, i),
                                  kSyslog, text);
  }
  const std::string bFrames = b.substr(b.find("<?r "), b.rfind("<?cvbuffer") - b.find("<?r "));
  b += LoggingXml::documentTail(kSyslog, {kB, kCount});
  const std::string a = framedDocument(kA, kCount);
  const std::size_t hundredth = [&] {
    std::size_t at = a.find("<?r ");
    for (int i = 0; i < 100; ++i) at = a.find("<?r ", at + 1);
    return at;
  }();
  struct Case {
    const char* what;
    std::uint64_t named;
    std::string bytes;
    std::uint64_t givenA;
    std::uint64_t lostA;
    std::uint64_t givenB;
    std::uint64_t lostB;
  };
  const std::vector<Case> cases = {
      {"B's file after A's, under A's name", kA, a + b, kCount, 0, kCount, 0},
      {"B's file after A's, under B's name", kB, a + b, kCount, 0, kCount, 0},
      {"A's head and 100 of its frames, then B's file, under A's name", kA,
       a.substr(0, hundredth) + b, 100, kCount - 100, kCount, 0},
      {"A's file, then B's frames without its head lines, under A's name", kA,
       a.substr(0, a.rfind("<?cvbuffer")) + bFrames + a.substr(a.rfind("<?cvbuffer")), kCount, 0,
       kCount, 0},
      // B's head line, with its count, stands amid the file only.
      {"A's file, then B's cut before its last 10 frames, under A's name", kA,
       a + b.substr(0, b.find("<?r " + std::to_string(kCount - 10) + " ")), kCount, 0, kCount - 10,
       10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = buffer_record::saltedName((dir.path() / "file.xml").string(), c.named);
    writeFile(path, c.bytes);
    BufferFile file;
    ASSERT_TRUE(file.openForReading(path)) << file.lastError();
    BufferRecordReader reader(file, kPaths);
    std::vector<BufferRecordReader::Record> records;
    ASSERT_EQ(reader.read(SIZE_MAX, records), BufferRecordReader::Step::End) << reader.readError();
    std::set<std::uint64_t> numbers;
    std::set<std::string> identities;
    std::uint64_t givenA = 0;
    std::uint64_t givenB = 0;
    for (const auto& [number, fields] : records) {
      EXPECT_TRUE(numbers.insert(number).second) << "number " << number << " given twice";
      EXPECT_TRUE(identities.insert(buffer_record::identityField(fields).text()).second);
      const std::string text = buffer_record::text(fields, "messageText_0");
      (text[0] == 'b' ? givenB : givenA) += 1;
    }
    EXPECT_EQ(givenA, c.givenA);
    EXPECT_EQ(givenB, c.givenB);
    const auto& losses = reader.saltLosses();
    ASSERT_EQ(losses.size(), 2u);
    const auto& own = losses[0];
    const auto& other = losses[1];
    EXPECT_EQ(own.salt, std::optional<std::uint64_t>(c.named));
    const bool isOwnA = c.named == kA;
    EXPECT_EQ(own.missing.size(), isOwnA ? c.lostA : c.lostB);
    EXPECT_EQ(other.missing.size(), isOwnA ? c.lostB : c.lostA);
    EXPECT_EQ(reader.lost(), c.lostA + c.lostB);
    EXPECT_TRUE(reader.isDamaged());
    // A count gives what a read does.
    EXPECT_EQ(reader.countWaiting({}), c.givenA + c.givenB);
    // By salt, each by its own sequences, so that a count over several files can join them: the
    // file's own salt's first ten noted as stored, the other's known by value when a head line
    // names it.
    std::map<std::uint64_t, BufferRecordReader::SaltSequences> bySalt;
    RecordSet stored;
    stored.insert(0, 10);
    EXPECT_EQ(reader.countWaiting(stored, nullptr, &bySalt), c.givenA + c.givenB - 10);
    const std::uint64_t otherSalt = isOwnA ? kB : kA;
    const std::string& otherFile = isOwnA ? b : a;
    const bool isOtherNamed =
        c.bytes.find(otherFile.substr(0, otherFile.find("<?r "))) != std::string::npos;
    ASSERT_EQ(bySalt.size(), isOtherNamed ? 2u : 1u);
    EXPECT_EQ(bySalt[c.named].stored, stored);
    RecordSet ownWaiting;
    ownWaiting.insert(10, isOwnA ? c.givenA : c.givenB);
    EXPECT_EQ(bySalt[c.named].waiting, ownWaiting);
    if (isOtherNamed) {
      RecordSet otherWaiting;
      otherWaiting.insert(0, isOwnA ? c.givenB : c.givenA);
      EXPECT_EQ(bySalt[otherSalt].waiting, otherWaiting);
      EXPECT_TRUE(bySalt[otherSalt].stored.empty());
    }
    std::error_code error;
    fs::remove(path, error);
  }
}

// A sender's text holding two frames checked under one salt of its making, its escaping undone
// inside a record of a checked file, stands inside that record's frame: it makes no salt of its
// own, and nothing of it is given; only the record it stands in is lost.
TEST(BufferRecordReader, ASendersFramesInsideARecordMakeNoSaltOfTheirOwn) {
  const testsupport::TempDir dir;
  constexpr int kCount = 20;
  constexpr std::uint64_t kSalt = 0x5a17;
  const auto forged = [](int sequence) {
    return LoggingXml::framedRecord(0x666, static_cast<std::uint64_t>(sequence),
                                    RecordIdentity::of(1, static_cast<std::uint64_t>(sequence)),
                                    kSyslog, message(999990 + sequence));
  };
  std::string bytes = LoggingXml::documentHead(kSyslog, {kSalt, kCount});
  for (int i = 0; i < kCount; ++i) {
    std::string text = message(i);
    if (i == 7) {
      text.replace(text.find("m7"), 2, xmlEscape(forged(0) + forged(1) + forged(2)));
    }
    bytes += LoggingXml::framedRecord(kSalt, static_cast<std::uint64_t>(i),
                                      RecordIdentity::of(9, i), kSyslog, text);
  }
  bytes += LoggingXml::documentTail(kSyslog, {kSalt, kCount});
  // Damage undoes the escaping of record 7's text.
  const std::string escaped = xmlEscape(forged(0) + forged(1) + forged(2));
  bytes.replace(bytes.find(escaped), escaped.size(), forged(0) + forged(1) + forged(2));
  for (const std::uint64_t named : {kSalt, std::uint64_t{0}}) {
    SCOPED_TRACE(named == kSalt ? "under its name" : "under a name without a salt");
    const std::string path =
        named == kSalt ? buffer_record::saltedName((dir.path() / "file.xml").string(), kSalt)
                       : (dir.path() / "file.xml").string();
    writeFile(path, bytes);
    const Read read = readAll(path);
    EXPECT_EQ(read.texts.size(), static_cast<std::size_t>(kCount - 1));
    for (const std::string& text : read.texts) EXPECT_EQ(text.find("99999"), std::string::npos);
    EXPECT_EQ(read.lost, 1u);
    std::error_code error;
    fs::remove(path, error);
  }
}

// A count no file of its size could hold (a head line or note forged or damaged, a frame that
// checks numbered far beyond) is cut to what the file could hold, and the cut is said.
TEST(BufferRecordReader, ACountIsBoundByWhatTheFileCouldHold) {
  const testsupport::TempDir dir;
  constexpr int kCount = 50;
  constexpr std::uint64_t kSalt = 0x5a17;
  const std::string pristine = framedDocument(kSalt, kCount);
  const std::string path = buffer_record::saltedName((dir.path() / "file.xml").string(), kSalt);
  struct Case {
    const char* what;
    std::string bytes;
    std::optional<std::uint64_t> noted;
    bool isCut;
  };
  std::string claiming = pristine;
  const std::string huge = buffer_record::headLine({kSalt, 1000000000000ULL});
  claiming.replace(LoggingXml::headLineOffset(), huge.size(), huge);
  claiming.replace(claiming.rfind("<?cvbuffer"), huge.size(), huge);
  std::string far = pristine;
  far.insert(far.rfind("<?cvbuffer"),
             LoggingXml::framedRecord(kSalt, 1ULL << 63, RecordIdentity::of(9, 1), kSyslog,
                                      message(999999)));
  const std::vector<Case> cases = {
      {"its head lines claim 10^12 records", claiming, std::nullopt, true},
      {"its note claims 10^12 records", pristine, 1000000000000ULL, true},
      {"a frame that checks is numbered 2^63", far, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeFile(path, c.bytes);
    BufferFile file;
    ASSERT_TRUE(file.openForReading(path)) << file.lastError();
    BufferRecordReader reader(file, kPaths);
    reader.setNoted({c.noted});
    std::vector<BufferRecordReader::Record> records;
    ASSERT_EQ(reader.read(SIZE_MAX, records), BufferRecordReader::Step::End) << reader.readError();
    EXPECT_EQ(records.size(), static_cast<std::size_t>(kCount));
    const std::uint64_t most = c.bytes.size() / 90;  // no frame is smaller than that
    EXPECT_LT(reader.lost(), most);
    ASSERT_FALSE(reader.saltLosses().empty());
    EXPECT_EQ(reader.saltLosses().front().cutFrom.has_value(), c.isCut);
    if (!c.isCut) {
      EXPECT_EQ(reader.lost(), 0u);
    }
  }
}

// A piece of a file (its last tenth moved to a file of its own, with the file's head line and
// tail) holds numbers above what a file of its size could hold: each frame that checks is the
// record of its number all the same; the bound limits only how many are counted as missing.
TEST(BufferRecordReader, APieceOfAFileGivesTheNumbersAboveWhatItCouldHold) {
  const testsupport::TempDir dir;
  constexpr int kCount = 1000;
  constexpr std::uint64_t kSalt = 0x5a17;
  const std::string whole = framedDocument(kSalt, kCount);
  const std::size_t tenth = whole.find("<?r " + std::to_string(kCount * 9 / 10) + " ");
  const std::string piece = whole.substr(0, whole.find("<?r ")) + whole.substr(tenth);
  const std::string path = buffer_record::saltedName((dir.path() / "file.xml").string(), kSalt);
  writeFile(path, piece);
  BufferFile file;
  ASSERT_TRUE(file.openForReading(path)) << file.lastError();
  BufferRecordReader reader(file, kPaths);
  std::vector<BufferRecordReader::Record> records;
  ASSERT_EQ(reader.read(SIZE_MAX, records), BufferRecordReader::Step::End) << reader.readError();
  ASSERT_EQ(records.size(), static_cast<std::size_t>(kCount / 10));
  EXPECT_EQ(records.front().number, static_cast<std::uint64_t>(kCount * 9 / 10));
  EXPECT_EQ(records.back().number, static_cast<std::uint64_t>(kCount - 1));
  // Its head line's count, cut to what the piece could hold.
  ASSERT_FALSE(reader.saltLosses().empty());
  EXPECT_EQ(reader.saltLosses().front().cutFrom, std::optional<std::uint64_t>(kCount));
  EXPECT_LT(reader.lost(), static_cast<std::uint64_t>(kCount * 9 / 10));
  EXPECT_EQ(reader.countWaiting({}), static_cast<std::uint64_t>(kCount / 10));
}

// An older file whose texts damage made look like frames (their escaping undone) is of no layout
// its frames could tell: no such text decides a salt, not even two that a sender made check under
// one salt of its own making. Its records without a frame outnumber those texts, so it is read as
// the older file it is: each record that holds such a text is lost and counted, and so is what
// stands in it (no sender's text is given as a record); every other record is given.
TEST(BufferRecordReader, TextsLikeFramesInAnOlderFileLoseOnlyTheRecordsTheyStandIn) {
  const testsupport::TempDir dir;
  constexpr int kCount = 20;
  const auto forged = [](int sequence) {
    return LoggingXml::framedRecord(0, static_cast<std::uint64_t>(sequence),
                                    RecordIdentity::of(1, static_cast<std::uint64_t>(sequence)),
                                    kSyslog, message(999990 + sequence));
  };
  struct Case {
    const char* what;
    std::vector<std::string> texts;  // put in the texts of records 5 and 15, unescaped
  };
  const std::vector<Case> cases = {
      {"a frame line alone", {buffer_record::frameLine(0, 7, RecordIdentity::of(1, 7), "m7")}},
      {"two frames with records checked under one salt", {forged(1), forged(2)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = olderDocument(0, kCount);
    std::vector<std::string> expected;
    for (int i = 0; i < kCount; ++i) {
      if (i % 10 != 5 || static_cast<std::size_t>(i / 10) >= c.texts.size()) {
        expected.push_back("m" + std::to_string(i));
      }
    }
    for (std::size_t i = 0; i < c.texts.size(); ++i) {
      const std::string text = "<messageText>m" + std::to_string(5 + 10 * i) + "</messageText>";
      bytes.replace(bytes.find(text), text.size(), "<messageText>" + c.texts[i] + "</messageText>");
    }
    writeFile(dir.path() / "older.xml", bytes);
    const Read read = readAll(dir.path() / "older.xml");
    EXPECT_FALSE(read.isChecked);
    EXPECT_EQ(read.texts, expected);
    EXPECT_EQ(read.lost, c.texts.size());
  }
}

}  // namespace
}  // namespace brellix::logging
