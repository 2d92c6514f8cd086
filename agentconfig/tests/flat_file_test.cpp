/*
 * Checks how CFlatFile cuts a descriptor's bytes into records and how it reports end of data and
 * failures. The fixture writes the bytes to a temporary file and hands out a raw descriptor, and
 * each test builds a reader on it with a delimiter mode and a chunk size. Small chunks make
 * delimiters, the byte order mark and surrogate pairs fall across two reads, where a reader that
 * looks at one buffer at a time would go wrong. Expected records come from a plain string search
 * or are spelled out, and they keep their delimiter.
 */
#include "agentconfig/flat_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "testsupport/temp_dir.h"

namespace {

// Holds the temporary directory and the descriptors for one test. Readers made in a test body are
// gone before the fixture is destroyed, so closing the descriptors here cannot pull one away from
// a reader in use.
class FlatFileTest : public ::testing::Test {
 protected:
  // Writes `bytes` to a new file and returns a read-only descriptor on it.
  int openWith(const std::string& bytes) {
    const std::string path = (root_.path() / ("file" + std::to_string(files_++))).string();
    // The unnamed stream is destroyed at the end of this statement, which flushes the bytes before
    // the file is opened for reading.
    std::ofstream(path, std::ios::binary) << bytes;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // EXPECT is used because ASSERT returns without a value and so does not compile in a function
    // that returns int.
    EXPECT_GE(fd, 0) << path << ": " << std::strerror(errno);
    fds_.push_back(fd);
    return fd;
  }
  // Closes what openWith and the tests registered. Descriptors that a reader owns must stay out of
  // the list, or they would be closed twice.
  ~FlatFileTest() override {
    for (int fd : fds_) ::close(fd);
  }

  static std::vector<std::string> readAll(CFlatFile& file, bool detect = true) {
    std::vector<std::string> records;
    std::string line;
    while (file.ReadLine(line, detect)) {
      records.push_back(line);
      // Stops a reader that never reports the end: the test then fails on the comparison instead
      // of hanging.
      if (records.size() > 1000) break;
    }
    return records;
  }

  // The records a file of 8-bit text must give: cut after each delimiter, the rest last.
  static std::vector<std::string> expectedRecords(const std::string& text, const std::string& d) {
    std::vector<std::string> out;
    std::size_t start = 0;
    // For "a\r\nb" the delimiter is found at 1, so "a\r\n" is pushed and start becomes 3; the next
    // search fails and "b" is left as the rest.
    for (std::size_t at; (at = text.find(d, start)) != std::string::npos; start = at + d.size()) {
      out.push_back(text.substr(start, at + d.size() - start));
    }
    // Text that ends in a delimiter gives no empty last record, and an empty file gives no
    // records.
    if (start < text.size()) out.push_back(text.substr(start));
    return out;
  }

  // Puts the low byte of each unit first, so U+20AC becomes AC 20. The mark is FF FE, the same
  // order applied to U+FEFF.
  static std::string utf16le(const std::u16string& text, bool withMark) {
    std::string out = withMark ? std::string("\xFF\xFE") : std::string();
    for (char16_t unit : text) {
      out += static_cast<char>(unit & 0xFF);
      out += static_cast<char>(unit >> 8);
    }
    return out;
  }

