#include "servicecore/kept_records_file.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "platform/checksum.h"
#include "servicecore/buffer_record.h"
#include "servicecore/salt_account.h"

namespace brellix::logging::kept_file {
namespace {

namespace el = platform::eventlog;

constexpr char kMagic[] = "CVKEPT2\n";
constexpr char kOldMagic[] = "CVKEPT1\n";
constexpr std::size_t kMagicBytes = 8;
// A frame: mark, body length, number, check; then the body.
constexpr char kMark[] = "\xf7KR\x02";
constexpr std::size_t kMarkBytes = 4;
constexpr std::size_t kFrameHeadBytes = kMarkBytes + 4 + 8 + 4;
// A frame's body: the identity, then the record's fields.
constexpr std::size_t kMaxBodyBytes = 64u << 20;
constexpr std::uint32_t kMaxStrings = 256;
constexpr char kSaltMark[] = "-k";
constexpr std::size_t kSaltDigits = 16;

void putLittle(std::string& out, std::uint64_t value, std::size_t bytes) {
  for (std::size_t i = 0; i < bytes; ++i) out += static_cast<char>(value >> (8 * i));
}

std::uint64_t little(std::string_view bytes, std::size_t at, std::size_t count) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    value |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  }
  return value;
}

// The bytes of the earlier format's records and of a frame's fields, in the host's order as
// the earlier format had them.
template <typename T>
void put(std::string& out, T value) {
  out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

void putBytes(std::string& out, const void* data, std::size_t size) {
  put(out, static_cast<std::uint32_t>(size));
  out.append(static_cast<const char*>(data), size);
}

class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}
  template <typename T>
  bool get(T& value) {
    if (bytes_.size() - at_ < sizeof value) return false;
    std::memcpy(&value, bytes_.data() + at_, sizeof value);
    at_ += sizeof value;
    return true;
  }
  bool getBytes(std::string& out) {
    std::uint32_t size;
    if (!get(size) || bytes_.size() - at_ < size) return false;
    out.assign(bytes_.data() + at_, size);
    at_ += size;
    return true;
  }
  bool isAtEnd() const { return at_ == bytes_.size(); }
  std::size_t offset() const { return at_; }

 private:
  std::string_view bytes_;
  std::size_t at_ = 0;
};

std::string fields(const Report& report) {
  std::string out;
  put(out, report.eventType);
  put(out, report.category);
  put(out, report.eventId);
  put(out, report.timeGenerated);
  put(out, static_cast<std::uint32_t>(report.strings.size()));
  for (const std::string& text : report.strings) putBytes(out, text.data(), text.size());
  putBytes(out, report.data.data(), report.data.size());
  return out;
}

bool readFields(Reader& reader, Report& report) {
  std::uint32_t strings;
  if (!reader.get(report.eventType) || !reader.get(report.category) ||
      !reader.get(report.eventId) || !reader.get(report.timeGenerated) || !reader.get(strings) ||
      strings > kMaxStrings) {
    return false;
  }
  report.strings.clear();
  for (std::uint32_t s = 0; s < strings; ++s) {
    if (!reader.getBytes(report.strings.emplace_back())) return false;
  }
  std::string data;
  if (!reader.getBytes(data)) return false;
  report.data.assign(data.begin(), data.end());
  return true;
}

// The earlier format: records one after another, up to the first that cannot be read.
Decoded decodeOld(std::string_view bytes) {
  Decoded out;
  out.isOld = true;
  Reader reader(bytes.substr(kMagicBytes));
  for (;;) {
    out.end = kMagicBytes + reader.offset();
    if (reader.isAtEnd()) break;
    Report report;
    if (!readFields(reader, report)) break;
    out.reports.push_back(std::move(report));
  }
  out.given = out.reports.size();
  out.isDamaged = out.end < bytes.size();
  return out;
}

// What a check keyed by `salt` begins from: the CRC of the salt alone, which frames share.
std::uint32_t stateOf(std::uint64_t salt) { return platform::crc32cKeyed(salt, {}); }

