/*
 * Checks which folders are made, narrowed, accepted or refused as private, and that files opened
 * through a PrivateFolder cannot be led elsewhere. ensurePrivateFolder and PrivateFolder::open are
 * given the mode that is wanted, while openExisting takes a folder only as it stands. The tests
 * lay out a temporary folder, make the call, then look at the status and at what is on disk,
 * because a refusal must not leave changes behind. Layouts with a foreign owner need root for
 * chown and are passed over without it. One test runs a second process that swaps folders during
 * the writes.
 */
#include "platform/private_folder.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "platform/file_io.h"
#include "testsupport/as_other_user.h"
#include "testsupport/temp_dir.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// Uses lstat, so a link reports its own mode and not its target's. The mask keeps the setuid,
// setgid and sticky bits beside the permissions. A path that cannot be read gives 0, which no test
// here expects as a mode.
mode_t modeOf(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

TEST(PrivateFolder, IsMadeOrNarrowedOrRefused) {
  struct Case {
    const char* what;
    mode_t mode;
    std::function<void(const fs::path&)> prepare;  // nothing: the folder is missing
    bool isUsable;
    // The mode the folder must have afterwards; 0 leaves it unchecked. For refused folders it is
    // the mode they had before, which shows that nothing was narrowed.
    mode_t after = 0;
    bool needsRoot = false;
  };
  const std::vector<Case> cases = {
      {"missing", 0700, {}, true, 0700},
      // What others may have put in it is not ours: it is neither narrowed nor used.
      {"open to all", 0700,
       [](const fs::path& f) { fs::create_directories(f), fs::permissions(f, fs::perms::all); },
       false, 0777},
      {"readable by all", 0700,
       [](const fs::path& f) { fs::create_directories(f), fs::permissions(f, fs::perms(0755)); },
       true, 0700},
      {"readable by all where that is wanted", 0755,
       [](const fs::path& f) { fs::create_directories(f), fs::permissions(f, fs::perms(0755)); },
       true, 0755},
      {"a link for its parent", 0700,
       [](const fs::path& f) {
         // The real parent moves aside and a link takes its name, so the path still leads to a
         // real folder, but through a link.
         fs::rename(f.parent_path(), f.parent_path().string() + ".target");
         fs::create_directory_symlink(f.parent_path().string() + ".target", f.parent_path());
       },
       false},
      {"a parent open to all", 0700,
       [](const fs::path& f) { fs::permissions(f.parent_path(), fs::perms::all); }, false},
      {"a link", 0700,
       [](const fs::path& f) {
         // The target exists and is a folder of ours, so it is the link itself that must be
         // refused.
         fs::create_directories(f.string() + ".target");
         fs::create_directory_symlink(f.string() + ".target", f);
       },
       false},
      {"a file", 0700, [](const fs::path& f) { std::ofstream(f) << "x"; }, false},
      {"another user's folder", 0700,
       [](const fs::path& f) {
         fs::create_directories(f);
         fs::permissions(f, fs::perms::all);
         ASSERT_EQ(::chown(f.c_str(), testsupport::kNobodyUid, testsupport::kNogroupGid), 0);
       },
       false, 0777, true},
      {"another user's folder, private", 0700,
       [](const fs::path& f) {
         // The mode is already the wanted one, and root could enter the folder whatever its mode,
         // so the owner is the only ground for the refusal.
         fs::create_directories(f);
         fs::permissions(f, fs::perms(0700));
         ASSERT_EQ(::chown(f.c_str(), testsupport::kNobodyUid, testsupport::kNogroupGid), 0);
       },
       false, 0700, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needsRoot && ::geteuid() != 0) continue;
    testsupport::TempDir dir;
    const fs::path folder = dir.path() / "a" / "state";
    // Without a preparation neither "a" nor "a/state" exists, and ensurePrivateFolder has to make
    // both.
    if (c.prepare) {
      fs::create_directories(folder.parent_path());
      c.prepare(folder);
    }
    const Status status = ensurePrivateFolder(folder, c.mode);
    EXPECT_EQ(static_cast<bool>(status), c.isUsable) << status.toString();
    if (!c.isUsable) {
      EXPECT_EQ(status.code(), 5u) << status.toString();
      // The message must name the path at fault, which is the parent in the two cases about the
      // parent. The std::string makes == compare the text; two plain literals would be compared by
      // address.
      EXPECT_NE(status.message().find(c.what == std::string("a link for its parent") ||
                                              c.what == std::string("a parent open to all")
                                          ? folder.parent_path().string()
                                          : folder.string()),
                std::string::npos)
          << status.toString();
    }
    if (c.after != 0) {
      EXPECT_EQ(modeOf(folder), c.after);
    }
  }
}

// For a caller that only acts below it: a missing folder is not made, and one that others may
// write is refused as it stands, not narrowed; a link is refused.
TEST(PrivateFolder, AnExistingOneIsOpenedWithoutAChange) {
  testsupport::TempDir top;
  // Two levels are missing, so a call that made only the upper one would be noticed as well.
  const fs::path missing = top.path() / "missing" / "below";
  auto none = PrivateFolder::openExisting(missing);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.status().code(), win32::kFileNotFound) << none.status().toString();
  EXPECT_FALSE(fs::exists(top.path() / "missing"));

  const fs::path open = top.path() / "open";
  ASSERT_TRUE(fs::create_directory(open));
  // chmod sets the mode exactly, while the mode of a newly created folder is cut by the umask.
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  auto refused = PrivateFolder::openExisting(open);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.status().code(), win32::kAccessDenied) << refused.status().toString();
  EXPECT_NE(refused.status().message().find("is writable by others (mode 777)"), std::string::npos)
      << refused.status().toString();
  EXPECT_EQ(modeOf(open), 0777u);

  const fs::path link = top.path() / "link";
  // The target is still open to all here, so the message is what tells that the link was the
  // reason and not the target's mode.
  fs::create_directory_symlink(open, link);
  auto linked = PrivateFolder::openExisting(link);
  ASSERT_FALSE(linked);
  EXPECT_NE(linked.status().message().find("is a link or no folder"), std::string::npos)
      << linked.status().toString();

  // The group may read but not write, which is accepted. The mode must still be 0750 afterwards,
  // where ensurePrivateFolder with 0700 would narrow it.
  ASSERT_EQ(::chmod(open.c_str(), 0750), 0);
  auto kept = PrivateFolder::openExisting(open);
  ASSERT_TRUE(kept) << kept.status().toString();
  EXPECT_EQ(modeOf(open), 0750u);
}

