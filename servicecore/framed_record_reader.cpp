#include "servicecore/framed_record_reader.h"

#include <algorithm>

namespace brellix::logging {
namespace {

// The numbers a read gives the records of another file's salt begin above every sequence a file
// could hold, at a base of the salt's state.
std::uint64_t baseOf(std::uint32_t state) {
  return (static_cast<std::uint64_t>(state) + 1) * kSaltNumbers;
}

std::uint32_t stateOfNumber(std::uint64_t number) {
  return static_cast<std::uint32_t>(number / kSaltNumbers - 1);
}

// A frame line at the start of a window's text; `frame` when it parses and its record is whole.
struct FrameAt {
  std::optional<buffer_record::Frame> frame;
  std::string_view record;
  std::size_t whole = 0;
};
enum class Seek { Found, End, ReadError };

// Bytes a seek keeps when no frame starts in a window's text: what may begin a frame or a head
// line there.
constexpr std::size_t kKeptBack =
    std::max(buffer_record::kFrameStart.size(), buffer_record::kHeadLineBytes) - 1;

// Reads on until the window's text begins with a frame start, whole enough to tell whether a
// frame stands there; `skip` passes the bytes before it. End when no frame start follows.
template <typename Skip>
Seek seekFrame(FileWindow& window, Skip&& skip, FrameAt& at) {
  for (;;) {
    const std::string_view text = window.text();
    const std::size_t start = text.find(buffer_record::kFrameStart);
    if (start == std::string_view::npos) {
      if (window.isEof()) {
        skip(text.size());
        return Seek::End;
      }
      // Its last bytes may begin a frame, or a head line (which a read takes whole).
      skip(text.size() - std::min(text.size(), kKeptBack));
      if (!window.readMore()) return Seek::ReadError;
      continue;
    }
    if (start > 0) {
      skip(start);
      continue;
    }
    bool isShort = false;
    const std::optional<buffer_record::Frame> frame = buffer_record::parseFrameLine(text, &isShort);
    const std::size_t whole = frame ? frame->lineBytes + frame->length : 0;
    if (!window.isEof() && ((!frame && isShort) || (frame && text.size() < whole))) {
      if (!window.readMore()) return Seek::ReadError;
      continue;
    }
    at = FrameAt{};
    if (frame && text.size() >= whole) {
      at.frame = frame;
      at.record = text.substr(frame->lineBytes, frame->length);
      at.whole = whole;
    }
    return Seek::Found;
  }
}

}  // namespace

FramedRecordReader::FramedRecordReader(BufferFile& file, const RecordTags& tags,
                                       const BufferFileLayout& layout, const FileNoted& noted)
    : file_(file),
      tags_(tags),
      layout_(layout),
      noted_(noted),
      others_(layout.others),
      tally_(layout.tally),
      layoutDamage_(layout.damage),
      read_(file, tags, layoutDamage_) {}

void FramedRecordReader::restart() {
  // A reader that waits for its next read holds no bytes of the file meanwhile.
  read_ = Pass(file_, tags_, layoutDamage_);
  readError_.clear();
}

ReadStep FramedRecordReader::read(std::size_t wanted, std::vector<NumberedRecord>& out) {
  readError_.clear();
  read_.isBegun = true;
  const bool wasDone = read_.isDone;
  Checked checked;
  const ReadStep step = scan(read_, wanted, checked);
  // Those that checked before a read error are given too: the next read goes on past them.
  give(checked, out);
  if (!wasDone && read_.isDone) countMissing();
  return step;
}

std::optional<std::uint64_t> FramedRecordReader::countWaiting(
    const RecordSet& except, std::map<std::uint64_t, RecordSet>* others,
    std::map<std::uint64_t, SaltSequences>* bySalt) {
  // A piece at a time: the bytes of the records counted are not kept.
  Pass pass(file_, tags_, layoutDamage_);
  std::uint64_t counted = 0;
  ReadStep step = ReadStep::More;
  while (step == ReadStep::More) {
    Checked checked;
    step = scan(pass, kCountChunk, checked);
    if (step == ReadStep::ReadError) break;
    for (std::size_t i = 0; i < checked.numbers.size(); ++i) {
      const std::uint64_t number = checked.numbers[i];
      const std::uint64_t sequence = checked.frames[i].sequence;
      const bool isStored = except.contains(number);
      if (bySalt != nullptr) {
        if (const std::optional<std::uint64_t> salt = saltOfNumber(number)) {
          SaltSequences& ofSalt = (*bySalt)[*salt];
          (isStored ? ofSalt.stored : ofSalt.waiting).insert(sequence);
        }
      }
      if (isStored) continue;
      ++counted;
      if (others == nullptr || number == sequence) continue;
      const auto other = others_.find(stateOfNumber(number));
      if (other != others_.end() && other->second.salt) {
        (*others)[*other->second.salt].insert(sequence);
      }
    }
  }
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
  if (step == ReadStep::ReadError) return std::nullopt;
  return counted;
}

std::optional<std::set<std::uint32_t>> FramedRecordReader::statesHeld() {
  Pass pass(file_, tags_, layoutDamage_);
  ReadStep step = ReadStep::More;
  while (step == ReadStep::More) {
    Checked checked;
    step = scan(pass, kCountChunk, checked);
  }
  if (step == ReadStep::ReadError) return std::nullopt;
  std::set<std::uint32_t> states;
  if (layout_.key || !pass.seen.empty()) states.insert(layout_.state);
  for (const auto& [state, read] : pass.others) {
    if (!read.seen.empty()) states.insert(state);
  }
  for (const auto& [state, other] : others_) states.insert(state);
  for (const auto& [state, head] : pass.heads) states.insert(state);
  // A lone frame is a record of its salt where another file holds that salt.
  states.merge(pass.unread);
  return states;
}

ReadStep FramedRecordReader::scan(Pass& pass, std::size_t wanted, Checked& checked) {
  const auto skip = [&](std::size_t count) { passJunk(pass, count); };
  while (checked.frames.size() < wanted && !pass.isDone) {
    FrameAt at;
    const Seek seek = seekFrame(pass.window, skip, at);
    if (seek == Seek::ReadError) {
      readError_ = pass.window.error();
      return ReadStep::ReadError;
    }
    if (seek == Seek::End) {
      pass.isDone = true;
      break;
    }
    // A frame that does not check is damage (or a sender's text): the scan goes on past its
    // first byte, so that a frame the damage began in its midst is still found. One that checks
    // under another file's salt is that file's record.
    std::optional<std::uint32_t> state;
    if (at.frame && buffer_record::isFrameUnder(*at.frame, layout_.state, at.record)) {
      state = layout_.state;
    } else if (at.frame) {
      for (const auto& [other, ignored] : others_) {
        if (buffer_record::isFrameUnder(*at.frame, other, at.record)) state = other;
      }
      if (!state) {
        const std::uint32_t of = buffer_record::stateOf(*at.frame, at.record);
        if (of != layout_.state) {
          const std::optional<bool> isAccepted = acceptsOtherState(of, pass);
          if (!isAccepted) return ReadStep::ReadError;
          if (*isAccepted) state = of;
          if (!*isAccepted) pass.unread.insert(of);
        }
      }
    }
    // A frame that checks is the record of its number wherever it stands (a piece of a file
    // holds the file's later numbers): a file's size bounds counts only. No file holds a number
    // above a salt's numbers, which the numbers of other salts' records are kept apart by.
    if (!state || at.frame->sequence >= kSaltNumbers) {
      passJunk(pass, 1);
      continue;
    }
    // A record that checks is taken by its number wherever it stands; a number given already
    // (a frame written twice, a page copied over another) is that record again.
    const buffer_record::Frame& frame = *at.frame;
    const bool isOwn = *state == layout_.state;
    RecordSet& seen = isOwn ? pass.seen : pass.others[*state].seen;
    if (seen.contains(frame.sequence)) {
      pass.noteDamage("a record stands twice");
      pass.window.consume(at.whole);
      continue;
    }
    seen.insert(frame.sequence);
    std::optional<std::uint64_t>& highest = isOwn ? pass.highest : pass.others[*state].highest;
    highest = std::max(highest.value_or(0), frame.sequence);
    checked.frames.push_back(frame);
    checked.numbers.push_back(isOwn ? frame.sequence : baseOf(*state) + frame.sequence);
    checked.bytes += at.record;
    pass.window.consume(at.whole);
  }
  return pass.isDone ? ReadStep::End : ReadStep::More;
}

std::optional<bool> FramedRecordReader::acceptsOtherState(std::uint32_t state, Pass& pass) {
  // A salt a head line passed names (a file joined to this one): its frames check under it.
  const auto head = pass.heads.find(state);
  const bool isNamed = head != pass.heads.end();
  if (!isNamed && !tally_) {
    // Once, and only for a file that holds frames of no salt read.
    std::string error;
    tally_ = tallyFile(file_, tags_, error);
    if (!tally_) {
      readError_ = error;
      return std::nullopt;
    }
  }
  // Else two frames at least that stand on their own, and more than the records without one: no
  // single frame, and no sender's text inside a record, makes a salt of its own.
  if (!isNamed) {
    const auto alone = tally_->aloneStates.find(state);
    if (alone == tally_->aloneStates.end() || alone->second < 2 ||
        alone->second <= tally_->unframedRecords) {
      return false;
    }
  }
  OtherSalt& other = others_[state];
  if (isNamed && !other.salt) other.salt = head->second.salt;
  const std::string damage = "it holds records of another file, read under that file's salt";
  if (layoutDamage_.empty()) layoutDamage_ = damage;
  pass.noteDamage(damage);
  // A read not begun says it, as every later read does.
  if (!read_.isBegun) read_.noteDamage(damage);
  return true;
}

void FramedRecordReader::passJunk(Pass& pass, std::size_t count) {
  const std::int64_t at = pass.window.offset();
  const std::int64_t end = at + static_cast<std::int64_t>(count);
  // The document's head and tail stand outside the frames; anything else there is damage.
  const bool isHead = end <= static_cast<std::int64_t>(layout_.headBytes);
  const bool isTail = at >= layout_.size - static_cast<std::int64_t>(layout_.tailBytes);
  if (count > 0 && !isHead && !isTail) {
    pass.noteDamage("bytes that are no record stand among the records");
  }
  // A seek keeps a head line's bytes back until it stands whole, or the file ends.
  const std::string_view text = pass.window.text();
  const std::string_view passed = text.substr(0, count);
  for (std::size_t i = passed.find(buffer_record::kHeadStart); i != std::string_view::npos;
       i = passed.find(buffer_record::kHeadStart, i + 1)) {
    if (const std::optional<buffer_record::FileHead> head =
            buffer_record::parseHeadLine(text.substr(i))) {
      OtherSalt& line = pass.heads[buffer_record::saltState(head->salt)];
      if (!line.salt || line.salt == head->salt) {
        line.salt = head->salt;
        line.headCount = std::max(line.headCount, head->count);
      }
    }
  }
  pass.window.consume(count);
}

void FramedRecordReader::give(Checked& checked, std::vector<NumberedRecord>& out) {
  // Records whose frames checked go to the parser together, which costs a fraction of a parse
  // each.
  const std::size_t count = checked.frames.size();
  if (count == 0) return;
  std::vector<buffer_record::FieldMap> fields;
  if (!read_.parser.parseRecords(checked.bytes, count, fields)) {
    // Not one record a frame (no record the buffer writes does that): each on its own.
    fields.assign(count, {});
    std::size_t at = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const buffer_record::Frame& frame = checked.frames[i];
      const std::string_view record = std::string_view(checked.bytes).substr(at, frame.length);
      at += frame.length;
      std::vector<buffer_record::FieldMap> one;
      if (read_.parser.parseRecords(record, 1, one)) {
        fields[i] = std::move(one.front());
      } else {
        // Not given: a copy of it further on may be.
        if (checked.numbers[i] == frame.sequence) {
          read_.seen.erase(frame.sequence);
        } else {
          read_.others[stateOfNumber(checked.numbers[i])].seen.erase(frame.sequence);
        }
        read_.noteDamage("a record is not one the buffer writes");
      }
    }
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (fields[i].empty()) continue;
    buffer_record::setIdentityField(fields[i], checked.frames[i].identity);
    out.push_back(NumberedRecord{checked.numbers[i], std::move(fields[i])});
  }
}