// The frame at `at`, when its check (begun from `state`) and fields hold: its number and record,
// and its size.
bool readFrame(std::string_view bytes, std::size_t at, std::uint32_t state, std::uint64_t& number,
               Report& report, std::size_t& size) {
  if (bytes.size() - at < kFrameHeadBytes) return false;
  const std::uint64_t length = little(bytes, at + kMarkBytes, 4);
  if (length > kMaxBodyBytes || bytes.size() - at - kFrameHeadBytes < length) return false;
  const std::string_view covered = bytes.substr(at + kMarkBytes, 12);
  const std::string_view body = bytes.substr(at + kFrameHeadBytes, length);
  if (platform::crc32c(body, platform::crc32c(covered, state)) !=
      little(bytes, at + kMarkBytes + 12, 4))
    return false;
  if (body.size() < report.identity.bytes.size()) return false;
  std::memcpy(report.identity.bytes.data(), body.data(), report.identity.bytes.size());
  Reader reader(body.substr(report.identity.bytes.size()));
  if (!readFields(reader, report) || !reader.isAtEnd()) return false;
  number = little(bytes, at + kMarkBytes + 4, 8);
  size = kFrameHeadBytes + length;
  return true;
}

// The bytes good frames and heads take: from -> to, none overlapping.
using Spans = std::map<std::size_t, std::size_t>;

// Where a search from `at` goes on: past the span `at` falls in, if any.
std::size_t pastSpans(const Spans& spans, std::size_t at) {
  auto after = spans.upper_bound(at);
  if (after == spans.begin()) return at;
  --after;
  return at < after->second ? after->second : at;
}

// The next `mark` at `from` or after that no span holds.
std::size_t findOutside(std::string_view bytes, std::string_view mark, const Spans& spans,
                        std::size_t from) {
  for (std::size_t at = bytes.find(mark, pastSpans(spans, from)); at != std::string_view::npos;
       at = bytes.find(mark, pastSpans(spans, at))) {
    if (pastSpans(spans, at) == at) return at;
  }
  return std::string_view::npos;
}

// How many frames outside `spans` tell each state their checks begin from. Frames are taken one
// after another, each passing the body of the one before, so that frames a record's text holds (a
// sender's, of any state it likes) vote only where damage cut into that record.
std::map<std::uint32_t, std::uint64_t> statesOfFrames(std::string_view bytes, const Spans& spans) {
  std::map<std::uint32_t, std::uint64_t> votes;
  const std::string_view mark(kMark, kMarkBytes);
  for (std::size_t at = findOutside(bytes, mark, spans, 0); at != std::string_view::npos;) {
    if (bytes.size() - at < kFrameHeadBytes) break;
    const std::uint64_t length = little(bytes, at + kMarkBytes, 4);
    if (length > kMaxBodyBytes || bytes.size() - at - kFrameHeadBytes < length) {
      at = findOutside(bytes, mark, spans, at + 1);
      continue;
    }
    const std::uint32_t check = static_cast<std::uint32_t>(little(bytes, at + kMarkBytes + 12, 4));
    const std::uint32_t afterCovered =
        platform::crc32cBefore(bytes.substr(at + kFrameHeadBytes, length), check);
    ++votes[platform::crc32cBefore(bytes.substr(at + kMarkBytes, 12), afterCovered)];
    at = findOutside(bytes, mark, spans, at + kFrameHeadBytes + length);
  }
  return votes;
}

// The state two frames or more share and no other state shares as often: a file's own salt, when
// its head and name do not tell it. One frame alone decides nothing.
std::optional<std::uint32_t> stateFramesShare(std::string_view bytes, const Spans& spans) {
  return buffer_record::soleMostVoted(statesOfFrames(bytes, spans), 2);
}

// The records a file of `size` bytes holds at most: one smallest frame each.
std::uint64_t recordsAtMost(std::size_t size) {
  static const std::size_t smallest = frame(0, 0, Report{}).size();
  return size / smallest;
}

// Reads every frame outside `spans` whose check begins from `account`'s state, into `account` and
// `reports`; each good frame's bytes join `spans`.
void readFrames(std::string_view bytes, Spans& spans, SaltAccount& account,
                std::vector<Report>& reports) {
  const std::string_view mark(kMark, kMarkBytes);
  for (std::size_t at = findOutside(bytes, mark, spans, 0); at != std::string_view::npos;) {
    std::uint64_t number = 0;
    std::size_t size = 0;
    Report report;
    if (!readFrame(bytes, at, account.state(), number, report, size)) {
      at = findOutside(bytes, mark, spans, at + 1);
      continue;
    }
    spans.emplace(at, at + size);
    // A range copied in twice gives a frame again: its record once.
    if (account.give(number)) reports.push_back(std::move(report));
    at = findOutside(bytes, mark, spans, at + size);
  }
}

}  // namespace

std::uint64_t newSalt() { return el::RecordIdentity::randomStem(); }