// Whoever can write in a folder above can rename the one below and put their own in its place, so
// each level counts and not just the parent. The sticky bit takes that away: in such a folder an
// entry can be renamed only by its owner, the folder's owner or root, which is why mode 01777
// passes and 0775 does not.
TEST(PrivateFolder, EveryFolderAboveMustBeOursAndClosedToOthers) {
  struct Case {
    const char* what;
    const char* changed;  // below the test folder: "a" or "a/b"
    mode_t mode;
    bool isNobodys;
    bool isUsable;
  };
  // The folder is a/b/state; "a" stands for any folder further up.
  const std::vector<Case> cases = {
      {"a parent of another user", "a/b", 0755, true, false},
      {"a folder further up of another user", "a", 0755, true, false},
      {"a group-writable parent", "a/b", 0775, false, false},
      {"a group-writable folder further up", "a", 0770, false, false},
      {"a sticky parent open to all", "a/b", 01777, false, true},
      {"a sticky parent of root open to all, further up", "a", 01777, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.isNobodys && ::geteuid() != 0) continue;
    testsupport::TempDir dir;
    const fs::path folder = dir.path() / "a" / "b" / "state";
    // Only this one level is altered. With "a", the parent "a/b" stays ours, so a check of the
    // direct parent alone would miss the fault.
    const fs::path changed = dir.path() / c.changed;
    fs::create_directories(folder.parent_path());
    ASSERT_EQ(::chmod(changed.c_str(), c.mode), 0);
    if (c.isNobodys) {
      ASSERT_EQ(::chown(changed.c_str(), testsupport::kNobodyUid, testsupport::kNogroupGid), 0);
    }
    const Status status = ensurePrivateFolder(folder, 0700);
    EXPECT_EQ(static_cast<bool>(status), c.isUsable) << status.toString();
    if (!c.isUsable) {
      EXPECT_EQ(status.code(), 5u) << status.toString();
      // The message must name the level at fault, not just the folder that was asked for.
      EXPECT_NE(status.message().find(changed.string() + " (above"), std::string::npos)
          << status.toString();
      EXPECT_FALSE(fs::exists(folder)) << "a folder was made below a refused one";
    }
  }
}

