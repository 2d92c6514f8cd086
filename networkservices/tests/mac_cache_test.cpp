// The MAC cache: its rules, its file, its caps, and saves that survive kill -9.
#include "networkservices/mac_cache.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <thread>

#include "testsupport/file_text.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait_for.h"

namespace brellix::network::capture {
namespace {

namespace fs = std::filesystem;

// The first octet 02 marks a locally administered address, so these test MACs belong to no
// vendor's range.
const std::string kA = "02-00-00-00-00-0A";
const std::string kB = "02-00-00-00-00-0B";

// Binary mode keeps each "\r\n" as written, so the comparisons below check the exact line ends. A
// file that cannot be opened reads as an empty string, the same as an empty file.
std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(MacCache, OwnershipMovesAndClearingEmptiesThePreviousOwner) {
  MacCache cache;
  EXPECT_FALSE(cache.isClaimedByOther("10.0.0.5", kA)) << "no owner yet";
  ASSERT_TRUE(cache.associate("10.0.0.5", kA));
  ASSERT_TRUE(cache.associate("10.0.0.7", kA));
  EXPECT_EQ(cache.lastSeenOf(kA), 0) << "associating creates the MAC with time 0";
  EXPECT_EQ(cache.addressesOf(kA), "10.0.0.5,10.0.0.7");
  EXPECT_EQ(cache.firstAddressOf(kA), "10.0.0.5");
  EXPECT_TRUE(cache.isClaimedByOther("10.0.0.5", kB));
  EXPECT_FALSE(cache.isClaimedByOther("10.0.0.5", kA));

  // Two records are kept apart here: which MAC owns an address, and which addresses each MAC
  // lists. Moving ownership to B changes the first and leaves A's list alone.
  ASSERT_TRUE(cache.associate("10.0.0.5", kB));
  EXPECT_EQ(cache.ownerOf("10.0.0.5"), kB);
  EXPECT_TRUE(cache.isAssociated(kA, "10.0.0.5")) << "the old owner keeps it in its list";
  // Ownership has to return to A first, because the clearing works on the current owner's list;
  // with B as owner, A's list would stay full.
  cache.associate("10.0.0.5", kA);
  cache.clearAddressesOfOwner("10.0.0.5");
  EXPECT_EQ(cache.addressesOf(kA), "") << "every address of the owner goes, not only that one";
  EXPECT_EQ(cache.ownerOf("10.0.0.7"), kA) << "the owner map is unchanged";
  // An unknown MAC gives the same empty text as a known MAC without addresses; contains() tells
  // them apart.
  EXPECT_EQ(cache.addressesOf("02-00-00-00-00-FF"), "");
}

TEST(MacCache, FileRoundTripAndTolerantLoading) {
  testsupport::TempDir dir;
  const fs::path path = dir.path() / "cache.tmp";
  {
    MacCache cache;
    cache.setPath(path);
    cache.setLastSeen(kA, 1700000000, "10.0.0.5");
    cache.associate("10.0.0.7", kA);
    // An empty address records only the time, and a negative time must be written as it is.
    cache.setLastSeen(kB, -3, "");
    ASSERT_TRUE(cache.save());
  }
  // A MAC without addresses still gets the separator after its time, as in B's line.
  EXPECT_EQ(readAll(path), kA + ";1700000000;10.0.0.5;10.0.0.7\r\n" + kB + ";-3;\r\n");
  EXPECT_FALSE(fs::exists(path.string() + ".new"));
  // The mask drops the special bits such as set-user-ID, so the permissions must be exactly 0600.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // Lines as an older writer or a hand may leave them.
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      << kA + ";1700000000;10.0.0.5;10.0.0.7\r\n"
      << "02-00-00-00-00-0C;abc;10.0.0.9\n"  // a time that is not a number reads as 0
      << "02-00-00-00-00-0D\r"               // a single part changes nothing
      << "\n"
      << "02-00-00-00-00-0E;;;5;;10.0.0.11";  // empty parts are dropped, no line end
  // The temporary stream above was destroyed at the end of its statement, so its text is flushed
  // and closed before this load.
  MacCache loaded;
  loaded.setPath(path);
  ASSERT_TRUE(loaded.load());
  // The three are A, the one ending in 0C and the one ending in 0E; the line holding just a MAC
  // makes no entry.
  EXPECT_EQ(loaded.macCount(), 3u);
  EXPECT_EQ(loaded.lastSeenOf(kA), 1700000000);
  EXPECT_EQ(loaded.addressesOf(kA), "10.0.0.5,10.0.0.7");
  EXPECT_EQ(loaded.lastSeenOf("02-00-00-00-00-0C"), 0);
  EXPECT_EQ(loaded.ownerOf("10.0.0.9"), "02-00-00-00-00-0C");
  EXPECT_FALSE(loaded.contains("02-00-00-00-00-0D"));
  EXPECT_EQ(loaded.lastSeenOf("02-00-00-00-00-0E"), 5);
  EXPECT_EQ(loaded.addressesOf("02-00-00-00-00-0E"), "10.0.0.11");

  MacCache noPath;
  EXPECT_FALSE(noPath.load());
  EXPECT_FALSE(noPath.save());
  MacCache missing;
  missing.setPath(dir.path() / "none.tmp");
  EXPECT_FALSE(missing.load());
  EXPECT_EQ(missing.macCount(), 0u);
}

TEST(MacCache, RefusesToFollowALinkPlacedAtItsFile) {
  testsupport::TempDir dir;
  const fs::path victim = dir.path() / "victim";
  std::ofstream(victim) << "keep";
  const fs::path path = dir.path() / "cache.tmp";
  fs::create_symlink(victim, path);
  // The sibling name gets a link as well: a save that opened it and followed the link would
  // overwrite the victim.
  fs::create_symlink(victim, path.string() + ".new");
  MacCache cache;
  cache.setPath(path);
  EXPECT_FALSE(cache.load()) << "a link is not read";
  cache.setLastSeen(kA, 1, "");
  ASSERT_TRUE(cache.save());
  EXPECT_EQ(readAll(victim), "keep") << "neither link was written through";
  // is_symlink looks at the name itself, whereas exists() would follow the link and could not tell
  // the two cases apart.
  EXPECT_FALSE(fs::is_symlink(path)) << "the save replaced the link with a file";
}

TEST(MacCache, StaysWithinItsCapsAndCountsWhatItLeftOut) {
  // Room for three MACs and four addresses.
  MacCache cache(3, 4);
  const auto mac = [](int i) {
    // 17 characters and the terminating zero.
    char text[18];
    std::snprintf(text, sizeof text, "02-00-00-00-01-%02X", i);
    return std::string(text);
  };
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(cache.setLastSeen(mac(i), 1, "")) << mac(i);
  for (int i = 0; i < 4; ++i) cache.associate("10.0.1." + std::to_string(i), mac(0));
  EXPECT_TRUE(cache.touch(mac(0))) << "seen again: now the most recent";
  // Full: the MACs seen least recently give way, with the addresses they owned.
  EXPECT_TRUE(cache.setLastSeen(mac(3), 1, ""));
  // After the touch the order from least recent is 1, 2, 0. Adding 3 pushes out 1 and adding 4
  // pushes out 2, which leaves 0, 3 and 4.
  EXPECT_TRUE(cache.setLastSeen(mac(4), 1, ""));
  EXPECT_EQ(cache.macCount(), 3u);
  EXPECT_EQ(cache.evictedMacs(), 2u);
  EXPECT_EQ(cache.droppedMacs(), 0u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(cache.contains(mac(i)), i == 0 || i >= 3) << mac(i);
  EXPECT_EQ(cache.addressCount(), 4u);
  // MAC 0 is now the least recent, so it goes and takes its four addresses along.
  EXPECT_TRUE(cache.setLastSeen(mac(5), 1, ""));
  EXPECT_FALSE(cache.contains(mac(0)));
  EXPECT_EQ(cache.addressCount(), 0u) << "the addresses of a MAC that gave way go with it";
  EXPECT_EQ(cache.associationCount(), 0u);

  // MACs and addresses differ at their caps: a new MAC displaces an old one, but a new address is
  // refused and counted. Four of these six fit.
  for (int i = 0; i < 6; ++i) cache.associate("10.0.2." + std::to_string(i), mac(5));
  EXPECT_EQ(cache.addressCount(), 4u);
  EXPECT_EQ(cache.droppedAddresses(), 2u);
  EXPECT_TRUE(cache.associate("10.0.2.0", mac(4))) << "a known address may move";
  EXPECT_FALSE(cache.associate("10.0.9.9", mac(3)));

  // Unlike clearAddressesOfOwner, this removes both the list entry and the ownership.
  cache.forgetAssociation(mac(5), "10.0.2.1");
  EXPECT_FALSE(cache.isAssociated(mac(5), "10.0.2.1"));
  EXPECT_EQ(cache.ownerOf("10.0.2.1"), "");
  cache.forget(mac(5));
  EXPECT_FALSE(cache.contains(mac(5)));
  EXPECT_EQ(cache.addressCount(), 1u) << "only the address that moved to another MAC stays";
}

TEST(MacCache, AnAddressWhoseOwnerGivesWayToItsNewMacMovesToIt) {
  MacCache cache(2, 4);
  ASSERT_TRUE(cache.setLastSeen("02-00-00-00-02-01", 1, ""));
  ASSERT_TRUE(cache.associate("10.0.3.1", "02-00-00-00-02-01"));
  ASSERT_TRUE(cache.setLastSeen("02-00-00-00-02-02", 1, ""));
  // Full: the new MAC takes the place of the address's owner, seen least recently.
  EXPECT_TRUE(cache.associate("10.0.3.1", "02-00-00-00-02-03"));
  EXPECT_FALSE(cache.contains("02-00-00-00-02-01"));
  EXPECT_EQ(cache.ownerOf("10.0.3.1"), "02-00-00-00-02-03");
  EXPECT_TRUE(cache.isAssociated("02-00-00-00-02-03", "10.0.3.1"));
  EXPECT_EQ(cache.addressCount(), 1u);
}

TEST(MacCache, AddressListsStayWithinTheirCapsAndALargerFileStillLoads) {
  const std::string kC = "02-00-00-00-00-0C";
  MacCache cache(10, 100, 2, 3);  // two addresses per MAC, three in all lists
  EXPECT_TRUE(cache.associate("10.0.0.1", kA));
  EXPECT_TRUE(cache.associate("10.0.0.2", kA));
  EXPECT_FALSE(cache.associate("10.0.0.3", kA)) << "A's list is full";
  EXPECT_EQ(cache.ownerOf("10.0.0.3"), "") << "a refusal changes nothing";
  EXPECT_FALSE(cache.isAssociated(kA, "10.0.0.3"));
  EXPECT_TRUE(cache.associate("10.0.0.2", kA)) << "an address already listed still fits";
  EXPECT_TRUE(cache.associate("10.0.0.1", kB)) << "the ownership moves, A keeps it listed";
  EXPECT_TRUE(cache.isAssociated(kA, "10.0.0.1"));
  // C's own list is empty, but A's two entries and B's one already reach the total of three.
  EXPECT_FALSE(cache.associate("10.0.0.4", kC)) << "all lists together are full";
  EXPECT_FALSE(cache.contains(kC)) << "no MAC is made for a refused address";
  EXPECT_EQ(cache.associationCount(), 3u);
  EXPECT_EQ(cache.droppedAssociations(), 2u);
  // A still owns this address, so A's list is emptied and B's single entry remains.
  cache.clearAddressesOfOwner("10.0.0.2");
  EXPECT_EQ(cache.associationCount(), 1u) << "A's two entries went";
  EXPECT_TRUE(cache.associate("10.0.0.3", kA)) << "cleared entries make room";
  EXPECT_EQ(cache.addressesOf(kA), "10.0.0.3");
  EXPECT_EQ(cache.firstAddressOf(kA), "10.0.0.3");

  // A file written under larger caps loads what fits, in the file's order.
  testsupport::TempDir dir;
  const fs::path path = dir.path() / "cache.tmp";
  std::ofstream(path, std::ios::binary) << kA + ";5;10.0.0.1;10.0.0.2;10.0.0.3;10.0.0.4\r\n"
                                        << kB + ";6;10.0.1.1;10.0.1.2\r\n";
  MacCache small(10, 100, 2, 3);
  small.setPath(path);
  ASSERT_TRUE(small.load());
  EXPECT_EQ(small.fileText(), kA + ";5;10.0.0.1;10.0.0.2\r\n" + kB + ";6;10.0.1.1\r\n");
  // A's line loses two addresses to the limit per MAC. B's line then finds one free place of three
  // in total and loses its second address, which makes three.
  EXPECT_EQ(small.droppedAssociations(), 3u);
}

TEST(MacCache, SaveThreadSavesAtItsIntervalAndWhenStopped) {
  testsupport::TempDir dir;
  const fs::path path = dir.path() / "cache.tmp";
  MacCache cache;
  cache.setPath(path);
  cache.setSaveInterval(std::chrono::seconds(1));
  cache.setLastSeen(kA, 1, "");
  cache.start();
  EXPECT_TRUE(testsupport::waitFor([&] { return fs::exists(path); }));
  // B is added once the file exists, so unless another interval passes first, only the save at the
  // stop can write it.
  cache.setLastSeen(kB, 2, "");
  ASSERT_TRUE(cache.stop());
  EXPECT_EQ(readAll(path), kA + ";1;\r\n" + kB + ";2;\r\n") << "the last save at the stop";
}

// A save loop killed at random moments: the file is always a whole earlier or later save.
TEST(MacCache, KillDuringSavesAlwaysLeavesACompleteCache) {
  testsupport::TempDir dir;
  const fs::path path = dir.path() / "cache.tmp";
  constexpr int kMacs = 2000;
  MacCache cache;
  cache.setPath(path);
  for (int i = 0; i < kMacs; ++i) {
    char mac[18];
    // Splitting the index into two bytes keeps every MAC and address distinct: 1999 gives 07-CF
    // and 10.1.7.207.
    std::snprintf(mac, sizeof mac, "02-00-00-00-%02X-%02X", i >> 8, i & 0xFF);
    cache.setLastSeen(mac, i, "10.1." + std::to_string(i >> 8) + "." + std::to_string(i & 0xFF));
  }
  // This save comes before any child runs, so the file is complete even if a child is killed
  // during its first save.
  ASSERT_TRUE(cache.save());
  // The content never changes after this, so each child's save writes the same bytes and one text
  // serves for every comparison.
  const std::string whole = cache.fileText();
  // The fixed seed repeats the same delays in each run, though scheduling still varies where a
  // kill lands.
  std::mt19937 random(12345);
  for (int loop = 0; loop < 100; ++loop) {
    SCOPED_TRACE("loop " + std::to_string(loop));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child never leaves this loop, so it cannot go on into the parent's checks or the
      // remaining tests.
      for (;;) cache.save();  // until killed
    }
    // From 0 to 19999 microseconds, so a kill may come before the first save or after several.
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));  // a random moment
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child that had ended by itself would fail here. It has also been waited for, so no save is
    // still running when the file is read.
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_EQ(readAll(path), whole);
    MacCache reloaded;
    reloaded.setPath(path);
    ASSERT_TRUE(reloaded.load());
    ASSERT_EQ(reloaded.macCount(), static_cast<std::size_t>(kMacs));
  }
}

}  // namespace
}  // namespace brellix::network::capture
