#include "servicecore/buffer_record_reader.h"

#include <algorithm>
#include <cstring>

#include "servicecore/logging_xml.h"
#include "servicecore/network_services_constants.h"
#include "servicecore/xml_log_file_parser.h"

namespace brellix::logging {
namespace {

// Bytes read from a file at a time.
constexpr std::size_t kReadBytes = 64 * 1024;
// Bytes fed before the pending ones are moved to the front.
constexpr std::size_t kCompactBytes = 256 * 1024;
// The first bytes of an older file that the version before keyed it by.
constexpr std::size_t kLookBytes = 64 * 1024;
// Records counted at a time.
constexpr std::size_t kCountChunk = 1024;

std::string declarationLine() { return std::string(constants::kXmlDeclarationLine) + "\r\n"; }

}  // namespace

class BufferRecordReader::Collector : public DataSubscriber {
 public:
  void onRecord(buffer_record::FieldMap fields) override { records.push_back(std::move(fields)); }
  void onRecordQt(QtFieldMap) override {}

  std::vector<buffer_record::FieldMap> records;
};

BufferRecordReader::BufferRecordReader(BufferFile& file, const std::vector<QString>& recordPaths,
                                       const Noted& noted)
    : file_(file),
      recordPaths_(recordPaths),
      collector_(std::make_unique<Collector>()),
      noted_(noted) {
  for (const QString& path : recordPaths_) {
    const QStringList opening = LoggingXml::openingTags(path);
    openTags_.push_back(opening.constLast().toStdString());
    closeTags_.push_back(LoggingXml::closingTags(path).constFirst().toStdString());
    // The tags a record stands in, for a parse that begins at the record.
    std::string prefix;
    for (qsizetype i = 0; i + 1 < opening.size(); ++i) prefix += opening[i].toStdString();
    prefixes_.push_back(std::move(prefix));
  }
  if (!recordPaths_.empty()) {
    outerPrefix_ = LoggingXml::openingTags(recordPaths_.front()).constFirst().toStdString();
  }
}

BufferRecordReader::~BufferRecordReader() = default;

bool BufferRecordReader::readMore() {
  if (isEof_) return true;
  std::string chunk;
  if (!file_.readAt(readTo_, kReadBytes, chunk)) {
    readError_ = file_.lastError();
    return false;
  }
  readTo_ += static_cast<std::int64_t>(chunk.size());
  if (chunk.size() < kReadBytes) isEof_ = true;
  if (head_ >= kCompactBytes || head_ == pending_.size()) {
    pending_.erase(0, head_);
    head_ = 0;
  }
  pending_ += chunk;
  return true;
}

std::size_t BufferRecordReader::findTag(std::size_t from, std::size_t& tag, bool& isError) {
  std::size_t longest = 0;
  for (const std::string& open : openTags_) longest = std::max(longest, open.size());
  std::size_t at = from;
  for (;;) {
    const std::string_view text = std::string_view(pending_).substr(head_);
    // Each '<' from `at` on, until one opens a record: as far as the next record, not further.
    for (at = text.find('<', at); at != std::string_view::npos; at = text.find('<', at + 1)) {
      for (std::size_t i = 0; i < openTags_.size(); ++i) {
        if (text.substr(at).starts_with(openTags_[i])) {
          tag = i;
          return at;
        }
      }
      // A tag may straddle the end of what was read: looked at again with more.
      if (text.size() - at < longest && !isEof_) break;
    }
    if (isEof_) return std::string_view::npos;
    if (at == std::string_view::npos) at = text.size();
    if (!readMore()) {
      isError = true;
      return std::string_view::npos;
    }
  }
}

void BufferRecordReader::consume(std::size_t count) { head_ += count; }

std::size_t BufferRecordReader::countWhole(std::string_view text) const {
  constexpr std::size_t kNoneOpen = SIZE_MAX;
  std::size_t records = 0;
  std::size_t open = kNoneOpen;
  for (std::size_t at = text.find('<'); at != std::string_view::npos; at = text.find('<', at + 1)) {
    const std::string_view rest = text.substr(at);
    for (std::size_t i = 0; i < openTags_.size(); ++i) {
      if (rest.starts_with(openTags_[i])) {
        if (open != kNoneOpen) return SIZE_MAX;
        open = i;
      } else if (rest.starts_with(closeTags_[i])) {
        if (open != i) return SIZE_MAX;
        open = kNoneOpen;
        ++records;
      }
    }
  }
  return open != kNoneOpen ? SIZE_MAX : records;
}

void BufferRecordReader::beginSession(std::size_t tag) {
  parser_ = std::make_unique<XmlLogFileParser>();
  parser_->setQtMapForm(false);
  for (const QString& path : recordPaths_) parser_->subscribe(path, collector_.get());
  parser_->begin();
  isSessionOpen_ = true;
  if (tag < prefixes_.size()) {
    const std::string& prefix = prefixes_[tag];
    parser_->feed(QByteArray(prefix.data(), static_cast<int>(prefix.size())), false);
    (void)parser_->read(SIZE_MAX);
  }
}

bool BufferRecordReader::feed(std::size_t size, bool isLast) {
  // The XML reader takes a NUL byte for the end of its data and would wait for more there.
  if (std::memchr(pending_.data() + head_, 0, size) != nullptr) {
    noteDamage("a NUL byte");
    return false;
  }
  parser_->feed(QByteArray(pending_.data() + head_, static_cast<int>(size)), isLast);
  QString error;
  const XmlLogFileParser::Step step = parser_->read(SIZE_MAX, &error);
  if (step == XmlLogFileParser::Step::Damaged) {
    noteDamage(error.toStdString());
    return false;
  }
  if (step == XmlLogFileParser::Step::End && !isLast) {
    noteDamage("the document ends before the file does");
    return false;
  }
  return true;
}

void BufferRecordReader::noteDamage(const std::string& error) {
  isSessionOpen_ = false;
  if (damage_.empty()) damage_ = error.empty() ? std::string("damaged") : error;
}

BufferRecordReader::Step BufferRecordReader::read(std::size_t wanted, std::vector<Record>& out) {
  readError_.clear();
  if (!detect()) return Step::ReadError;
  return layout_ == Layout::Older ? readOlder(wanted, out) : readChecked(wanted, out);
}

std::optional<std::uint64_t> BufferRecordReader::countChecked(const RecordSet& except) {
  if (!detect() || layout_ != Layout::Checked) return std::nullopt;
  countExcept_ = &except;
  std::vector<Record> none;
  Step step = Step::More;
  // A piece at a time: the bytes of the records counted are not kept.
  while (step == Step::More) step = readChecked(kCountChunk, none);
  countExcept_ = nullptr;
  if (step == Step::ReadError) return std::nullopt;
  return counted_;
}

std::optional<std::uint64_t> BufferRecordReader::key() {
  if (!detect()) return std::nullopt;
  return key_;
}

bool BufferRecordReader::isChecked() { return detect() && layout_ == Layout::Checked; }

bool BufferRecordReader::isCheckedUnder(std::uint64_t salt) {
  return isChecked() && state_ == buffer_record::saltState(salt);
}

std::optional<std::uint64_t> BufferRecordReader::earlierKey() {
  if (!detect()) return std::nullopt;
  return earlierKey_;
}

bool BufferRecordReader::detect() {
  if (layout_ != Layout::Unknown) return true;
  const std::int64_t size = file_.size();
  const std::string declaration = declarationLine();
  std::string head;
  if (size < 0 || !file_.readAt(0, declaration.size() + buffer_record::kHeadLineBytes, head)) {
    readError_ = file_.lastError();
    return false;
  }
  std::optional<buffer_record::FileHead> first;
  if (head.starts_with(declaration)) {
    first = buffer_record::parseHeadLine(std::string_view(head).substr(declaration.size()));
  }
  const std::string closing =
      LoggingXml::closingTags(recordPaths_.front()).constLast().toStdString() + "\r\n";
  const std::size_t tailBytes = buffer_record::kHeadLineBytes + closing.size();
  std::optional<buffer_record::FileHead> last;
  std::string tail;
  if (size >= static_cast<std::int64_t>(tailBytes)) {
    if (!file_.readAt(size - static_cast<std::int64_t>(tailBytes), tailBytes, tail)) {
      readError_ = file_.lastError();
      return false;
    }
    if (tail.ends_with(closing)) last = buffer_record::parseHeadLine(tail);
  }
  size_ = size;
  headBytes_ = declaration.size() + buffer_record::kHeadLineBytes + outerPrefix_.size() + 2;
  tailBytes_ = tailBytes;
  // The salt its name carries is the file's, whatever stands at its ends; unless the whole of it
  // is another file's (put under this name): both head lines name another salt, and frames check
  // under that one and none under the name's.
  if (const std::optional<std::uint64_t> named = buffer_record::saltOfName(file_.path())) {
    if (first && last && first->salt == last->salt && first->salt != *named) {
      std::map<std::uint32_t, std::uint64_t> states;
      bool isFramed = false;
      if (!tallyFrames(states, isFramed)) return false;
      if (states[buffer_record::saltState(*named)] == 0 &&
          states[buffer_record::saltState(first->salt)] > 0) {
        useSalt(first->salt, first, last);
        return true;
      }
    }
    useSalt(*named, first, last);
    return true;
  }
  if (first && last && first->salt == last->salt) {
    useSalt(first->salt, first, last);
    return true;
  }
  // The head lines differ or are lost (a page of another file, a zeroed head, a cut tail): the
  // salt is the one most of its frames check under. A head line that names it counts as a frame
  // more; a salt no head line names needs two frames at least, so that no single text that looks
  // like a frame decides.
  std::map<std::uint32_t, std::uint64_t> states;
  bool isFramed = false;
  if (!tallyFrames(states, isFramed)) return false;
  std::optional<std::uint64_t> namedSalt;
  std::optional<std::uint32_t> best;
  std::uint64_t bestVotes = 0;
  bool isTied = false;
  for (const auto& line : {first, last}) {
    if (line) ++states[buffer_record::saltState(line->salt)];
  }
  for (const auto& [state, votes] : states) {
    if (votes > bestVotes) {
      best = state;
      bestVotes = votes;
      isTied = false;
    } else if (votes == bestVotes) {
      isTied = true;
    }
  }
  for (const auto& line : {first, last}) {
    if (line && best && buffer_record::saltState(line->salt) == *best) namedSalt = line->salt;
  }
  if (best && !isTied && bestVotes >= (namedSalt ? 1 : 2)) {
    if (namedSalt) {
      useSalt(*namedSalt, first, last);
    } else {
      layout_ = Layout::Checked;
      state_ = *best;
      count_ = noted_.given.value_or(0);
      noteDamage(
          "its head line and the copy at its end are lost: its records are checked under "
          "the salt its frames share");
    }
    return true;
  }
  if (isFramed || first || last) {
    // Framed, but nothing tells the salt: no frame can be checked.
    layout_ = Layout::Unkeyed;
    noteDamage("its head line and the copy at its end are both lost: no record can be checked");
    return true;
  }
  layout_ = Layout::Older;
  std::uint64_t whole = 0;
  std::uint64_t firstBytes = 0;
  if (!digestFile(whole, firstBytes)) return false;
  key_ = whole;
  earlierKey_ = firstBytes;
  return true;
}

void BufferRecordReader::useSalt(std::uint64_t salt,
                                 const std::optional<buffer_record::FileHead>& first,
                                 const std::optional<buffer_record::FileHead>& last) {
  layout_ = Layout::Checked;
  key_ = salt;
  state_ = buffer_record::saltState(salt);
  // A head line with another salt is another file's (a misdirected write, a copied page).
  const bool isFirst = first && first->salt == salt;
  const bool isLast = last && last->salt == salt;
  count_ = noted_.given.value_or(0);
  if (isFirst) count_ = std::max(count_, first->count);
  if (isLast) count_ = std::max(count_, last->count);
  if (!isFirst) noteDamage("its head line is damaged or another file's");
  if (!isLast) noteDamage("its end is cut off or damaged");
}

bool BufferRecordReader::tallyFrames(std::map<std::uint32_t, std::uint64_t>& states,
                                     bool& isFramed) {
  rewind();
  for (;;) {
    const std::string_view text = std::string_view(pending_).substr(head_);
    const std::size_t at = text.find(buffer_record::kFrameStart);
    if (at == std::string_view::npos) {
      if (isEof_) break;
      // Its last bytes may begin a frame.
      consume(text.size() - std::min(text.size(), buffer_record::kFrameStart.size() - 1));
      if (!readMore()) return false;
      continue;
    }
    bool isShort = false;
    const std::optional<buffer_record::Frame> frame =
        buffer_record::parseFrameLine(text.substr(at), &isShort);
    const std::size_t whole = frame ? frame->lineBytes + frame->length : 0;
    if (!isEof_ && ((!frame && isShort) || (frame && text.size() - at < whole))) {
      consume(at);
      if (!readMore()) return false;
      continue;
    }
    if (frame) {
      isFramed = true;
      if (text.size() - at >= whole) {
        ++states[buffer_record::stateOf(*frame, text.substr(at + frame->lineBytes, frame->length))];
      }
    }
    // Frames inside what looks like one are looked at too: that one may be damage.
    consume(at + 1);
  }
  rewind();
  return true;
}

bool BufferRecordReader::digestFile(std::uint64_t& whole, std::uint64_t& first) {
  std::string bytes;
  std::string firstBytes;
  whole = buffer_record::kDigestStart;
  for (std::int64_t at = 0;; at += static_cast<std::int64_t>(kReadBytes)) {
    if (!file_.readAt(at, kReadBytes, bytes)) {
      readError_ = file_.lastError();
      return false;
    }
    whole = buffer_record::digest(bytes, whole);
    if (firstBytes.size() < kLookBytes) {
      firstBytes += bytes.substr(0, kLookBytes - firstBytes.size());
    }
    if (bytes.size() < kReadBytes) break;
  }
  first = buffer_record::digest(firstBytes);
  return true;
}

void BufferRecordReader::rewind() {
  pending_.clear();
  head_ = 0;
  readTo_ = 0;
  isEof_ = false;
}

void BufferRecordReader::passJunk(std::size_t count) {
  const std::int64_t at = readTo_ - static_cast<std::int64_t>(pending_.size() - head_);
  const std::int64_t end = at + static_cast<std::int64_t>(count);
  // The document's head and tail stand outside the frames; anything else there is damage.
  const bool isHead = end <= static_cast<std::int64_t>(headBytes_);
  const bool isTail = at >= size_ - static_cast<std::int64_t>(tailBytes_);
  if (count > 0 && !isHead && !isTail)
    noteDamage("bytes that are no record stand among the records");
  consume(count);
}

BufferRecordReader::Step BufferRecordReader::readChecked(std::size_t wanted,
                                                         std::vector<Record>& out) {
  // Records whose frames checked go to the parser together, which costs a fraction of a parse
  // each: their frames, and their bytes one after another.
  std::vector<buffer_record::Frame> checked;
  std::string bytes;
  const std::size_t first = out.size();
  auto parseChecked = [&] {
    if (countExcept_ != nullptr) {
      for (const buffer_record::Frame& frame : checked) {
        if (!countExcept_->contains(frame.sequence)) ++counted_;
      }
      checked.clear();
      bytes.clear();
      return;
    }
    std::vector<buffer_record::FieldMap> fields;
    if (!parseRecords(bytes, checked.size(), fields)) {
      // Not one record a frame (no record the buffer writes does that): each on its own.
      fields.assign(checked.size(), {});
      std::size_t at = 0;
      for (std::size_t i = 0; i < checked.size(); ++i) {
        const std::string_view record = std::string_view(bytes).substr(at, checked[i].length);
        at += checked[i].length;
        std::vector<buffer_record::FieldMap> one;
        if (parseRecords(record, 1, one)) {
          fields[i] = std::move(one.front());
        } else {
          lostNumbers_.insert(checked[i].sequence);
          noteDamage("a record is not one the buffer writes");
        }
      }
    }
    for (std::size_t i = 0; i < checked.size(); ++i) {
      if (fields[i].empty()) continue;
      buffer_record::setIdentityField(fields[i], checked[i].identity);
      out.push_back(Record{checked[i].sequence, std::move(fields[i])});
    }
    checked.clear();
    bytes.clear();
  };
  while (out.size() - first + checked.size() < wanted && !isDone_) {
    const std::string_view text = std::string_view(pending_).substr(head_);
    const std::size_t at = text.find(buffer_record::kFrameStart);
    if (at == std::string_view::npos) {
      if (isEof_) {
        passJunk(text.size());
        // What the file was given and no frame gave is lost: a cut tail, a damaged last frame.
        const std::uint64_t given = last_ ? *last_ + 1 : 0;
        if (count_ > given) {
          lostNumbers_.insert(given, count_);
          noteDamage("records it was given are missing at its end");
        }
        isDone_ = true;
        break;
      }
      // Its last bytes may begin a frame.
      passJunk(text.size() - std::min(text.size(), buffer_record::kFrameStart.size() - 1));
      if (!readMore()) return Step::ReadError;
      continue;
    }
    if (at > 0) {
      passJunk(at);
      continue;
    }
    bool isShort = false;
    const std::optional<buffer_record::Frame> frame = buffer_record::parseFrameLine(text, &isShort);
    if (!frame && isShort && !isEof_) {
      if (!readMore()) return Step::ReadError;
      continue;
    }
    const std::size_t whole = frame ? frame->lineBytes + frame->length : 0;
    if (frame && text.size() < whole && !isEof_) {
      if (!readMore()) return Step::ReadError;
      continue;
    }
    if (layout_ == Layout::Unkeyed) {
      // Without the salt nothing checks: each frame is a record lost.
      if (frame) ++lost_;
      passJunk(frame && text.size() >= whole ? whole : 1);
      continue;
    }
    const std::string_view record = frame ? text.substr(frame->lineBytes, frame->length) : "";
    // A frame that does not check is damage (or a sender's text): the scan goes on past its
    // first byte, so that a frame the damage began in its midst is still found.
    if (!frame || text.size() < whole || !buffer_record::isFrameUnder(*frame, state_, record)) {
      passJunk(1);
      continue;
    }
    if (last_ && frame->sequence <= *last_) {
      noteDamage("a record stands twice, or out of its order");
      consume(whole);
      continue;
    }
    // The numbers between two records given are records lost, though no stray byte may be left
    // where whole records were removed.
    const std::uint64_t expected = last_ ? *last_ + 1 : 0;
    if (frame->sequence > expected) {
      lostNumbers_.insert(expected, frame->sequence);
      noteDamage("records it was given are missing among the others");
    }
    last_ = frame->sequence;
    checked.push_back(*frame);
    bytes += record;
    consume(whole);
  }
  parseChecked();
  return isDone_ ? Step::End : Step::More;
}

bool BufferRecordReader::parseRecords(std::string_view records, std::size_t count,
                                      std::vector<buffer_record::FieldMap>& fields) {
  // The XML reader takes a NUL byte for the end of its data; no record written holds one.
  if (records.find('\0') != std::string_view::npos) return false;
  if (!isSessionOpen_) {
    beginSession(SIZE_MAX);
    parser_->feed(QByteArray(outerPrefix_.data(), static_cast<int>(outerPrefix_.size())), false);
    (void)parser_->read(SIZE_MAX);
  }
  parser_->feed(QByteArray(records.data(), static_cast<int>(records.size())), false);
  const XmlLogFileParser::Step step = parser_->read(SIZE_MAX);
  const bool isWhole =
      step != XmlLogFileParser::Step::Damaged && collector_->records.size() == count;
  if (isWhole) fields = std::move(collector_->records);
  collector_->records.clear();
  // A parse that went wrong begins anew.
  if (!isWhole) isSessionOpen_ = false;
  return isWhole;
}

BufferRecordReader::Step BufferRecordReader::readOlder(std::size_t wanted,
                                                       std::vector<Record>& out) {
  std::size_t added = 0;
  // The records the parser gave; those not given before go to `out`.
  auto take = [&] {
    const std::size_t given = collector_->records.size();
    for (buffer_record::FieldMap& fields : collector_->records) {
      // Read again record by record after damage: those the whole piece gave went already.
      if (skipDelivered_ > 0) {
        --skipDelivered_;
        continue;
      }
      buffer_record::setIdentityField(
          fields, platform::eventlog::RecordIdentity::of(noted_.olderStem.value_or(*key_), next_));
      out.push_back(Record{next_++, std::move(fields)});
      ++added;
    }
    collector_->records.clear();
    return given;
  };
  while (added < wanted) {
    if (isDone_) return Step::End;
    if (!isStarted_) {
      beginSession(SIZE_MAX);
      isStarted_ = true;
    }
    const std::int64_t at0 = readTo_ - static_cast<std::int64_t>(pending_.size() - head_);
    if (isSessionOpen_ && at0 >= carefulUntil_) {
      // The records of a whole piece of the file at once, up to the end of the last record read;
      // at damage the piece is read again record by record.
      while (!isEof_ && pending_.size() - head_ < kReadBytes) {
        if (!readMore()) return Step::ReadError;
      }
      const std::string_view text = std::string_view(pending_).substr(head_);
      // Back from the end over the tags read, to the last record's closing tag.
      std::size_t blockEnd = 0;
      for (std::size_t end = text.size(); blockEnd == 0 && end > 0;) {
        const void* found = ::memrchr(text.data(), '<', end);
        if (found == nullptr) break;
        const std::size_t at =
            static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
        for (const std::string& close : closeTags_) {
          if (text.substr(at).starts_with(close)) blockEnd = at + close.size();
        }
        end = at;
      }
      const std::size_t records = blockEnd > 0 ? countWhole(text.substr(0, blockEnd)) : 0;
      if (records == SIZE_MAX) {
        // A record without its end (it would take in the next as its own): record by record.
        carefulUntil_ = at0 + static_cast<std::int64_t>(blockEnd);
        continue;
      }
      if (blockEnd > 0) {
        bool isWhole = feed(blockEnd, false);
        const std::size_t given = take();
        if (isWhole && given != records) {
          noteDamage("a record is not one the buffer writes");
          isWhole = false;
        }
        if (isWhole) {
          consume(blockEnd);
        } else {
          carefulUntil_ = at0 + static_cast<std::int64_t>(blockEnd);
          skipDelivered_ = given;
        }
        continue;
      }
    }
    bool isError = false;
    std::size_t tag = 0;
    const std::size_t at = findTag(0, tag, isError);
    if (isError) return Step::ReadError;
    if (at != 0) {
      // Bytes between records (the document's head and tail, the tags a record stands in): fed
      // to a parse under way, passed after damage.
      const bool isLast = at == std::string_view::npos;
      const std::size_t size = isLast ? pending_.size() - head_ : at;
      if (isSessionOpen_) {
        (void)feed(size, isLast);
        (void)take();
      }
      consume(size);
      if (isLast) isDone_ = true;
      continue;
    }
    // A record: from its opening tag to its closing tag, which stands before the next record.
    std::size_t nextTag = 0;
    const std::size_t following = findTag(openTags_[tag].size(), nextTag, isError);
    if (isError) return Step::ReadError;
    const std::size_t limit =
        following == std::string_view::npos ? pending_.size() - head_ : following;
    const std::size_t close = std::string_view(pending_)
                                  .substr(head_, limit)
                                  .find(closeTags_[tag], openTags_[tag].size());
    if (close == std::string_view::npos) {
      ++lost_;
      noteDamage(following == std::string_view::npos ? "a record is cut off at the end"
                                                     : "a record has no end");
      consume(limit);
      continue;
    }
    const std::size_t end = close + closeTags_[tag].size();
    const bool isContinued = isSessionOpen_;
    if (!isContinued) beginSession(tag);
    bool isWhole = feed(end, false);
    std::size_t given = take();
    if (given == 0 && isContinued) {
      // Damage before it (bytes that leave the parse waiting) need not be in the record: read
      // alone, it is whole or not.
      beginSession(tag);
      isWhole = feed(end, false);
      given = take();
    }
    consume(end);
    if (given == 0) {
      ++lost_;
      if (isWhole) noteDamage("a record is not one the buffer writes");
    }
  }
  return Step::More;
}

}  // namespace brellix::logging
