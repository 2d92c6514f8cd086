#pragma once

#include <filesystem>

namespace platform::registry {

// The machine store is read by every user, but a file another user can open is a lock that user
// can hold: a read lock on SQLite's shared-memory file stops every writer. So the live files
// ("machine.db" and its -wal and -shm; likewise "protected.db") are opened by their owner (and
// root) only, mode 0600, and every other reader opens "<name>-readers.db": a copy the writer
// publishes by rename after each commit, in one piece, which readers open immutable (no lock,
// no side file). A reader sees the state of the last commit published; a write becomes visible
// with the copy that follows its commit, at its next operation. Publishers take turns on
// "<name>-readers.lock" (owner only), each copying what is committed when its turn comes, so the
// last copy is never older than any commit before it.

// The copy other users read of the live store file `live`.
std::filesystem::path readersCopyPath(const std::filesystem::path& live);

}  // namespace platform::registry
