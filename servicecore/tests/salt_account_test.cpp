#include "servicecore/salt_account.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace brellix::logging {
namespace {

// A file of a salt, or a piece of one: the numbers of its frames that check, the count its head
// claims (0: no head), and how many records its size could hold.
struct Piece {
  std::uint64_t first = 0;
  std::uint64_t end = 0;
  std::uint64_t claimed = 0;
  std::uint64_t room = 0;
};

// Each record takes three times the smallest frame, as the records of a file mostly do.
constexpr std::uint64_t kRoomPerRecord = 3;

Piece piece(std::uint64_t first, std::uint64_t end, std::uint64_t claimed) {
  return {first, end, claimed, (end - first) * kRoomPerRecord};
}

SaltAccount read(const Piece& piece) {
  SaltAccount account(0x5a17);
  for (std::uint64_t n = piece.first; n < piece.end; ++n) account.give(n);
  account.claim(piece.claimed);
  account.addRoom(piece.room);
  return account;
}

TEST(SaltAccount, PiecesOfOneSaltTogetherCountExactlyWhatNoneOfThemHolds) {
  constexpr std::uint64_t n = 1000;
  struct Case {
    std::string name;
    std::vector<Piece> pieces;
    std::uint64_t count;
    std::uint64_t lost;
    std::uint64_t beyond;
  };
  const std::vector<Case> cases{
      {"whole", {piece(0, n, n)}, n, 0, 0},
      // Split at any fraction, each piece with the head or only the first: whatever the name
      // each piece went under, its frames give the salt's numbers.
      {"the last tenth apart, both with the head", {piece(0, 900, n), piece(900, n, n)}, n, 0, 0},
      {"the last tenth apart without a head", {piece(0, 900, n), piece(900, n, 0)}, n, 0, 0},
      {"split after the first record", {piece(0, 1, n), piece(1, n, 0)}, n, 0, 0},
      {"split before the last record", {piece(0, n - 1, n), piece(n - 1, n, n)}, n, 0, 0},
      {"three pieces, the head in the last",
       {piece(0, 300, 0), piece(300, 850, 0), piece(850, n, n)},
       n,
       0,
       0},
      {"halves, the first lost", {piece(500, n, n)}, n, 500, 0},
      {"a range of the middle lost", {piece(0, 400, n), piece(600, n, n)}, n, 200, 0},
      // Frames copied in twice (a range repeated, a file and its copy) give each record once.
      {"a range copied in twice", {piece(0, 600, n), piece(400, n, n)}, n, 0, 0},
      {"a file and its copy", {piece(0, n, n), piece(0, n, n)}, n, 0, 0},
      // Cut after its last frame with every count gone: nothing tells of the records it took.
      {"its tail cut, its head lost", {piece(0, 700, 0)}, 700, 0, 0},
      // A count no file of the salt could hold is cut to what all of them could.
      {"a head claiming more than its files could hold",
       {piece(0, 10, 1'000'000'000'000'000), piece(10, 20, 0)},
       60,
       40,
       1'000'000'000'000'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SaltAccount whole(0x5a17);
    for (const Piece& p : c.pieces) whole.add(read(p));
    EXPECT_EQ(whole.count(), c.count);
    EXPECT_EQ(whole.lost(), c.lost);
    EXPECT_EQ(whole.beyond(), c.beyond);
  }
  // Read alone, the last tenth with the head numbers records past what its own size could hold:
  // it would cut the count and count records the other piece holds as lost.
  const SaltAccount tenth = read(piece(900, n, n));
  EXPECT_EQ(tenth.given(), 100u);
  EXPECT_EQ(tenth.count(), 300u);
  EXPECT_EQ(tenth.lost(), 200u);
  EXPECT_EQ(tenth.beyond(), n);
}

TEST(SaltAccount, AFrameThatChecksIsARecordHoweverHighItsNumber) {
  struct Case {
    std::string name;
    std::vector<std::uint64_t> numbers;
    std::uint64_t claimed;
    std::uint64_t claimBound;  // 0: the room
    std::uint64_t count;
    std::uint64_t lost;
    std::uint64_t beyond;
  };
  const std::uint64_t top = UINT64_MAX;
  const std::vector<Case> cases{
      {"a sixth numbered 2^63", {0, 1, 2, 3, 4, 1ull << 63}, 5, 0, 5, 0, (1ull << 63) + 1},
      {"a sixth numbered 2^64-1", {0, 1, 2, 3, 4, top}, 5, 0, 5, 0, top},
      {"a lone frame numbered 2^64-1", {top}, 0, 0, 0, 0, top},
      // A head tells what a file held before a cut took its tail: bounded apart from the room.
      {"a head of 40 over a file cut to its head", {}, 40, 1000, 40, 40, 0},
      {"a head past its own bound", {0}, 5000, 1000, 1000, 999, 5000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SaltAccount account(1);
    for (const std::uint64_t number : c.numbers) EXPECT_TRUE(account.give(number));
    for (const std::uint64_t number : c.numbers) EXPECT_FALSE(account.give(number));
    account.claim(c.claimed);
    account.addRoom(30);
    if (c.claimBound != 0) account.boundClaimsBy(c.claimBound);
    EXPECT_EQ(account.given(), c.numbers.size());
    EXPECT_EQ(account.count(), c.count);
    EXPECT_EQ(account.lost(), c.lost);
    EXPECT_EQ(account.beyond(), c.beyond);
  }
}

}  // namespace
}  // namespace brellix::logging