std::set<std::uint64_t> FramedRecordReader::saltsFound() const {
  std::set<std::uint64_t> salts;
  for (const auto& [state, other] : others_) {
    if (other.salt) salts.insert(*other.salt);
  }
  return salts;
}

void FramedRecordReader::learnSalt(std::uint64_t salt) {
  const std::uint32_t state = buffer_record::saltState(salt);
  if (state == layout_.state) return;
  OtherSalt& other = others_[state];
  if (!other.salt) other.salt = salt;
  const std::string damage = "it holds records of another file, read under that file's salt";
  if (layoutDamage_.empty()) layoutDamage_ = damage;
  read_.noteDamage(damage);
}

void FramedRecordReader::takeHeads() {
  for (const auto& [state, head] : read_.heads) {
    if (state == layout_.state) continue;  // countMissing takes its count
    // A head line of a salt no frame here checks under: that file's records it was given and
    // no frame here gives are missing too.
    if (!others_.contains(state)) {
      const std::string damage = "it holds records of another file, read under that file's salt";
      if (layoutDamage_.empty()) layoutDamage_ = damage;
      read_.noteDamage(damage);
    }
    OtherSalt& other = others_[state];
    if (!other.salt) other.salt = head.salt;
    if (other.salt == head.salt) other.headCount = std::max(other.headCount, head.headCount);
  }
}

