#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/status.h"

namespace platform::services {

// The writers of an account name their files of kept records (which their next start writes to
// the log) "<name>.kept", and the records the log refused for good, which nothing reads back,
// "<name>.refused", in the account's folder (keptRecordsFolder).
inline constexpr char kKeptSuffix[] = ".kept";
inline constexpr char kRefusedSuffix[] = ".refused";

// Whether `name` is one of a file that a writer set aside and nothing reads back: records the log
// refused for good ("X.refused"), a file of records kept as it was because it could not be read
// whole ("X.unreadable", "X.damaged-<time>"), or records of earlier versions that may be in the
// log already ("X.unsure"). A file of records still on its way ("X.kept", a buffer file) is none.
bool isSetAsideName(std::string_view name);

// What putBackRefusedRecords did, by file name ("X.refused"). The account may have put any
// number of files there: each list keeps only the first names (by byte order) up to the bound it
// was asked for, and the counts are of all.
struct PutBackOutcome {
  // The names a listing for root's terminal keeps by default.
  static constexpr std::size_t kNamedFiles = 100;
  std::vector<std::string> putBack;
  std::uint64_t putBackCount = 0;
  // The files left as they are, each with why.
  std::vector<std::pair<std::string, std::string>> passedOver;
  std::uint64_t passedOverCount = 0;
  // Ok, or why the new names may not survive a crash (the folder could not be synced).
  Status synced;
};

// Puts the records that the log refused for good back in the way of the account `uid`'s next
// start, once their cause is mended: renames each "X.refused" of its folder of kept records to
// "X.kept". The folder belongs to the account, which may put anything there under those names,
// so root acts only through the folder's descriptor: a name is renamed only when it is a regular
// file of the account with one name, never through a link, and never over an existing "X.kept"
// (renameat2 with RENAME_NOREPLACE); anything else is passed over, with why. Nothing outside the
// folder changes.
//
// Refused (5, nothing renamed): a caller other than root or the account itself; a folder above
// the account's (up to "/") that is a link or that someone other than root (or the caller) owns
// or may write; an account's folder that is a link, no folder, another's, or writable by others.
// 2 or 3 when the folder is missing. The folder is read as it is acted on, so that its size costs
// time, never memory beyond `namedFiles` names of each list. Any thread may call it.
Result<PutBackOutcome> putBackRefusedRecords(const std::filesystem::path& storeDirectory, uid_t uid,
                                             std::size_t namedFiles = PutBackOutcome::kNamedFiles);

}  // namespace platform::services
