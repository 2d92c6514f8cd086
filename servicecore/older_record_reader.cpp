#include "servicecore/older_record_reader.h"

#include <algorithm>
#include <cstring>

namespace brellix::logging {
namespace {

// Whether bytes of an older file's records hold a text like a frame or a head line: its writer
// escaped every text, so only damage that undid a sender's escaping puts one there.
bool holdsFrameText(std::string_view bytes) {
  return bytes.find(buffer_record::kFrameStart) != std::string_view::npos ||
         bytes.find(buffer_record::kHeadStart) != std::string_view::npos;
}

}  // namespace

OlderRecordReader::OlderRecordReader(BufferFile& file, const RecordTags& tags,
                                     const BufferFileLayout& layout)
    : file_(file), tags_(tags), layout_(layout), read_(file, tags, layout.damage) {}

void OlderRecordReader::restart() {
  // A reader that waits for its next read holds no bytes of the file meanwhile.
  read_ = Pass(file_, tags_, layout_.damage);
  readError_.clear();
}

ReadStep OlderRecordReader::read(std::size_t wanted, std::vector<NumberedRecord>& out) {
  readError_.clear();
  return read(read_, wanted, out);
}

std::optional<std::uint64_t> OlderRecordReader::countWaiting(
    const RecordSet& except, std::map<std::uint64_t, RecordSet>*,
    std::map<std::uint64_t, SaltSequences>*) {
  Pass pass(file_, tags_, layout_.damage);
  std::vector<NumberedRecord> records;
  std::uint64_t counted = 0;
  ReadStep step = ReadStep::More;
  while (step == ReadStep::More) {
    records.clear();
    step = read(pass, kCountChunk, records);
    counted += static_cast<std::uint64_t>(std::count_if(
        records.begin(), records.end(),
        [&](const NumberedRecord& record) { return !except.contains(record.number); }));
  }
  if (step == ReadStep::ReadError) return std::nullopt;
  return counted;
}

std::size_t OlderRecordReader::findTag(Pass& pass, std::size_t from, std::size_t& tag,
                                       bool& isError, bool* isOpen) {
  const std::size_t longest = tags_.longestOpen + 1;
  std::size_t at = from;
  for (;;) {
    const std::string_view text = pass.window.text();
    // Each '<' from `at` on, until one opens (or closes) a record: as far as it, not further.
    for (at = text.find('<', at); at != std::string_view::npos; at = text.find('<', at + 1)) {
      const std::string_view rest = text.substr(at);
      for (std::size_t i = 0; i < tags_.openTags.size(); ++i) {
        if (rest.starts_with(tags_.openTags[i])) {
          tag = i;
          if (isOpen != nullptr) *isOpen = true;
          return at;
        }
        if (isOpen != nullptr && rest.starts_with(tags_.closeTags[i])) {
          tag = i;
          *isOpen = false;
          return at;
        }
      }
      // A tag may straddle the end of what was read: looked at again with more.
      if (text.size() - at < longest && !pass.window.isEof()) break;
    }
    if (pass.window.isEof()) return std::string_view::npos;
    if (at == std::string_view::npos) at = text.size();
    if (!pass.window.readMore()) {
      readError_ = pass.window.error();
      isError = true;
      return std::string_view::npos;
    }
  }
}

std::size_t OlderRecordReader::endOfHolder(Pass& pass, std::size_t tag) {
  // Its own closing tag ends it, past a record that stands in it (a sender's text of a record,
  // its escaping undone); a second record opening after that one ends the holder there (its own
  // end was lost too).
  std::size_t at = tags_.openTags[tag].size();
  int depth = 1;
  bool hasNested = false;
  for (;;) {
    bool isError = false;
    bool isOpen = false;
    std::size_t found = 0;
    const std::size_t next = findTag(pass, at, found, isError, &isOpen);
    if (isError) return std::string_view::npos;
    if (next == std::string_view::npos) return pass.window.text().size();
    if (isOpen) {
      if (depth == 1 && hasNested) return next;
      ++depth;
      hasNested = true;
      at = next + tags_.openTags[found].size();
      continue;
    }
    at = next + tags_.closeTags[found].size();
    if (--depth == 0) return at;
  }
}

std::size_t OlderRecordReader::countWhole(std::string_view text) const {
  constexpr std::size_t kNoneOpen = SIZE_MAX;
  std::size_t records = 0;
  std::size_t open = kNoneOpen;
  for (std::size_t at = text.find('<'); at != std::string_view::npos; at = text.find('<', at + 1)) {
    const std::string_view rest = text.substr(at);
    for (std::size_t i = 0; i < tags_.openTags.size(); ++i) {
      if (rest.starts_with(tags_.openTags[i])) {
        if (open != kNoneOpen) return SIZE_MAX;
        open = i;
      } else if (rest.starts_with(tags_.closeTags[i])) {
        if (open != i) return SIZE_MAX;
        open = kNoneOpen;
        ++records;
      }
    }
  }
  return open != kNoneOpen ? SIZE_MAX : records;
}

ReadStep OlderRecordReader::read(Pass& pass, std::size_t wanted, std::vector<NumberedRecord>& out) {
  FileWindow& window = pass.window;
  std::size_t added = 0;
  // The records the parser gave; those not given before go to `out`.
  auto take = [&] {
    std::vector<buffer_record::FieldMap>& records = pass.parser.records();
    const std::size_t given = records.size();
    for (buffer_record::FieldMap& fields : records) {
      // Read again record by record after damage: those the whole piece gave went already.
      if (pass.skipDelivered > 0) {
        --pass.skipDelivered;
        continue;
      }
      buffer_record::setIdentityField(
          fields, platform::eventlog::RecordIdentity::of(*layout_.key, pass.next));
      out.push_back(NumberedRecord{pass.next++, std::move(fields)});
      ++added;
    }
    records.clear();
    return given;
  };
  // Feeds the window's first `size` bytes: false on damage.
  auto feed = [&](std::size_t size, bool isLast) {
    const std::optional<std::string> damage =
        pass.parser.feed(window.text().substr(0, size), isLast);
    if (damage) pass.noteDamage(*damage);
    return !damage;
  };
  while (added < wanted) {
    if (pass.isDone) return ReadStep::End;
    if (!pass.isStarted) {
      pass.parser.begin(SIZE_MAX);
      pass.isStarted = true;
    }
    const std::int64_t at0 = window.offset();
    if (pass.parser.isOpen() && at0 >= pass.carefulUntil) {
      // The records of a whole piece of the file at once, up to the end of the last record read;
      // at damage the piece is read again record by record.
      while (!window.isEof() && window.text().size() < FileWindow::kPieceBytes) {
        if (!window.readMore()) {
          readError_ = window.error();
          return ReadStep::ReadError;
        }
      }
      const std::string_view text = window.text();
      // Back from the end over the tags read, to the last record's closing tag.
      std::size_t blockEnd = 0;
      for (std::size_t end = text.size(); blockEnd == 0 && end > 0;) {
        const void* found = ::memrchr(text.data(), '<', end);
        if (found == nullptr) break;
        const std::size_t at =
            static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
        for (const std::string& close : tags_.closeTags) {
          if (text.substr(at).starts_with(close)) blockEnd = at + close.size();
        }
        end = at;
      }
      const std::size_t records = blockEnd > 0 ? countWhole(text.substr(0, blockEnd)) : 0;
      if (records == SIZE_MAX || holdsFrameText(text.substr(0, blockEnd))) {
        // A record without its end (it would take in the next as its own), or one that holds a
        // text like a frame: record by record.
        pass.carefulUntil = at0 + static_cast<std::int64_t>(blockEnd);
        continue;
      }
      if (blockEnd > 0) {
        bool isWhole = feed(blockEnd, false);
        const std::size_t given = take();
        if (isWhole && given != records) {
          pass.noteDamage("a record is not one the buffer writes");
          isWhole = false;
        }
        if (isWhole) {
          window.consume(blockEnd);
        } else {
          pass.carefulUntil = at0 + static_cast<std::int64_t>(blockEnd);
          pass.skipDelivered = given;
        }
        continue;
      }
    }
    bool isError = false;
    std::size_t tag = 0;
    const std::size_t at = findTag(pass, 0, tag, isError);
    if (isError) return ReadStep::ReadError;
    if (at != 0) {
      // Bytes between records (the document's head and tail, the tags a record stands in): fed
      // to a parse under way, passed after damage.
      const bool isLast = at == std::string_view::npos;
      const std::size_t size = isLast ? window.text().size() : at;
      if (pass.parser.isOpen()) {
        (void)feed(size, isLast);
        (void)take();
      }
      window.consume(size);
      if (isLast) pass.isDone = true;
      continue;
    }
    // A record: from its opening tag to its closing tag, which stands before the next record.
    std::size_t nextTag = 0;
    const std::size_t following = findTag(pass, tags_.openTags[tag].size(), nextTag, isError);
    if (isError) return ReadStep::ReadError;
    const std::size_t limit =
        following == std::string_view::npos ? window.text().size() : following;
    const std::size_t close =
        window.text().substr(0, limit).find(tags_.closeTags[tag], tags_.openTags[tag].size());
    if (holdsFrameText(window.text().substr(0, close == std::string_view::npos ? limit : close))) {
      // A sender's text that damage un-escaped: the record it stands in is lost, and so is a
      // record of the sender's making within it.
      const std::size_t end = endOfHolder(pass, tag);
      if (end == std::string_view::npos) return ReadStep::ReadError;
      ++pass.damage.lost;
      pass.noteDamage("a record holds a text that looks like a frame");
      window.consume(end);
      continue;
    }
    if (close == std::string_view::npos) {
      ++pass.damage.lost;
      pass.noteDamage(following == std::string_view::npos ? "a record is cut off at the end"
                                                          : "a record has no end");
      window.consume(limit);
      continue;
    }
    const std::size_t end = close + tags_.closeTags[tag].size();
    const bool isContinued = pass.parser.isOpen();
    if (!isContinued) pass.parser.begin(tag);
    bool isWhole = feed(end, false);
    std::size_t given = take();
    if (given == 0 && isContinued) {
      // Damage before it (bytes that leave the parse waiting) need not be in the record: read
      // alone, it is whole or not.
      pass.parser.begin(tag);
      isWhole = feed(end, false);
      given = take();
    }
    window.consume(end);
    if (given == 0) {
      ++pass.damage.lost;
      if (isWhole) pass.noteDamage("a record is not one the buffer writes");
    }
  }
  return ReadStep::More;
}

}  // namespace brellix::logging