void FramedRecordReader::countMissing() {
  // What each salt's file was given and no frame gave is lost: a cut tail, a damaged frame, a
  // page written over. Its count is the file's (its head lines, its note), or what its frames
  // reach; never more than a file of this size could hold.
  takeHeads();
  const std::uint64_t most = layout_.capacity;
  std::vector<SaltLoss>& losses = read_.damage.losses;
  losses.clear();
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
    if (!loss.missing.empty()) read_.noteDamage("records it was given are missing");
    if (loss.cutFrom) read_.noteDamage("it claims more records than a file of its size could hold");
    losses.push_back(std::move(loss));
  };
  // A head line of its own salt amid the file (a copy of it joined to another) counts as well.
  std::uint64_t headCount = layout_.headCount;
  if (const auto own = read_.heads.find(layout_.state);
      own != read_.heads.end() && (!layout_.key || layout_.key == own->second.salt)) {
    headCount = std::max(headCount, own->second.headCount);
  }
  lose(SaltLoss{layout_.key, layout_.state, 0, 0, {}, std::nullopt}, read_.seen,
       std::max({headCount, noted_.given.value_or(0), read_.highest ? *read_.highest + 1 : 0}));
  for (const auto& [state, other] : others_) {
    const OtherRead& read = read_.others[state];
    lose(SaltLoss{other.salt, state, baseOf(state), 0, {}, std::nullopt}, read.seen,
         std::max(other.headCount, read.highest ? *read.highest + 1 : 0));
  }
}