  testsupport::TempRoot root_;
  // Gives each call its own file name, so a test that opens many files does not overwrite one
  // still in use.
  int files_ = 0;
  std::vector<int> fds_;
};

// Size 1 splits each CR LF pair and each UTF-16 unit, the odd sizes split them at shifting places,
// and 8192 is larger than the texts it is used with here.
const std::vector<std::uint32_t> kChunkSizes = {1, 2, 3, 4, 5, 7, 8, 13, 64, 8192};

TEST_F(FlatFileTest, RecordsMatchTheLinesForEveryChunkSize) {
  const std::string longLine(100, 'x');
  const std::vector<std::string> texts = {
      "alpha\r\nbeta\r\ngamma\r\n",
      "alpha\r\nbeta\r\nlast line without delimiter",
      "only one line",
      "",
      "\r\n\r\n",
      "a\rb\nc\r\n" + longLine + "\r\n" + longLine,
      "trailing cr\r",
      "host1:0:1\r\nhost2:1:0\r\n\r\nhost3:0:0",
  };
  for (const auto& text : texts) {
    for (std::uint32_t chunk : kChunkSizes) {
      SCOPED_TRACE("text \"" + text.substr(0, 30) + "\", chunk " + std::to_string(chunk));
      CFlatFile file(openWith(text), CFlatFile::kDelimiterCrLf, chunk);
      EXPECT_EQ(readAll(file), expectedRecords(text, "\r\n"));
      // Reaching the end also leaves a status text, so a false result from ReadLine has to be told
      // apart from a failure by that text.
      EXPECT_EQ(file.GetStatusText(), "No Valid Data");
      // The preset value shows that a failed ReadLine leaves the caller's string alone.
      std::string line = "unchanged";
      EXPECT_FALSE(file.ReadLine(line, true)) << "stays at the end";
      EXPECT_EQ(line, "unchanged");
    }
  }
}

TEST_F(FlatFileTest, LfModeEndsAtEachLfAndKeepsTheCr) {
  const std::string text = "one\r\ntwo\nthree\r\n";
  // Modes 1, 2 and -1 must behave alike: each cuts after LF and leaves a CR before it in the
  // record.
  for (int mode : {1, 2, -1}) {
    SCOPED_TRACE(mode);
    CFlatFile file(openWith(text), mode, 4);
    EXPECT_EQ(readAll(file), (std::vector<std::string>{"one\r\n", "two\n", "three\r\n"}));
  }
}

TEST_F(FlatFileTest, Utf16GivesTheSameRecordsAsItsAnsiTwin) {
  // Covers UTF-8 results of one to four bytes: the umlaut gives two, the euro sign three, and the
  // smile, a surrogate pair in UTF-16, four.
  const std::u16string text = u"first line\r\nM\u00e4rz \u20ac\r\nsmile \U0001F600\r\nend";
  const std::vector<std::string> expected = {"first line\r\n", "M\xC3\xA4rz \xE2\x82\xAC\r\n",
                                             "smile \xF0\x9F\x98\x80\r\n", "end"};
  // Without the mark the encoding has to be recognised from the content, even when a chunk holds
  // less than one unit.
  for (bool withMark : {true, false}) {
    for (std::uint32_t chunk : kChunkSizes) {
      SCOPED_TRACE(std::string(withMark ? "with" : "without") + " mark, chunk " +
                   std::to_string(chunk));
      CFlatFile file(openWith(utf16le(text, withMark)), CFlatFile::kDelimiterCrLf, chunk);
      EXPECT_EQ(readAll(file), expected);
      EXPECT_TRUE(file.IsUtf16Seen());
    }
  }
}

TEST_F(FlatFileTest, Utf16IsOnlyDecodedWhenAskedFor) {
  CFlatFile file(openWith(utf16le(u"ab\r\n", true)), CFlatFile::kDelimiterCrLf, 64);
  std::string line;
  ASSERT_TRUE(file.ReadLine(line, false));
  // Read as bytes, "\r\0\n\0" holds no CR LF pair.
  EXPECT_EQ(line, utf16le(u"ab\r\n", true));
  EXPECT_FALSE(file.IsUtf16Seen());
}

TEST_F(FlatFileTest, BrokenUtf16BecomesTheDefaultCharacter) {
  // A lone low surrogate, a high surrogate without its pair, and an odd last byte.
  std::string bytes = utf16le(u"a", true);
  // The explicit lengths keep the zero bytes, which would otherwise end the literal. In order, the
  // units are DC00, D800 and 'b'; the broken high surrogate must not swallow the 'b' after it.
  bytes += std::string("\x00\xDC", 2) + std::string("\x00\xD8", 2) + "b" + std::string(1, '\0');
  bytes += "c";
  CFlatFile file(openWith(bytes), CFlatFile::kDelimiterCrLf, 3);
  EXPECT_EQ(readAll(file), (std::vector<std::string>{"a@@b@"}));
}

TEST_F(FlatFileTest, RewindAfterTheEndReadsTheFileAgain) {
  CFlatFile file(openWith("one\r\ntwo"), CFlatFile::kDelimiterCrLf, 3);
  const std::vector<std::string> expected = {"one\r\n", "two"};
  EXPECT_EQ(readAll(file), expected);
  ASSERT_TRUE(file.Rewind()) << file.GetStatusText();
  EXPECT_EQ(file.GetStatusText(), "");
  EXPECT_EQ(readAll(file), expected);

  // Rewinding halfway drops what was buffered.
  ASSERT_TRUE(file.Rewind());
  std::string line;
  // With 3-byte chunks, finding the end of "one\r\n" takes six bytes, so the "t" of the next
  // record is already read when Rewind is called.
  ASSERT_TRUE(file.ReadLine(line, true));
  ASSERT_TRUE(file.Rewind());
  EXPECT_EQ(readAll(file), expected);
}

TEST_F(FlatFileTest, ReadRecordHandsOutLongRecordsInPieces) {
  CFlatFile file(openWith("abcdefgh\r\nij\r\n"), CFlatFile::kDelimiterCrLf, 4);
  // Room for four characters and the closing zero. The ten bytes of the first record therefore
  // come out as 4, 4 and 2, and the next record starts a new piece instead of filling up the
  // third.
  char buffer[5];
  std::vector<std::string> pieces;
  while (file.ReadRecord(buffer, sizeof(buffer), true) == 1) pieces.emplace_back(buffer);
  EXPECT_EQ(pieces, (std::vector<std::string>{"abcd", "efgh", "\r\n", "ij\r\n"}));

  ASSERT_TRUE(file.Rewind());
  ASSERT_EQ(file.ReadRecord(buffer, sizeof(buffer), true), 1);
  std::string rest;
  ASSERT_TRUE(file.ReadLine(rest, true));
  EXPECT_EQ(rest, "efgh\r\n") << "ReadLine finishes the record ReadRecord began";

  // One byte would hold just the closing zero, so the call could make no progress and is refused.
  EXPECT_EQ(file.ReadRecord(buffer, 1, true), 0);
  EXPECT_NE(file.GetStatusText().find("at least 2 bytes"), std::string::npos);
}

TEST_F(FlatFileTest, LineLongerThanTheRecordAreaComesBackWhole) {
  // More than twice the chunk size, so the record has to be put together from several reads, and
  // the short records around it must not be disturbed.
  const std::string huge(20000, 'z');
  CFlatFile file(openWith("short\r\n" + huge + "\r\nafter\r\n"), CFlatFile::kDelimiterCrLf, 8192);
  EXPECT_EQ(readAll(file), (std::vector<std::string>{"short\r\n", huge + "\r\n", "after\r\n"}));
}

TEST_F(FlatFileTest, FailuresAreReportedInTheStatusText) {
  // A directory can be opened but not read.
  const int dir = ::open(root_.str().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  fds_.push_back(dir);
  CFlatFile unreadable(dir, CFlatFile::kDelimiterCrLf, 64);
  std::string line;
  EXPECT_FALSE(unreadable.ReadLine(line, true));
  EXPECT_NE(unreadable.GetStatusText().find("read descriptor"), std::string::npos)
      << unreadable.GetStatusText();

  // A chunk size of 0 is accepted by the constructor and reported on the first read. Init with a
  // usable size then makes the same reader work from the start of the file.
  CFlatFile noChunk(openWith("data\r\n"), CFlatFile::kDelimiterCrLf, 0);
  EXPECT_FALSE(noChunk.ReadLine(line, true));
  EXPECT_NE(noChunk.GetStatusText().find("chunk size"), std::string::npos);
  EXPECT_TRUE(noChunk.Init(16));
  EXPECT_TRUE(noChunk.ReadLine(line, true));
  EXPECT_EQ(line, "data\r\n");

  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  fds_.push_back(pipeFds[0]);
  fds_.push_back(pipeFds[1]);
  // A pipe has no file position to go back to, so Rewind must return false and say so in the
  // status.
  CFlatFile onPipe(pipeFds[0], CFlatFile::kDelimiterCrLf, 64);
  EXPECT_FALSE(onPipe.Rewind());
  EXPECT_NE(onPipe.GetStatusText().find("rewind"), std::string::npos);
}

TEST_F(FlatFileTest, OwnedDescriptorIsClosedAndOthersAreLeftOpen) {
  const int owned = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(owned, 0);
  { CFlatFile file(owned, CFlatFile::kDelimiterCrLf, 16, true); }
  // F_GETFD fails on a closed descriptor. Nothing is opened in between, so the number cannot have
  // been given out again.
  EXPECT_EQ(::fcntl(owned, F_GETFD), -1);

  const int borrowed = openWith("x");
  { CFlatFile file(borrowed, CFlatFile::kDelimiterCrLf, 16); }
  EXPECT_NE(::fcntl(borrowed, F_GETFD), -1);

  CFlatFile file(openWith("x\r\n"), CFlatFile::kDelimiterCrLf, 16);
  // After Close, reading must fail even though the file still has an unread record.
  file.Close();
  std::string line;
  EXPECT_FALSE(file.ReadLine(line, true));
}

}  // namespace
