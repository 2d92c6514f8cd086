#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_descriptor.h"
#include "platform/private_folder.h"
#include "platform/status.h"

namespace brellix::logging {

// Losses of records made final on disk before the step that makes them final, so that a kill,
// a crash or an OOM kill in between cannot take the loss along unsaid. A step that ends the
// retry of records (a damaged file renamed aside, a note whose file is gone removed, a file of
// kept records written anew without what its damage took) costs records that no later start
// could find again; so before it is taken, an entry in the folder holds what it costs (a count
// and the line that says it) and names the file the step removes or renames away, by its name
// and inode, so that a later start tells a step taken from one that never was.
//
// An entry goes through these states: noted (written and synced, with its folder, before the
// step), said (its line is in the text log: renamed, so that no later start says it again) and
// forgotten (removed, once a stop's line counted it). One a stop counted while its line was not
// in the text log (a full or read-only folder) is kept as counted: the next start says it, and
// counts it no more. A process holds its entries (a lock on a byte of the stamp of each, in one
// file of locks it keeps open) until its stop has counted them; the next start takes the entries
// of a process that ended without that (killed, crashed): says those it had not said, counts
// them all in its own stop, and forgets them after it. A kill between writing the line and
// marking it said leaves the next start to look for the line where it was written (Loss::noted
// tells since when) before it says it; nothing is ever said fewer times than once.
//
// Entries are named "<prefix>-<stamp>.loss" (".said" once said, ".counted" once counted unsaid)
// in `folder`, which only the account and root may write (opened through platform::PrivateFolder).
// Safe from any thread.
class UnsaidLosses {
 public:
  // One loss as an entry holds it.
  struct Loss {
    std::uint64_t count = 0;
    std::string line;
    bool isSaid = false;
    // Counted by the stop of the process that made it, which could not say it: takeLeft gives it
    // to be said with a count of 0, as nothing is left to count.
    bool isCounted = false;
    // When it was noted (takeLeft gives it; 0 where its name does not tell).
    std::chrono::system_clock::time_point noted{};

    // What a later start adds to the line when it says it: why it was not said before, by the
    // `who` ("run", "process") that lost the records.
    std::string saidLater(std::string_view who) const;
  };

  UnsaidLosses(std::filesystem::path folder, std::string prefix, unsigned folderMode = 0700);
  ~UnsaidLosses();
  UnsaidLosses(const UnsaidLosses&) = delete;
  UnsaidLosses& operator=(const UnsaidLosses&) = delete;

  // How the file a step acts on may change until then: not at all (its change time then tells it
  // from a new file that took its name and inode), or grown by appends (a journal: its birth
  // time tells it from a new one, where the file system keeps one).
  enum class Subject { Unchanged, Appended };

  // Writes an entry for `loss`, tied to the file `subject` (a name in the folder) as it is now,
  // and syncs it with its name: call it before the step that removes `subject` or renames it
  // away, and take the step only when it succeeds. `entry` gets the entry's name.
  [[nodiscard]] platform::Status note(const std::string& subject, const Loss& loss,
                                      std::string& entry, Subject kind = Subject::Unchanged);
  // The step of `entry` was not taken: the entry goes (the loss is made again when it is).
  void drop(const std::string& entry);
  // The line of `entry` is in the text log: no later start says it again.
  void said(const std::string& entry);

  // The losses of processes that ended before their stop counted them, held by this process from
  // now on (to be said where not said, and counted in this process's stop). Entries whose step
  // was never taken go: their file is still there and its loss is made again when it is.
  std::vector<std::pair<std::string, Loss>> takeLeft(std::vector<std::string>* problems = nullptr);

  // After a stop's line counted every loss this object holds: removes their entries, and keeps
  // those whose line is not in the text log as counted, for the next start to say.
  void forget();

 private:
  enum class State { Noted, Said, Counted, Damaged };

  std::string stamp();
  // The lock of the entry `stem` (a byte of the file of locks its stamp gives): false when
  // another process holds it, or it cannot be taken. Under mutex_.
  bool lockLocked(const platform::PrivateFolder& folder, const std::string& stem);
  void unlockLocked(const std::string& stem);

  const std::filesystem::path folder_;
  const std::string prefix_;
  const unsigned folderMode_;

  std::mutex mutex_;  // guards the members below
  std::uint32_t sequence_ = 0;
  // Entries this process holds, each locked by a byte of locks_.
  std::map<std::string, State> held_;
  platform::FileDescriptor locks_;
};

}  // namespace brellix::logging