TEST(PrivateFolder, InAStickyFolderOnlyAFolderOfOursIsUsed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make another user's folder";
  testsupport::TempDir dir;
  fs::permissions(dir.path(), fs::perms(01777));
  const fs::path theirs = dir.path() / "theirs";
  fs::create_directory(theirs);
  fs::permissions(theirs, fs::perms(0700));
  ASSERT_EQ(::chown(theirs.c_str(), testsupport::kNobodyUid, testsupport::kNogroupGid), 0);
  EXPECT_EQ(ensurePrivateFolder(theirs, 0700).code(), 5u);
  // The foreign folder is refused as a folder above as well as by itself. Root could have created
  // "below" in spite of mode 0700, so its absence shows that the check comes before the making.
  EXPECT_EQ(ensurePrivateFolder(theirs / "below", 0700).code(), 5u);
  EXPECT_FALSE(fs::exists(theirs / "below"));
  // The same sticky parent is no obstacle to a folder that we make ourselves.
  const Status ours = ensurePrivateFolder(dir.path() / "ours", 0700);
  EXPECT_TRUE(ours) << ours.toString();
}

// Root writes in a folder while nobody, who owns the folder above, swaps it with a folder of
// their own in a loop: the write must never land in nobody's folder.
TEST(PrivateFolder, ASwapByTheOwnerAboveNeverRedirectsAWrite) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to nobody";
  struct Case {
    const char* what;
    mode_t parentMode;
    bool isParentNobodys;
    bool isUsable;
  };
  const std::vector<Case> cases = {
      {"a parent of nobody", 0755, true, false},
      {"a sticky parent open to all", 01777, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::TempDir dir;
    // Lets the swapper reach "p" once it has given up root.
    fs::permissions(dir.path(), fs::perms(0755));
    const fs::path parent = dir.path() / "p";
    fs::create_directory(parent);
    fs::permissions(parent, fs::perms(c.parentMode));
    if (c.isParentNobodys) {
      ASSERT_EQ(::chown(parent.c_str(), testsupport::kNobodyUid, testsupport::kNogroupGid), 0);
    }
    fs::create_directory(parent / "state");
    fs::permissions(parent / "state", fs::perms(0755));
    // The swaps nobody made, counted where both processes see them.
    void* shared = ::mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE,
                          MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    // The counter is built before the fork in a mapping that stays shared across it; an ordinary
    // variable would be copied, and the parent would never see the child's count.
    auto* swaps = new (shared) std::atomic<int>(0);
    const pid_t swapper = ::fork();
    if (swapper == 0) {
      // Groups and group id go before the user id, because after setuid the process no longer has
      // the right to change them. "evil" is made last, so that it belongs to nobody. A failure
      // ends the child through _exit, which keeps it from running on as a second copy of the test
      // program.
      if (::setgroups(0, nullptr) != 0 || ::setgid(testsupport::kNogroupGid) != 0 ||
          ::setuid(testsupport::kNobodyUid) != 0 || ::mkdir((parent / "evil").c_str(), 0777) != 0) {
        ::_exit(1);
      }
      const std::string state = (parent / "state").string();
      const std::string evil = (parent / "evil").string();
      const std::string held = (parent / "held").string();
      for (;;) {
        // One round moves root's folder to "held", puts "evil" in its place, counts, and then
        // undoes both moves. In the sticky parent this first rename fails because "state" is
        // root's, so the count stays 0.
        if (::rename(state.c_str(), held.c_str()) != 0) continue;  // refused where sticky
        (void)::rename(evil.c_str(), state.c_str());
        swaps->fetch_add(1);
        (void)::rename(state.c_str(), evil.c_str());
        (void)::rename(held.c_str(), state.c_str());
      }
    }
    ASSERT_GT(swapper, 0);
    constexpr int kRounds = 2000;
    // Where nobody can swap, the loop goes on until they did so many times over.
    const int wantedSwaps = c.isParentNobodys ? 1000 : 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int rounds = 0;
    int opened = 0;
    // Both goals must be met, or the deadline ends the loop. A swapper that never got going then
    // shows in the swap count below instead of hanging the test.
    while ((rounds < kRounds || swaps->load() < wantedSwaps) &&
           std::chrono::steady_clock::now() < deadline) {
      ++rounds;
      auto folder = PrivateFolder::open(parent / "state", 0755);
      if (!folder) continue;
      ++opened;
      // The write goes through the opened folder object and not through the path, which may name
      // another folder by now.
      const Status written = writeFileAtomically(*folder, "status", "root's");
      EXPECT_TRUE(written) << written.toString();
    }
    ::kill(swapper, SIGKILL);
    ::waitpid(swapper, nullptr, 0);
    EXPECT_GE(swaps->load(), wantedSwaps);
    ::munmap(shared, sizeof(std::atomic<int>));
    // All or nothing: under nobody's parent each open is refused, even at moments when "state" is
    // root's own folder, and under the sticky parent each one succeeds.
    EXPECT_EQ(opened, c.isUsable ? rounds : 0);
    for (const auto& entry : fs::directory_iterator(parent)) {
      struct stat info {};
      ASSERT_EQ(::lstat(entry.path().c_str(), &info), 0);
      // The kill may catch the swapper between two renames, so nobody's folder can be left under
      // any of the names. It is therefore found by its owner, and it must be empty.
      if (info.st_uid == testsupport::kNobodyUid) {
        EXPECT_TRUE(fs::is_empty(entry.path())) << "root wrote into " << entry.path();
      }
    }
  }
}

