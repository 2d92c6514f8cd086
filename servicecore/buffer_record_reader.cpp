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
// The numbers a read gives the records of another file's salt begin above every sequence a file
// could hold (capacity()), at a base of the salt's state.
std::uint64_t baseOf(std::uint32_t state) {
  return (static_cast<std::uint64_t>(state) + 1) * BufferRecordReader::kSaltNumbers;
}

std::string declarationLine() { return std::string(constants::kXmlDeclarationLine) + "\r\n"; }

// Whether bytes of an older file's records hold a text like a frame or a head line: its writer
// escaped every text, so only damage that undid a sender's escaping puts one there.
bool holdsFrameText(std::string_view bytes) {
  return bytes.find(buffer_record::kFrameStart) != std::string_view::npos ||
         bytes.find(buffer_record::kHeadStart) != std::string_view::npos;
}

}  // namespace

class BufferRecordReader::Collector : public DataSubscriber {
 public:
  void onRecord(buffer_record::FieldMap fields) override { records.push_back(std::move(fields)); }
  void onRecordQt(QtFieldMap) override {}

  std::vector<buffer_record::FieldMap> records;
};

BufferRecordReader::BufferRecordReader(BufferFile& file, const std::vector<QString>& recordPaths)
    : file_(file), recordPaths_(recordPaths), collector_(std::make_unique<Collector>()) {
  for (const QString& path : recordPaths_) {
    const QStringList opening = LoggingXml::openingTags(path);
    openTags_.push_back(opening.constLast().toStdString());
    longestOpen_ = std::max(longestOpen_, openTags_.back().size());
    closeTags_.push_back(LoggingXml::closingTags(path).constFirst().toStdString());
    // The tags a record stands in, for a parse that begins at the record.
    std::string prefix;
    for (qsizetype i = 0; i + 1 < opening.size(); ++i) prefix += opening[i].toStdString();
    prefixes_.push_back(std::move(prefix));
  }
  if (!recordPaths_.empty()) {
    outerPrefix_ = LoggingXml::openingTags(recordPaths_.front()).constFirst().toStdString();
  }
  // The smallest frame: a line with one-digit numbers before the shortest record a path allows.
  smallestFrame_ = SIZE_MAX;
  for (std::size_t i = 0; i < openTags_.size(); ++i) {
    const std::size_t line =
        buffer_record::frameLine(0, 0, platform::eventlog::RecordIdentity::of(1, 0), "").size();
    smallestFrame_ = std::min(smallestFrame_, line + prefixes_[i].size() - outerPrefix_.size() +
                                                  openTags_[i].size() + closeTags_[i].size());
  }
}

std::uint64_t BufferRecordReader::SaltLoss::countBesides(const RecordSet& stored) const {
  RecordSet numbers;
  for (const auto& [first, end] : missing.ranges()) numbers.insert(base + first, base + end);
  return numbers.countOutside(stored);
}

std::uint64_t BufferRecordReader::lost() const {
  std::uint64_t lost = lost_;
  for (const SaltLoss& loss : losses_) lost += loss.missing.size();
  return lost;
}

std::uint64_t BufferRecordReader::lostBesides(const RecordSet& stored) const {
  std::uint64_t lost = lost_;
  for (const SaltLoss& loss : losses_) lost += loss.countBesides(stored);
  return lost;
}

std::uint64_t BufferRecordReader::capacity() const {
  if (smallestFrame_ == 0 || smallestFrame_ == SIZE_MAX || size_ <= 0) return 0;
  return std::min<std::uint64_t>(static_cast<std::uint64_t>(size_) / smallestFrame_, kSaltNumbers);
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
  if (isDigesting_) {
    wholeDigest_ = buffer_record::digest(chunk, wholeDigest_);
    if (firstBytes_.size() < kLookBytes)
      firstBytes_ += chunk.substr(0, kLookBytes - firstBytes_.size());
  }
  if (head_ >= kCompactBytes || head_ == pending_.size()) {
    pending_.erase(0, head_);
    head_ = 0;
  }
  pending_ += chunk;
  return true;
}