std::string saltInName(std::uint64_t salt) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(kSaltMark);
  for (int shift = 60; shift >= 0; shift -= 4) out += kDigits[(salt >> shift) & 0xf];
  return out;
}

std::optional<std::uint64_t> saltOfName(std::string_view name) {
  const std::size_t markBytes = std::strlen(kSaltMark);
  for (std::size_t at = name.find(kSaltMark); at != std::string_view::npos;
       at = name.find(kSaltMark, at + 1)) {
    const std::size_t end = at + markBytes + kSaltDigits;
    if (end >= name.size() || (name[end] != '-' && name[end] != '.')) continue;
    std::uint64_t salt = 0;
    bool isHex = true;
    for (std::size_t i = at + markBytes; i < end && isHex; ++i) {
      const char c = name[i];
      const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      isHex = digit >= 0;
      salt = salt << 4 | static_cast<std::uint64_t>(digit & 0xf);
    }
    if (isHex) return salt;
  }
  return std::nullopt;
}

std::string head(std::uint64_t salt, std::uint64_t given) {
  std::string out(kMagic, kMagicBytes);
  putLittle(out, salt, 8);
  putLittle(out, given, 8);
  putLittle(out, 0, 4);
  putLittle(out, platform::crc32cKeyed(salt, out), 4);
  return out;
}

std::string frame(std::uint64_t salt, std::uint64_t number, const Report& report) {
  std::string body(reinterpret_cast<const char*>(report.identity.bytes.data()),
                   report.identity.bytes.size());
  body += fields(report);
  std::string covered;
  putLittle(covered, body.size(), 4);
  putLittle(covered, number, 8);
  std::string out(kMark, kMarkBytes);
  out += covered;
  putLittle(out, platform::crc32cKeyed(salt, covered, body), 4);
  out += body;
  return out;
}

std::string file(std::uint64_t salt, const std::vector<Report>& reports) {
  std::string out = head(salt, reports.size());
  for (std::size_t i = 0; i < reports.size(); ++i) out += frame(salt, i, reports[i]);
  return out;
}

std::vector<std::uint32_t> statesFramesTell(std::string_view bytes) {
  std::vector<std::uint32_t> states;
  for (const auto& [state, frames] : statesOfFrames(bytes, {})) states.push_back(state);
  return states;
}

