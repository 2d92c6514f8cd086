#include "servicecore/buffer_file_layout.h"

#include <algorithm>

#include "servicecore/buffer_file_window.h"
#include "servicecore/logging_xml.h"
#include "servicecore/network_services_constants.h"

namespace brellix::logging {
namespace {

// The first bytes of an older file that the version before keyed it by.
constexpr std::size_t kLookBytes = 64 * 1024;

std::string declarationLine() { return std::string(constants::kXmlDeclarationLine) + "\r\n"; }

// One pass over the whole file. With `stopAt`, it stops at the first frame that checks under that
// state (`isStopped`) and gives nothing: what it counted is partial then.
std::optional<FileTally> tally(BufferFile& file, const RecordTags& tags,
                               std::optional<std::uint32_t> stopAt, bool& isStopped,
                               std::string& error) {
  isStopped = false;
  FileTally tally;
  FileWindow window(file);
  std::size_t firstBytes = 0;
  auto readMore = [&] {
    if (!window.readMore()) return false;
    const std::string_view piece = window.lastPiece();
    tally.wholeDigest = buffer_record::digest(piece, tally.wholeDigest);
    const std::string_view first = piece.substr(0, kLookBytes - firstBytes);
    tally.firstDigest = buffer_record::digest(first, tally.firstDigest);
    firstBytes += first.size();
    return true;
  };
  std::uint64_t records = 0;
  std::uint64_t framedRecords = 0;
  // The file offset where the last frame line that stands on its own ends: a frame line before it
  // stands inside that one (it may be damage, or a sender's text) and is checked all the same.
  std::int64_t frameEnd = 0;
  const std::size_t longest = std::max(tags.longestOpen, buffer_record::kFrameStart.size());
  for (;;) {
    const std::string_view text = window.text();
    const std::size_t at = text.find('<');
    if (at == std::string_view::npos || (!window.isEof() && text.size() - at < longest)) {
      if (window.isEof()) break;
      window.consume(at == std::string_view::npos ? text.size() : at);
      if (!readMore()) {
        error = window.error();
        return std::nullopt;
      }
      continue;
    }
    window.consume(at);
    const std::string_view tag = text.substr(at);
    const std::int64_t offset = window.offset();
    if (tag.starts_with(buffer_record::kFrameStart)) {
      bool isShort = false;
      const std::optional<buffer_record::Frame> frame =
          buffer_record::parseFrameLine(tag, &isShort);
      const std::size_t whole = frame ? frame->lineBytes + frame->length : 0;
      if (!window.isEof() && ((!frame && isShort) || (frame && tag.size() < whole))) {
        if (!readMore()) {
          error = window.error();
          return std::nullopt;
        }
        continue;
      }
      if (frame && tag.size() >= whole) {
        const std::string_view record = tag.substr(frame->lineBytes, frame->length);
        const std::uint32_t state = buffer_record::stateOf(*frame, record);
        if (stopAt == state) {
          isStopped = true;
          return std::nullopt;
        }
        ++tally.states[state];
        if (offset >= frameEnd) {
          ++tally.aloneStates[state];
          ++tally.frames;
          tally.frameNumbers.insert(frame->sequence);
          frameEnd = offset + static_cast<std::int64_t>(whole);
          // A frame frames the records that open in its bytes.
          for (const std::string& open : tags.openTags) {
            for (std::size_t i = record.find(open); i != std::string_view::npos;
                 i = record.find(open, i + 1)) {
              ++framedRecords;
            }
          }
        }
      }
    } else if (tags.opensRecord(tag)) {
      ++records;
    }
    window.consume(1);
  }
  tally.unframedRecords = records > framedRecords ? records - framedRecords : 0;
  return tally;
}

void noteDamage(BufferFileLayout& layout, const std::string& error) {
  if (layout.damage.empty()) layout.damage = error;
}

// The head line and its copy at the end, and the file's size; false on a read error.
bool readEnds(BufferFile& file, const RecordTags& tags, BufferFileLayout& layout,
              std::string& error) {
  const std::int64_t size = file.size();
  const std::string declaration = declarationLine();
  std::string head;
  if (size < 0 || !file.readAt(0, declaration.size() + buffer_record::kHeadLineBytes, head)) {
    error = file.lastError();
    return false;
  }
  if (head.starts_with(declaration)) {
    layout.first = buffer_record::parseHeadLine(std::string_view(head).substr(declaration.size()));
  }
  const std::string closing =
      LoggingXml::closingTags(tags.paths.front()).constLast().toStdString() + "\r\n";
  const std::size_t tailBytes = buffer_record::kHeadLineBytes + closing.size();
  std::string tail;
  if (size >= static_cast<std::int64_t>(tailBytes)) {
    if (!file.readAt(size - static_cast<std::int64_t>(tailBytes), tailBytes, tail)) {
      error = file.lastError();
      return false;
    }
    if (tail.ends_with(closing)) layout.last = buffer_record::parseHeadLine(tail);
  }
  layout.size = size;
  layout.headBytes =
      declaration.size() + buffer_record::kHeadLineBytes + tags.outerPrefix.size() + 2;
  layout.tailBytes = tailBytes;
  if (tags.smallestFrame != 0 && tags.smallestFrame != SIZE_MAX && size > 0) {
    layout.capacity = std::min<std::uint64_t>(static_cast<std::uint64_t>(size) / tags.smallestFrame,
                                              kSaltNumbers);
  }
  return true;
}

// Reads the records of `state` too (a salt other than the file's); where a head line names its
// salt, with the count it gives.
void addOtherSalt(BufferFileLayout& layout, std::uint32_t state, std::uint64_t salt) {
  if (state == layout.state) return;
  OtherSalt& other = layout.others[state];
  other.salt = salt;
  for (const auto& line : {layout.first, layout.last}) {
    if (line && line->salt == salt) other.headCount = std::max(other.headCount, line->count);
  }
  noteDamage(layout, "it holds records of another file, read under that file's salt");
}

// Framed under `salt`, its count from the head lines that carry it; the salts of other files a
// head line names are read as well.
void useSalt(BufferFileLayout& layout, std::uint64_t salt) {
  layout.kind = BufferFileLayout::Kind::Framed;
  layout.key = salt;
  layout.state = buffer_record::saltState(salt);
  // A head line with another salt is another file's (a misdirected write, a copied page).
  const bool isFirst = layout.first && layout.first->salt == salt;
  const bool isLast = layout.last && layout.last->salt == salt;
  layout.headCount = 0;
  if (isFirst) layout.headCount = std::max(layout.headCount, layout.first->count);
  if (isLast) layout.headCount = std::max(layout.headCount, layout.last->count);
  if (!isFirst) noteDamage(layout, "its head line is damaged or another file's");
  if (!isLast) noteDamage(layout, "its end is cut off or damaged");
  for (const auto& line : {layout.first, layout.last}) {
    if (line && line->salt != salt) {
      addOtherSalt(layout, buffer_record::saltState(line->salt), line->salt);
    }
  }
}

struct Vote {
  std::uint32_t state = 0;
  std::optional<std::uint64_t> salt;  // when a head line names it
};

// The salt most frames check under. A head line that names it counts as a frame more; a salt no
// head line names needs two frames at least and must outnumber the records that stand without a
// frame (frames of a sender's texts, where damage undid their escaping, may share a salt of the
// sender's making), so that no single text that looks like a frame decides. `needsFrames` asks
// for one that frames check under, not a head line alone.
std::optional<Vote> vote(const BufferFileLayout& layout, const FileTally& tally, bool needsFrames) {
  std::map<std::uint32_t, std::uint64_t> votes = tally.states;
  for (const auto& line : {layout.first, layout.last}) {
    if (line) ++votes[buffer_record::saltState(line->salt)];
  }
  const std::optional<std::uint32_t> best = buffer_record::soleMostVoted(votes, 1);
  if (!best) return std::nullopt;
  Vote vote{*best, std::nullopt};
  for (const auto& line : {layout.first, layout.last}) {
    if (line && buffer_record::saltState(line->salt) == *best) vote.salt = line->salt;
  }
  const auto frames = tally.states.find(*best);
  const std::uint64_t checking = frames == tally.states.end() ? 0 : frames->second;
  if (needsFrames && checking == 0) return std::nullopt;
  const std::uint64_t bestVotes = votes.at(*best);
  if (!vote.salt && (bestVotes < 2 || bestVotes <= tally.unframedRecords)) return std::nullopt;
  return vote;
}

// Framed under the salt a vote found: its salt where a head line names it, else its state alone
// (a note whose salt has it then gives the salt: layoutUnderNote).
void useVote(BufferFileLayout& layout, const Vote& vote) {
  if (vote.salt) {
    useSalt(layout, *vote.salt);
    return;
  }
  layout.kind = BufferFileLayout::Kind::Framed;
  layout.key.reset();
  layout.state = vote.state;
  layout.headCount = 0;
  noteDamage(layout,
             "its head line and the copy at its end are lost: its records are checked under the "
             "salt its frames share");
  for (const auto& line : {layout.first, layout.last}) {
    if (line) addOtherSalt(layout, buffer_record::saltState(line->salt), line->salt);
  }
}

// A name with a salt: the file is the name's unless its frames tell another salt.
bool decideNamed(BufferFile& file, const RecordTags& tags, std::uint64_t named,
                 BufferFileLayout& layout, std::string& error) {
  // An end that carries the name's salt makes the file the name's: no need to look further.
  if (layout.namesSalt(named)) {
    useSalt(layout, named);
    return true;
  }
  // A frame that checks under the name's salt makes it the name's too: the look stops there.
  bool isNamesFile = false;
  layout.tally = tally(file, tags, buffer_record::saltState(named), isNamesFile, error);
  if (!layout.tally && !isNamesFile) return false;
  // No frame checks under the name's salt while its own frames tell another: a file put under
  // another's name (a restore or a copy under the wrong name), read as the file it is.
  if (!isNamesFile) {
    if (const std::optional<Vote> own = vote(layout, *layout.tally, true)) {
      useVote(layout, *own);
      layout.isUnderAnotherName = true;
      return true;
    }
  }
  useSalt(layout, named);
  return true;
}

// A name without one (the version before, and older files).
bool decideUnnamed(BufferFile& file, const RecordTags& tags, BufferFileLayout& layout,
                   std::string& error) {
  if (layout.first && layout.last && layout.first->salt == layout.last->salt) {
    useSalt(layout, layout.first->salt);
    return true;
  }
  // The head lines differ or are lost (a page of another file, a zeroed head, a cut tail).
  layout.tally = tallyFile(file, tags, error);
  if (!layout.tally) return false;
  const FileTally& whole = *layout.tally;
  if (const std::optional<Vote> own = vote(layout, whole, false)) {
    useVote(layout, *own);
    return true;
  }
  // A file whose records without a frame outnumber its frames is an older one whose senders'
  // texts damage made look like frames.
  if (whole.frames > 0 && whole.unframedRecords <= whole.frames) {
    // Framed, but nothing tells the salt: no frame can be checked.
    layout.kind = BufferFileLayout::Kind::Unkeyed;
    noteDamage(layout,
               "its head line and the copy at its end are both lost: no record can be checked");
    return true;
  }
  if (!layout.first && !layout.last) {
    layout.kind = BufferFileLayout::Kind::Older;
    layout.key = whole.wholeDigest;
    layout.earlierKey = whole.firstDigest;
    return true;
  }
  layout.kind = BufferFileLayout::Kind::Unkeyed;
  noteDamage(layout,
             "its head lines name no salt its frames check under: no record can be checked");
  return true;
}

}  // namespace

RecordTags::RecordTags(const std::vector<QString>& recordPaths) : paths(recordPaths) {
  for (const QString& path : paths) {
    const QStringList opening = LoggingXml::openingTags(path);
    openTags.push_back(opening.constLast().toStdString());
    longestOpen = std::max(longestOpen, openTags.back().size());
    closeTags.push_back(LoggingXml::closingTags(path).constFirst().toStdString());
    // The tags a record stands in, for a parse that begins at the record.
    std::string prefix;
    for (qsizetype i = 0; i + 1 < opening.size(); ++i) prefix += opening[i].toStdString();
    prefixes.push_back(std::move(prefix));
  }
  if (!paths.empty()) {
    outerPrefix = LoggingXml::openingTags(paths.front()).constFirst().toStdString();
  }
  // The smallest frame: a line with one-digit numbers before the shortest record a path allows.
  const std::size_t line =
      buffer_record::frameLine(0, 0, platform::eventlog::RecordIdentity::of(1, 0), "").size();
  for (std::size_t i = 0; i < openTags.size(); ++i) {
    smallestFrame = std::min(smallestFrame, line + prefixes[i].size() - outerPrefix.size() +
                                                openTags[i].size() + closeTags[i].size());
  }
}

bool RecordTags::opensRecord(std::string_view text) const {
  return std::any_of(openTags.begin(), openTags.end(),
                     [&](const std::string& open) { return text.starts_with(open); });
}

std::optional<FileTally> tallyFile(BufferFile& file, const RecordTags& tags, std::string& error) {
  bool isStopped = false;
  return tally(file, tags, std::nullopt, isStopped, error);
}

std::optional<BufferFileLayout> decideLayout(BufferFile& file, const RecordTags& tags,
                                             std::string& error) {
  BufferFileLayout layout;
  if (!readEnds(file, tags, layout, error)) return std::nullopt;
  const std::optional<std::uint64_t> named = buffer_record::saltOfName(file.path());
  const bool isDecided = named ? decideNamed(file, tags, *named, layout, error)
                               : decideUnnamed(file, tags, layout, error);
  if (!isDecided) return std::nullopt;
  return layout;
}

std::optional<BufferFileLayout> layoutUnderNote(const BufferFileLayout& layout,
                                                std::uint64_t noted) {
  if (layout.key == noted) return layout;
  BufferFileLayout taken = layout;
  const std::uint32_t state = buffer_record::saltState(noted);
  if (layout.kind == BufferFileLayout::Kind::Older) {
    // Begun by the version before, which gave its records identities under this key.
    if (layout.earlierKey != noted) return std::nullopt;
    taken.key = noted;
    return taken;
  }
  // A salt the file's bytes told is its own; a note with another is another file's.
  if (layout.key) return std::nullopt;
  if (layout.kind == BufferFileLayout::Kind::Framed && layout.state == state) {
    taken.key = noted;
    return taken;
  }
  // Nothing of its own told the salt, and frames check under the note's.
  if (layout.kind != BufferFileLayout::Kind::Unkeyed || !layout.tally) return std::nullopt;
  const auto frames = layout.tally->states.find(state);
  if (frames == layout.tally->states.end() || frames->second == 0) return std::nullopt;
  taken.damage.clear();
  useSalt(taken, noted);
  noteDamage(taken,
             "its head line and the copy at its end are lost: its records are checked under the "
             "salt its note names");
  return taken;
}

}  // namespace brellix::logging
