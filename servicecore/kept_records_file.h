#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/eventlog/event_source.h"
#include "servicecore/salt_account.h"

// The bytes of a file that keeps a process's own event records until the log takes them (a
// journal, a file a process left at its end, records set aside; see KeptRecords), so that damage
// of any shape costs exactly the records it touches, each counted, and no record is stored
// altered, merged, split or forged.
//
// A file opens with a head: "CVKEPT2\n", the file's salt, how many records the file was given
// (kept up to date as records are appended) and a check. Each record follows in a frame: a mark,
// the length of its body, its number in the file (0, 1, ...), a check, and the body (the
// record's identity and fields). Each check is a CRC-32C keyed by the salt, a random number the
// file's name carries too (so that a damaged head costs no more than its bytes). The salt keeps
// out frames of other files and texts that merely look like frames; it is no secret (the name
// carries it, and a CRC keeps nothing from who reads a frame): only the file's mode keeps out a
// frame made on purpose. The reader takes every frame whose check and fields hold, wherever it
// finds one, passing the body of each whole; the numbers the file was given and no good frame
// holds are the records lost. A file whose head is lost under another file's name is read under
// the salt its frames share (a check tells what it began from). Files joined into one, in either
// order, are read under each salt a head of it (wherever it stands) names or two of its frames
// share, each against its own count; a count is bounded by what the file could hold.
//
// Files of the earlier format ("CVKEPT1\n" and records without frames, identities or checks)
// are still read: up to the first record that cannot be read.
//
// Free functions; safe from any thread.
namespace brellix::logging::kept_file {

using Report = platform::eventlog::EventSource::Report;

inline constexpr std::size_t kHeadBytes = 32;
// Where the head keeps the count of records given, which an append rewrites with the head.
inline constexpr std::size_t kGivenOffset = 16;
// Larger files are not ours: the bound of kept records times a generous record.
inline constexpr std::size_t kMaxFileBytes = 256u << 20;

// A salt drawn at random.
std::uint64_t newSalt();
// "-k" and the salt's 16 hex digits: what a file's name carries of it.
std::string saltInName(std::uint64_t salt);
// The salt the name `name` carries, if it carries one.
std::optional<std::uint64_t> saltOfName(std::string_view name);

// The head of a file with `salt` given `given` records.
std::string head(std::uint64_t salt, std::uint64_t given);
// The frame of `report` as the record numbered `number` of a file with `salt`.
std::string frame(std::uint64_t salt, std::uint64_t number, const Report& report);
// A whole file with `salt` of `reports`, numbered from 0.
std::string file(std::uint64_t salt, const std::vector<Report>& reports);

// What a file holds.
struct Decoded {
  std::vector<Report> reports;  // in the order found, each number once
  // How many records the file was given, as far as its head and its frames tell, and how many of
  // them no good frame holds.
  std::uint64_t given = 0;
  std::uint64_t lost = 0;
  // Of them, the records read under the salts of other files joined to it.
  std::uint64_t others = 0;
  // The largest count a head or frame claims beyond what the file could hold, or 0; and the
  // count of its salt it was cut to. A frame's number counts up to what the file holds as it is
  // (its size over the smallest frame), a head's up to what the largest file read holds.
  std::uint64_t beyond = 0;
  std::uint64_t cutTo = 0;
  // Bytes that belong to no good frame or head, or records missing: the file is damaged (or cut
  // off in a write).
  bool isDamaged = false;
  // Cut inside its head: how many records it was given is not known.
  bool isHeadCut = false;
  // Never given a record: no bytes, or no more than a part of a head of an earlier version's
  // file (a file named with a salt had its whole head before it had its name).
  bool isEmpty = false;
  // Neither format (no head of either, and a name without a salt).
  bool isOurs = true;
  // The earlier format: its records carry no identity; reading stopped at `end`.
  bool isOld = false;
  std::size_t end = 0;
  // The salt the file's frames are checked with (0 for the earlier format).
  std::uint64_t salt = 0;
  // What it holds of each salt, its own first (none for the earlier format).
  std::vector<SaltAccount> accounts;
};

// The state each run of `bytes` that looks like a frame tells its check began from (a CRC runs
// backwards), a lone one's too: alone it proves nothing, but it is the record of a salt that
// another file holds.
std::vector<std::uint32_t> statesFramesTell(std::string_view bytes);

// Reads the file `name` whose content is `bytes`.
Decoded decode(std::string_view bytes, std::string_view name);

}  // namespace brellix::logging::kept_file