Decoded decode(std::string_view bytes, std::string_view name) {
  Decoded out;
  const std::optional<std::uint64_t> named = saltOfName(name);
  const bool isHeadBegun =
      std::string_view(kMagic, kMagicBytes).starts_with(bytes.substr(0, kMagicBytes));
  if (bytes.size() < kHeadBytes && isHeadBegun && named) {
    // Named only once its head was written: cut since, by damage or a power loss.
    out.salt = *named;
    out.isDamaged = true;
    out.isHeadCut = true;
    return out;
  }
  if (bytes.size() < kHeadBytes && isHeadBegun) {
    // A file whose head was cut off while it was begun holds no record.
    out.isEmpty = true;
    return out;
  }
  if (!named && bytes.starts_with(std::string_view(kOldMagic, kMagicBytes))) {
    return decodeOld(bytes);
  }
  if (!named && std::string_view(kOldMagic, kMagicBytes).starts_with(bytes)) {
    out.isEmpty = true;
    return out;
  }
  // The head, when it checks with `salt`.
  const bool isHeadThere =
      bytes.size() >= kHeadBytes && bytes.starts_with(std::string_view(kMagic, kMagicBytes));
  const std::uint64_t ownSalt = isHeadThere ? little(bytes, kMagicBytes, 8) : 0;
  const auto isHeadOf = [&](std::uint64_t salt) {
    return isHeadThere && platform::crc32cKeyed(salt, bytes.substr(0, kHeadBytes - 4)) ==
                              little(bytes, kHeadBytes - 4, 4);
  };
  // Of the name's salt (or its own, for a name without one).
  bool isHeadGood = isHeadOf(named ? *named : ownSalt);
  if (!isHeadGood && !named) {
    out.isOurs = false;
    return out;
  }
  out.salt = named ? *named : ownSalt;
  Spans spans;
  // Each salt's count is bounded by what the file could hold as it is (a frame's number), and a
  // head's by what the largest file read could: a head says what the file held before a cut took
  // its tail.
  const auto accountFor = [&](std::uint32_t state) {
    SaltAccount account(state);
    account.addRoom(recordsAtMost(bytes.size()));
    account.boundClaimsBy(recordsAtMost(kMaxFileBytes));
    return account;
  };
  std::vector<SaltAccount>& accounts = out.accounts;
  accounts.assign(1, accountFor(0));
  const auto readOwn = [&](std::uint32_t state) {
    spans.clear();
    if (isHeadGood) spans.emplace(0, kHeadBytes);
    accounts.front() = accountFor(state);
    out.reports.clear();
    readFrames(bytes, spans, accounts.front(), out.reports);
  };
  readOwn(stateOf(out.salt));
  // A file put under another file's name (a restore or a copy under the wrong name): nothing
  // checks under the name's salt, and its own head checks under the salt it names. It is read as
  // the file it is.
  if (named && !isHeadGood && accounts.front().given() == 0 && ownSalt != *named &&
      isHeadOf(ownSalt)) {
    isHeadGood = true;
    out.salt = ownSalt;
    readOwn(stateOf(ownSalt));
  }
  // The same with its head lost too: its frames tell what their checks begin from (a CRC runs
  // backwards), and the state two of them or more share, more than any other, is its salt's.
  // Bytes that merely look like a frame each tell a state of their own.
  if (named && !isHeadGood && accounts.front().given() == 0) {
    if (const std::optional<std::uint32_t> shared = stateFramesShare(bytes, {})) readOwn(*shared);
  }
  if (isHeadGood) accounts.front().claim(little(bytes, kGivenOffset, 8));
  // Other files joined to it (in either order), or their pages: each head that checks under the
  // salt it names, wherever it stands, and each state two frames or more share, is read too, with
  // its own count.
  std::vector<std::pair<std::size_t, std::uint64_t>> heads;
  const std::string_view magic(kMagic, kMagicBytes);
  for (std::size_t at = findOutside(bytes, magic, spans, 0); at != std::string_view::npos;
       at = findOutside(bytes, magic, spans, at + 1)) {
    if (bytes.size() - at < kHeadBytes) break;
    const std::uint64_t salt = little(bytes, at + kMagicBytes, 8);
    if (platform::crc32cKeyed(salt, bytes.substr(at, kHeadBytes - 4)) ==
        little(bytes, at + kHeadBytes - 4, 4)) {
      heads.emplace_back(at, salt);
    }
  }
  const auto accountOf = [&](std::uint32_t state) -> SaltAccount* {
    for (SaltAccount& account : accounts) {
      if (account.state() == state) return &account;
    }
    return nullptr;
  };
  const auto readOther = [&](std::uint32_t state) {
    SaltAccount other = accountFor(state);
    const std::size_t before = out.reports.size();
    readFrames(bytes, spans, other, out.reports);
    out.others += out.reports.size() - before;
    accounts.push_back(std::move(other));
  };
  for (const auto& [at, salt] : heads) {
    if (accountOf(stateOf(salt)) == nullptr) readOther(stateOf(salt));
  }
  // Each state two frames or more share is a file's, though as many frames share another (two
  // pieces of as many records): the most shared first, until none is left unread.
  for (;;) {
    std::optional<std::uint32_t> next;
    std::uint64_t most = 1;
    for (const auto& [state, frames] : statesOfFrames(bytes, spans)) {
      if (frames > most && accountOf(state) == nullptr) {
        next = state;
        most = frames;
      }
    }
    if (!next) break;
    readOther(*next);
  }
  // A head inside a record that checks is that record's text.
  for (const auto& [at, salt] : heads) {
    if (pastSpans(spans, at) != at) continue;
    spans.emplace(at, at + kHeadBytes);
    accountOf(stateOf(salt))->claim(little(bytes, at + kGivenOffset, 8));
  }
  std::size_t covered = 0;
  for (const auto& [from, to] : spans) covered += to - from;
  // Each salt's count: the most its heads and frames claim, cut to what the file could hold; the
  // frames beyond are records all the same, of numbers no count reaches. What the file says it
  // was given is never fewer than it holds: a count cut below its records would say as cut
  // records that are stored.
  for (const SaltAccount& account : accounts) {
    const std::uint64_t count = std::max(account.count(), account.given());
    if (account.beyond() > out.beyond) {
      out.beyond = account.beyond();
      out.cutTo = count;
    }
    out.given += count;
    out.lost += account.lost();
  }
  // Records cut off whole (at the tail, or a range) leave no stray byte, only missing numbers.
  out.isDamaged = covered != bytes.size() || out.lost > 0 || out.beyond > 0;
  return out;
}

}  // namespace brellix::logging::kept_file