TEST(PrivateFolder, FilesAreOpenedInsideWithoutFollowingWhatOthersPlanted) {
  testsupport::TempDir dir;
  const fs::path outside = dir.path() / "outside";
  std::ofstream(outside) << "keep";
  // Wider than the 0600 asked for below, so that a narrowing which reached this file through a
  // link would show.
  fs::permissions(outside, fs::perms(0644));
  auto folder = PrivateFolder::open(dir.path() / "state", 0700);
  ASSERT_TRUE(folder) << folder.status().toString();

  // A new file gets its mode whatever the umask; an older one is narrowed and may be truncated.
  auto made = folder->openFile("new", O_WRONLY | O_CREAT, 0600);
  ASSERT_TRUE(made) << made.status().toString();
  EXPECT_EQ(modeOf(dir.path() / "state" / "new"), 0600u);
  std::ofstream(dir.path() / "state" / "old") << "old text";
  fs::permissions(dir.path() / "state" / "old", fs::perms(0644));
  auto old = folder->openFile("old", O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_TRUE(old) << old.status().toString();
  EXPECT_EQ(modeOf(dir.path() / "state" / "old"), 0600u);
  EXPECT_EQ(fs::file_size(dir.path() / "state" / "old"), 0u);
  // Without O_CREAT a missing file is reported and not made.
  EXPECT_EQ(folder->openFile("missing", O_RDONLY).status().code(), 2u);

  struct Case {
    const char* what;
    std::function<void(const fs::path&)> plant;
  };
  const std::vector<Case> cases = {
      {"a link", [&](const fs::path& f) { fs::create_symlink(outside, f); }},
      {"a second name", [&](const fs::path& f) { fs::create_hard_link(outside, f); }},
      {"a file writable by others",
       [](const fs::path& f) {
         std::ofstream(f) << "x";
         fs::permissions(f, fs::perms(0666));
       }},
      {"a folder", [](const fs::path& f) { fs::create_directory(f); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own name, so what one plants is not in the way of the next.
    const std::string name = std::string("planted ") + c.what;
    c.plant(dir.path() / "state" / name);
    // O_TRUNC makes this a strict check. A hard link looks like an ordinary file, so an open that
    // truncates before the file has been examined would empty "outside" through it.
    auto opened = folder->openFile(name, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    EXPECT_FALSE(opened);
    EXPECT_NE(opened.status().message().find(name), std::string::npos)
        << opened.status().toString();
  }
  std::ifstream kept(outside);
  std::string text;
  std::getline(kept, text);
  // Neither the text nor the mode may have changed, so each refusal came before any truncation or
  // narrowing.
  EXPECT_EQ(text, "keep");
  EXPECT_EQ(modeOf(outside), 0644u);
}

}  // namespace
}  // namespace platform