std::optional<std::uint64_t> FramedRecordReader::saltOfNumber(std::uint64_t number) const {
  if (number < kSaltNumbers) return layout_.key;
  const auto other = others_.find(stateOfNumber(number));
  return other != others_.end() ? other->second.salt : std::nullopt;
}

UnkeyedRecordReader::UnkeyedRecordReader(const BufferFileLayout& layout) : layout_(layout) {
  restart();
}

void UnkeyedRecordReader::restart() {
  found_ = PassDamage{};
  found_.first = layout_.damage;
  isDone_ = false;
  readError_.clear();
}

ReadStep UnkeyedRecordReader::read(std::size_t, std::vector<NumberedRecord>&) {
  // Without the salt nothing checks: each number a frame gives, and each record without a frame,
  // is a record lost; no more than the file could hold (a number beyond that is no frame of it).
  if (!isDone_ && layout_.tally) {
    const std::uint64_t most = layout_.capacity;
    found_.lost = layout_.tally->frameNumbers.countBelow(most) + layout_.tally->unframedRecords;
    if (found_.lost > most) {
      found_.losses.push_back(SaltLoss{std::nullopt, 0, 0, 0, {}, found_.lost, most});
      found_.lost = most;
    }
  }
  isDone_ = true;
  return ReadStep::End;
}

std::optional<RecordSet> sequencesOfFramesUnder(BufferFile& file, std::uint32_t state,
                                                std::string& error, bool* isNamed) {
  RecordSet sequences;
  FileWindow window(file);
  // A seek keeps a head line's bytes back until it stands whole, or the file ends.
  const auto skip = [&](std::size_t count) {
    const std::string_view text = window.text();
    const std::string_view passed = text.substr(0, count);
    for (std::size_t i = passed.find(buffer_record::kHeadStart);
         isNamed != nullptr && i != std::string_view::npos;
         i = passed.find(buffer_record::kHeadStart, i + 1)) {
      const std::optional<buffer_record::FileHead> head =
          buffer_record::parseHeadLine(text.substr(i));
      if (head && buffer_record::saltState(head->salt) == state) *isNamed = true;
    }
    window.consume(count);
  };
  for (;;) {
    FrameAt at;
    const Seek seek = seekFrame(window, skip, at);
    if (seek == Seek::ReadError) {
      error = window.error();
      return std::nullopt;
    }
    if (seek == Seek::End) return sequences;
    if (at.frame && buffer_record::isFrameUnder(*at.frame, state, at.record)) {
      sequences.insert(at.frame->sequence);
      window.consume(at.whole);
    } else {
      window.consume(1);
    }
  }
}

}  // namespace brellix::logging
