#pragma once

#include <filesystem>

namespace platform::registry {

// The machine store is read by every user, but a file another user can open is a lock that user
// can hold: a read lock on SQLite's shared-memory file stops every writer. So the live files
// ("machine.db" and its -wal and -shm; likewise "protected.db") are opened by their owner (and
// root) only, mode 0600, and every other reader reads "<name>-readers.db", a copy the writers
// keep, without taking any lock.
//
// Writers: a commit and the publish of its pages take their turn together on
// "<name>-readers.lock" (owner only), so the copy follows the commits one by one. A commit that
// changed no page publishes nothing; one that did writes the pages its frames of the log hold
// into the copy, in place, between two steps of the publish count in "<name>-readers.gen" (odd
// while pages are written). A commit that could not be followed page by page (a publish that
// broke off, marked pending in the generation file; one from an earlier boot; a log
// checkpointed away) has the whole store written into the copy, in place as well. So the copy
// and its generation file are the only files a reader can hold open: however long and however
// often it holds them, it keeps no older copy on disk (at most the one file an earlier version
// published, until it lets go of it). Copies earlier versions left half-made are removed by a
// writer's next open.
//
// A change of who may read (the live file given to another group, root's own included) is the
// exception: the copy and its generation file are then written into new files renamed over the
// old ones, which are never written again, so that neither the group that lost access nor a
// descriptor opened before the change sees a commit made after it. A reader holding the old
// files keeps one older copy per such change.
//
// Readers read the copy whole into their own memory between two equal, even publish counts,
// and read it again at their next operation once the count has moved: each operation sees the
// state of one commit, and later operations never an older one. The machine copy and the
// protected one are published and read each on its own: a reader of both sees each part as of
// its last publish, so between a commit that changed both and that part's publish it may see the
// new state of one part with the old state of the other.

// The copy other users read of the live store file `live`, and its generation file.
std::filesystem::path readersCopyPath(const std::filesystem::path& live);
std::filesystem::path readersGenerationPath(const std::filesystem::path& live);

}  // namespace platform::registry