std::size_t BufferRecordReader::findTag(std::size_t from, std::size_t& tag, bool& isError,
                                        bool* isOpen) {
  const std::size_t longest = longestOpen_ + 1;
  std::size_t at = from;
  for (;;) {
    const std::string_view text = std::string_view(pending_).substr(head_);
    // Each '<' from `at` on, until one opens (or closes) a record: as far as it, not further.
    for (at = text.find('<', at); at != std::string_view::npos; at = text.find('<', at + 1)) {
      const std::string_view rest = text.substr(at);
      for (std::size_t i = 0; i < openTags_.size(); ++i) {
        if (rest.starts_with(openTags_[i])) {
          tag = i;
          if (isOpen != nullptr) *isOpen = true;
          return at;
        }
        if (isOpen != nullptr && rest.starts_with(closeTags_[i])) {
          tag = i;
          *isOpen = false;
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

std::size_t BufferRecordReader::endOfHolder(std::size_t tag) {
  // Its own closing tag ends it, past a record that stands in it (a sender's text of a record,
  // its escaping undone); a second record opening after that one ends the holder there (its own
  // end was lost too).
  std::size_t at = openTags_[tag].size();
  int depth = 1;
  bool hasNested = false;
  for (;;) {
    bool isError = false;
    bool isOpen = false;
    std::size_t found = 0;
    const std::size_t next = findTag(at, found, isError, &isOpen);
    if (isError) return std::string_view::npos;
    if (next == std::string_view::npos) return pending_.size() - head_;
    if (isOpen) {
      if (depth == 1 && hasNested) return next;
      ++depth;
      hasNested = true;
      at = next + openTags_[found].size();
      continue;
    }
    at = next + closeTags_[found].size();
    if (--depth == 0) return at;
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

void BufferRecordReader::noteLayoutDamage(const std::string& error) {
  if (layoutDamage_.empty()) layoutDamage_ = error;
  noteDamage(error);
}

BufferRecordReader::Step BufferRecordReader::read(std::size_t wanted, std::vector<Record>& out) {
  readError_.clear();
  if (!detect()) return Step::ReadError;
  switch (layout_) {
    case Layout::Older:
      return readOlder(wanted, out);
    case Layout::Unkeyed:
      // Without the salt nothing checks: each number a frame gives, and each record without a
      // frame, is a record lost; no more than the file could hold (a number beyond that is no
      // frame of it).
      if (!isDone_) {
        const std::uint64_t most = capacity();
        lost_ = frameNumbers_.countBelow(most) + unframedRecords_;
        if (lost_ > most) {
          losses_.push_back(SaltLoss{std::nullopt, 0, 0, 0, {}, lost_, most});
          lost_ = most;
        }
      }
      isDone_ = true;
      return Step::End;
    default:
      return readChecked(wanted, out);
  }
}

void BufferRecordReader::restart() {
  rewind();
  // A reader that waits for its next read holds no bytes of the file meanwhile.
  std::string().swap(pending_);
  parser_.reset();
  collector_->records.clear();
  isStarted_ = false;
  isSessionOpen_ = false;
  isDone_ = false;
  seen_ = RecordSet();
  highest_.reset();
  otherSeen_.clear();
  losses_.clear();
  counted_ = 0;
  carefulUntil_ = 0;
  skipDelivered_ = 0;
  next_ = 0;
  lost_ = 0;
  damage_ = layoutDamage_;
  readError_.clear();
}

std::optional<std::uint64_t> BufferRecordReader::countWaiting(
    const RecordSet& except, std::map<std::uint64_t, RecordSet>* others,
    std::map<std::uint64_t, SaltSequences>* bySalt) {
  if (!detect()) return std::nullopt;
  if (others != nullptr) others->clear();
  if (bySalt != nullptr) bySalt->clear();
  countedOthers_ = others;
  restart();
  std::vector<Record> records;
  Step step = Step::More;
  if (layout_ == Layout::Checked) {
    countExcept_ = &except;
    countedBySalt_ = bySalt;
    // A piece at a time: the bytes of the records counted are not kept.
    while (step == Step::More) step = readChecked(kCountChunk, records);
    countExcept_ = nullptr;
    countedOthers_ = nullptr;
    countedBySalt_ = nullptr;
    if (bySalt != nullptr) {
      // Stored is stored wherever its record is, whether this file still holds it or not: each
      // range of numbers split by the salt whose numbers it runs through.
      for (auto [first, end] : except.ranges()) {
        while (first < end) {
          const std::uint64_t blockEnd = std::min(end, (first / kSaltNumbers + 1) * kSaltNumbers);
          if (const std::optional<std::uint64_t> salt = saltOfNumber(first)) {
            const std::uint64_t base = first - first % kSaltNumbers;
            (*bySalt)[*salt].stored.insert(first - base, blockEnd - base);
          }
          first = blockEnd;
        }
      }
    }
  } else if (layout_ == Layout::Older) {
    while (step == Step::More) {
      records.clear();
      step = readOlder(kCountChunk, records);
      counted_ += static_cast<std::uint64_t>(
          std::count_if(records.begin(), records.end(),
                        [&](const Record& record) { return !except.contains(record.number); }));
    }
  } else {
    step = Step::End;
  }
  const std::uint64_t counted = counted_;
  restart();
  if (step == Step::ReadError) return std::nullopt;
  return counted;
}

std::optional<std::uint64_t> BufferRecordReader::saltOfNumber(std::uint64_t number) const {
  if (number < kSaltNumbers) return layout_ == Layout::Checked ? key_ : std::nullopt;
  const auto other = others_.find(static_cast<std::uint32_t>(number / kSaltNumbers - 1));
  return other != others_.end() ? other->second.salt : std::nullopt;
}

std::optional<std::uint64_t> BufferRecordReader::key() {
  if (!detect()) return std::nullopt;
  return key_;
}

bool BufferRecordReader::isChecked() { return detect() && layout_ == Layout::Checked; }

bool BufferRecordReader::namesSalt(std::uint64_t salt) {
  if (!detect()) return false;
  return (first_ && first_->salt == salt) || (last_ && last_->salt == salt);
}

bool BufferRecordReader::takeNotedKey(std::uint64_t noted) {
  if (!detect()) return false;
  if (key_ == noted) return true;
  const std::uint32_t state = buffer_record::saltState(noted);
  if (layout_ == Layout::Older) {
    // Begun by the version before, which gave its records identities under this key.
    if (earlierKey_ != noted) return false;
    key_ = noted;
    return true;
  }
  // A salt the file's bytes told is its own; a note with another is another file's.
  if (key_) return false;
  if (layout_ == Layout::Checked && state_ == state) {
    key_ = noted;
    return true;
  }
  // Nothing of its own told the salt, and frames check under the note's.
  const auto frames = states_.find(state);
  if (layout_ != Layout::Unkeyed || frames == states_.end() || frames->second == 0) return false;
  layoutDamage_.clear();
  useSalt(noted);
  noteLayoutDamage(
      "its head line and the copy at its end are lost: its records are checked under the salt "
      "its note names");
  restart();
  return true;
}

bool BufferRecordReader::detect() {
  if (layout_ != Layout::Unknown) return true;
  if (!readEnds()) return false;
  const std::optional<std::uint64_t> named = buffer_record::saltOfName(file_.path());
  const bool isDecided = named ? decideNamed(*named) : decideUnnamed();
  if (!isDecided) {
    layout_ = Layout::Unknown;
    return false;
  }
  damage_ = layoutDamage_;
  return true;
}

bool BufferRecordReader::readEnds() {
  const std::int64_t size = file_.size();
  const std::string declaration = declarationLine();
  std::string head;
  if (size < 0 || !file_.readAt(0, declaration.size() + buffer_record::kHeadLineBytes, head)) {
    readError_ = file_.lastError();
    return false;
  }
  first_.reset();
  last_.reset();
  if (head.starts_with(declaration)) {
    first_ = buffer_record::parseHeadLine(std::string_view(head).substr(declaration.size()));
  }
  const std::string closing =
      LoggingXml::closingTags(recordPaths_.front()).constLast().toStdString() + "\r\n";
  const std::size_t tailBytes = buffer_record::kHeadLineBytes + closing.size();
  std::string tail;
  if (size >= static_cast<std::int64_t>(tailBytes)) {
    if (!file_.readAt(size - static_cast<std::int64_t>(tailBytes), tailBytes, tail)) {
      readError_ = file_.lastError();
      return false;
    }
    if (tail.ends_with(closing)) last_ = buffer_record::parseHeadLine(tail);
  }
  size_ = size;
  headBytes_ = declaration.size() + buffer_record::kHeadLineBytes + outerPrefix_.size() + 2;
  tailBytes_ = tailBytes;
  return true;
}

bool BufferRecordReader::decideNamed(std::uint64_t named) {
  // An end that carries the name's salt makes the file the name's: no need to look further.
  if ((first_ && first_->salt == named) || (last_ && last_->salt == named)) {
    useSalt(named);
    return true;
  }
  // A frame that checks under the name's salt makes it the name's too: the look stops there.
  bool isNamesFile = false;
  if (!tally(buffer_record::saltState(named), &isNamesFile)) return false;
  // No frame checks under the name's salt while its own frames tell another: a file put under
  // another's name (a restore or a copy under the wrong name), read as the file it is.
  if (!isNamesFile) {
    if (const std::optional<Vote> own = vote(true)) {
      useVote(*own);
      isUnderAnotherName_ = true;
      return true;
    }
  }
  useSalt(named);
  return true;
}

bool BufferRecordReader::decideUnnamed() {
  if (first_ && last_ && first_->salt == last_->salt) {
    useSalt(first_->salt);
    return true;
  }
  // The head lines differ or are lost (a page of another file, a zeroed head, a cut tail).
  if (!tally()) return false;
  if (const std::optional<Vote> own = vote(false)) {
    useVote(*own);
    return true;
  }
  // A file whose records without a frame outnumber its frames is an older one whose senders'
  // texts damage made look like frames.
  if (frames_ > 0 && unframedRecords_ <= frames_) {
    // Framed, but nothing tells the salt: no frame can be checked.
    layout_ = Layout::Unkeyed;
    noteLayoutDamage(
        "its head line and the copy at its end are both lost: no record can be checked");
    return true;
  }
  if (!first_ && !last_) {
    useOlder();
    return true;
  }
  layout_ = Layout::Unkeyed;
  noteLayoutDamage("its head lines name no salt its frames check under: no record can be checked");
  return true;
}

std::optional<BufferRecordReader::Vote> BufferRecordReader::vote(bool needsFrames) const {
  // The salt most frames check under. A head line that names it counts as a frame more; a salt no
  // head line names needs two frames at least and must outnumber the records that stand without
  // a frame (frames of a sender's texts, where damage undid their escaping, may share a salt of
  // the sender's making), so that no single text that looks like a frame decides.
  std::map<std::uint32_t, std::uint64_t> votes = states_;
  for (const auto& line : {first_, last_}) {
    if (line) ++votes[buffer_record::saltState(line->salt)];
  }
  const std::optional<std::uint32_t> best = buffer_record::soleMostVoted(votes, 1);
  if (!best) return std::nullopt;
  Vote vote{*best, std::nullopt};
  for (const auto& line : {first_, last_}) {
    if (line && buffer_record::saltState(line->salt) == *best) vote.salt = line->salt;
  }
  const auto frames = states_.find(*best);
  const std::uint64_t checking = frames == states_.end() ? 0 : frames->second;
  if (needsFrames && checking == 0) return std::nullopt;
  const std::uint64_t bestVotes = votes.at(*best);
  if (!vote.salt && (bestVotes < 2 || bestVotes <= unframedRecords_)) return std::nullopt;
  return vote;
}

void BufferRecordReader::useSalt(std::uint64_t salt) {
  layout_ = Layout::Checked;
  key_ = salt;
  state_ = buffer_record::saltState(salt);
  // A head line with another salt is another file's (a misdirected write, a copied page).
  const bool isFirst = first_ && first_->salt == salt;
  const bool isLast = last_ && last_->salt == salt;
  headCount_ = 0;
  if (isFirst) headCount_ = std::max(headCount_, first_->count);
  if (isLast) headCount_ = std::max(headCount_, last_->count);
  if (!isFirst) noteLayoutDamage("its head line is damaged or another file's");
  if (!isLast) noteLayoutDamage("its end is cut off or damaged");
  for (const auto& line : {first_, last_}) {
    if (line && line->salt != salt) addOtherSalt(buffer_record::saltState(line->salt), line->salt);
  }
}

void BufferRecordReader::addOtherSalt(std::uint32_t state, std::optional<std::uint64_t> salt) {
  if (state == state_) return;
  OtherSalt& other = others_[state];
  if (salt) {
    other.salt = salt;
    for (const auto& line : {first_, last_}) {
      if (line && line->salt == *salt) other.headCount = std::max(other.headCount, line->count);
    }
  }
  noteLayoutDamage("it holds records of another file, read under that file's salt");
}

bool BufferRecordReader::acceptsOtherState(std::uint32_t state, bool& isError) {
  if (!isTallied_) {
    // Once, and only for a file that holds frames of no salt read: the read goes on where it is.
    std::string pending = std::move(pending_);
    const std::size_t head = head_;
    const std::int64_t readTo = readTo_;
    const bool isEof = isEof_;
    pending_.clear();
    const bool isOk = tally();
    pending_ = std::move(pending);
    head_ = head;
    readTo_ = readTo;
    isEof_ = isEof;
    if (!isOk) {
      isError = true;
      return false;
    }
  }
  // Two frames at least that stand on their own, and more than the records without one: no
  // single frame, and no sender's text inside a record, makes a salt of its own.
  const auto alone = aloneStates_.find(state);
  if (alone == aloneStates_.end() || alone->second < 2 || alone->second <= unframedRecords_) {
    return false;
  }
  addOtherSalt(state, std::nullopt);
  return true;
}

void BufferRecordReader::useVote(const Vote& vote) {
  if (vote.salt) {
    useSalt(*vote.salt);
    return;
  }
  // The state alone is known: a note whose salt has it gives the salt (takeNotedKey).
  layout_ = Layout::Checked;
  key_.reset();
  state_ = vote.state;
  headCount_ = 0;
  noteLayoutDamage(
      "its head line and the copy at its end are lost: its records are checked under the salt "
      "its frames share");
  for (const auto& line : {first_, last_}) {
    if (line) addOtherSalt(buffer_record::saltState(line->salt), line->salt);
  }
}

void BufferRecordReader::useOlder() {
  layout_ = Layout::Older;
  key_ = wholeDigest_;
  earlierKey_ = buffer_record::digest(firstBytes_);
  firstBytes_.clear();
}

bool BufferRecordReader::tally(std::optional<std::uint32_t> enough, bool* isEnough) {
  if (enough) *isEnough = false;
  if (isTallied_) {
    if (enough) *isEnough = states_.contains(*enough);
    return true;
  }
  rewind();
  isDigesting_ = true;
  wholeDigest_ = buffer_record::kDigestStart;
  firstBytes_.clear();
  states_.clear();
  aloneStates_.clear();
  frames_ = 0;
  frameNumbers_ = RecordSet();
  std::uint64_t records = 0;
  std::uint64_t framedRecords = 0;
  // The file offset where the last frame line that stands on its own ends: a frame line before it
  // stands inside that one (it may be damage, or a sender's text) and is checked all the same.
  std::int64_t frameEnd = 0;
  const std::size_t longest = std::max(longestOpen_, buffer_record::kFrameStart.size());
  bool isOk = true;
  for (;;) {
    const std::string_view text = std::string_view(pending_).substr(head_);
    const std::size_t at = text.find('<');
    if (at == std::string_view::npos || (!isEof_ && text.size() - at < longest)) {
      if (isEof_) break;
      consume(at == std::string_view::npos ? text.size() : at);
      if (!(isOk = readMore())) break;
      continue;
    }
    consume(at);
    const std::string_view tag = text.substr(at);
    const std::int64_t offset = readTo_ - static_cast<std::int64_t>(pending_.size() - head_);
    if (tag.starts_with(buffer_record::kFrameStart)) {
      bool isShort = false;
      const std::optional<buffer_record::Frame> frame =
          buffer_record::parseFrameLine(tag, &isShort);
      const std::size_t whole = frame ? frame->lineBytes + frame->length : 0;
      if (!isEof_ && ((!frame && isShort) || (frame && tag.size() < whole))) {
        if (!(isOk = readMore())) break;
        continue;
      }
      if (frame && tag.size() >= whole) {
        const std::string_view record = tag.substr(frame->lineBytes, frame->length);
        const std::uint32_t state = buffer_record::stateOf(*frame, record);
        if (enough == state) {
          *isEnough = true;
          break;
        }
        ++states_[state];
        if (offset >= frameEnd) {
          ++aloneStates_[state];
          ++frames_;
          frameNumbers_.insert(frame->sequence);
          frameEnd = offset + static_cast<std::int64_t>(whole);
          // A frame frames the records that open in its bytes.
          for (const std::string& open : openTags_) {
            for (std::size_t i = record.find(open); i != std::string_view::npos;
                 i = record.find(open, i + 1)) {
              ++framedRecords;
            }
          }
        }
      }
    } else if (std::any_of(openTags_.begin(), openTags_.end(),
                           [&](const std::string& open) { return tag.starts_with(open); })) {
      ++records;
    }
    consume(1);
  }
  isDigesting_ = false;
  rewind();
  if (!isOk) return false;
  unframedRecords_ = records > framedRecords ? records - framedRecords : 0;
  isTallied_ = !enough || !*isEnough;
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

void BufferRecordReader::countMissing() {
  // What each salt's file was given and no frame gave is lost: a cut tail, a damaged frame, a
  // page written over. Its count is the file's (its head lines, its note), or what its frames
  // reach; never more than a file of this size could hold.
  const std::uint64_t most = capacity();
  losses_.clear();
  auto lose = [&](SaltLoss loss, const RecordSet& seen, std::uint64_t count) {
    if (count > most) {
      loss.cutFrom = count;
      loss.cutTo = most;
      count = most;
    }
    std::uint64_t from = 0;
    for (const auto& [first, end] : seen.ranges()) {
      if (first >= count) break;
      loss.missing.insert(from, first);
      from = end;
    }
    if (from < count) loss.missing.insert(from, count);
    loss.given = seen.size();
    if (!loss.missing.empty()) noteDamage("records it was given are missing");
    if (loss.cutFrom) noteDamage("it claims more records than a file of its size could hold");
    losses_.push_back(std::move(loss));
  };
  lose(SaltLoss{key_, state_, 0, 0, {}, std::nullopt}, seen_,
       std::max({headCount_, noted_.given.value_or(0), highest_ ? *highest_ + 1 : 0}));
  for (const auto& [state, other] : others_) {
    const OtherRead& read = otherSeen_[state];
    lose(SaltLoss{other.salt, state, baseOf(state), 0, {}, std::nullopt}, read.seen,
         std::max(other.headCount, read.highest ? *read.highest + 1 : 0));
  }
}

BufferRecordReader::Step BufferRecordReader::readChecked(std::size_t wanted,
                                                         std::vector<Record>& out) {
  // Records whose frames checked go to the parser together, which costs a fraction of a parse
  // each: their frames, and their bytes one after another.
  std::vector<buffer_record::Frame> checked;
  // The number a read gives each (its sequence, above the base of another file's salt).
  std::vector<std::uint64_t> numbers;
  std::string bytes;
  const std::size_t first = out.size();
  bool isEnded = false;
  auto parseChecked = [&] {
    if (countExcept_ != nullptr) {
      for (std::size_t i = 0; i < numbers.size(); ++i) {
        const bool isStored = countExcept_->contains(numbers[i]);
        if (countedBySalt_ != nullptr) {
          if (const std::optional<std::uint64_t> salt = saltOfNumber(numbers[i])) {
            SaltSequences& ofSalt = (*countedBySalt_)[*salt];
            (isStored ? ofSalt.stored : ofSalt.waiting).insert(checked[i].sequence);
          }
        }
        if (isStored) continue;
        ++counted_;
        if (countedOthers_ == nullptr || numbers[i] == checked[i].sequence) continue;
        const auto other = others_.find(static_cast<std::uint32_t>(numbers[i] / kSaltNumbers - 1));
        if (other != others_.end() && other->second.salt) {
          (*countedOthers_)[*other->second.salt].insert(checked[i].sequence);
        }
      }
      checked.clear();
      numbers.clear();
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
          // Not given: a copy of it further on may be.
          if (numbers[i] == checked[i].sequence) {
            seen_.erase(checked[i].sequence);
          } else {
            otherSeen_[static_cast<std::uint32_t>(numbers[i] / kSaltNumbers - 1)].seen.erase(
                checked[i].sequence);
          }
          noteDamage("a record is not one the buffer writes");
        }
      }
    }
    for (std::size_t i = 0; i < checked.size(); ++i) {
      if (fields[i].empty()) continue;
      buffer_record::setIdentityField(fields[i], checked[i].identity);
      out.push_back(Record{numbers[i], std::move(fields[i])});
    }
    checked.clear();
    numbers.clear();
    bytes.clear();
  };
  while (out.size() - first + checked.size() < wanted && !isDone_) {
    const std::string_view text = std::string_view(pending_).substr(head_);
    const std::size_t at = text.find(buffer_record::kFrameStart);
    if (at == std::string_view::npos) {
      if (isEof_) {
        passJunk(text.size());
        isDone_ = true;
        isEnded = true;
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
    const std::string_view record = frame ? text.substr(frame->lineBytes, frame->length) : "";
    // A frame that does not check is damage (or a sender's text): the scan goes on past its
    // first byte, so that a frame the damage began in its midst is still found. One that checks
    // under another file's salt is that file's record.
    const bool isWhole = frame && text.size() >= whole;
    std::optional<std::uint32_t> state;
    if (isWhole && buffer_record::isFrameUnder(*frame, state_, record)) {
      state = state_;
    } else if (isWhole) {
      for (const auto& [other, ignored] : others_) {
        if (buffer_record::isFrameUnder(*frame, other, record)) state = other;
      }
      if (!state) {
        const std::uint32_t of = buffer_record::stateOf(*frame, record);
        bool isError = false;
        if (of != state_ && acceptsOtherState(of, isError)) state = of;
        if (isError) return Step::ReadError;
      }
    }
    // A number no file of this size could hold is none of its records, whatever checks.
    if (!state || frame->sequence >= capacity()) {
      passJunk(1);
      continue;
    }
    // A record that checks is taken by its number wherever it stands; a number given already
    // (a frame written twice, a page copied over another) is that record again.
    const bool isOwn = *state == state_;
    RecordSet& seen = isOwn ? seen_ : otherSeen_[*state].seen;
    if (seen.contains(frame->sequence)) {
      noteDamage("a record stands twice");
      consume(whole);
      continue;
    }
    seen.insert(frame->sequence);
    std::optional<std::uint64_t>& highest = isOwn ? highest_ : otherSeen_[*state].highest;
    highest = std::max(highest.value_or(0), frame->sequence);
    checked.push_back(*frame);
    numbers.push_back(isOwn ? frame->sequence : baseOf(*state) + frame->sequence);
    bytes += record;
    consume(whole);
  }
  parseChecked();
  if (isEnded && countExcept_ == nullptr) countMissing();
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
      buffer_record::setIdentityField(fields, platform::eventlog::RecordIdentity::of(*key_, next_));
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
      if (records == SIZE_MAX || holdsFrameText(text.substr(0, blockEnd))) {
        // A record without its end (it would take in the next as its own), or one that holds a
        // text like a frame: record by record.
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
    if (holdsFrameText(std::string_view(pending_).substr(
            head_, close == std::string_view::npos ? limit : close))) {
      // A sender's text that damage un-escaped: the record it stands in is lost, and so is a
      // record of the sender's making within it.
      const std::size_t end = endOfHolder(tag);
      if (end == std::string_view::npos) return Step::ReadError;
      ++lost_;
      noteDamage("a record holds a text that looks like a frame");
      consume(end);
      continue;
    }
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

std::optional<RecordSet> BufferRecordReader::sequencesUnder(BufferFile& file, std::uint32_t state,
                                                            std::string& error) {
  RecordSet sequences;
  std::string pending;
  std::size_t head = 0;
  std::int64_t readTo = 0;
  bool isEof = false;
  for (;;) {
    const std::string_view text = std::string_view(pending).substr(head);
    const std::size_t at = text.find(buffer_record::kFrameStart);
    bool isShort = false;
    std::optional<buffer_record::Frame> frame;
    if (at != std::string_view::npos)
      frame = buffer_record::parseFrameLine(text.substr(at), &isShort);
    const std::size_t whole = frame ? frame->lineBytes + frame->length : 0;
    // More bytes for a frame begun, or to find the next.
    if (!isEof && (at == std::string_view::npos || (!frame && isShort) ||
                   (frame && text.size() - at < whole))) {
      if (at == std::string_view::npos) {
        head += text.size() - std::min(text.size(), buffer_record::kFrameStart.size() - 1);
      } else {
        head += at;
      }
      std::string chunk;
      if (!file.readAt(readTo, kReadBytes, chunk)) {
        error = file.lastError();
        return std::nullopt;
      }
      readTo += static_cast<std::int64_t>(chunk.size());
      isEof = chunk.size() < kReadBytes;
      pending.erase(0, head);
      head = 0;
      pending += chunk;
      continue;
    }
    if (at == std::string_view::npos) break;
    if (frame && text.size() - at >= whole &&
        buffer_record::isFrameUnder(*frame, state,
                                    text.substr(at + frame->lineBytes, frame->length))) {
      sequences.insert(frame->sequence);
      head += at + whole;
    } else {
      head += at + 1;
    }
  }
  return sequences;
}

}  // namespace brellix::logging
