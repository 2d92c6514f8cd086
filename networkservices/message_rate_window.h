#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace brellix::syslog {

// The message-count window of a receiver: at most `maxMessages` places per window, shared by the
// senders the way the TCP server shares its connections. A window opens with the first message
// after the previous one ended and covers the seconds [start, start + length) since 1970, so a
// window of a minute is 60 seconds long (a length of 0 covers the one second it opened in); a
// refused message still counts in count(). Changing the limits keeps the running window (its
// start, end, count and places).
//
// A sender is a key the caller makes of what the client cannot choose (network::senderOf, or
// the local account of a socket). Each message that passes holds a place until the window ends.
// While places are free, a message takes one. When all are held, a message of a sender that
// holds h passes only by taking a place of the sender that holds the most, and only while that
// one holds more than h + 1 (max-min fair shares): so no sender keeps another's messages out,
// however early and fast it sends. A sender never holds more than the limit and, once a place
// was taken from it, gets none back in the window; so a window passes at most `maxMessages`
// messages of one sender, and maxMessages x (1 + 1/2 + ... + 1/k) of k senders (the places taken
// are passed again), but never more than kTotalPerLimit x maxMessages in all: past that total
// every message is refused until the window ends. At most kMaxSendersApart senders of each kind
// (local accounts, addresses) are told apart in a window, the others of that kind sharing one
// entry, and 1 + 1/2 + ... + 1/1025 < 8: so the total keeps no sender's share out unless
// addresses and hundreds of local accounts flood beyond their shares in one window.
//
// Not thread-safe: the receiver's thread owns it.
class MessageRateWindow {
 public:
  static constexpr std::size_t kMaxSendersApart = 1024;
  // The most a window passes, in limits.
  static constexpr std::int64_t kTotalPerLimit = 8;

  // A caller's note of where a sender's entry is in the running window, so that the messages of
  // one sender (a connection's) find it without a look-up. One ticket serves one sender; a
  // ticket of an earlier window is looked up again.
  struct Ticket {
    std::uint64_t window = 0;
    void* entry = nullptr;
  };

  MessageRateWindow();
  ~MessageRateWindow();
  MessageRateWindow(const MessageRateWindow&) = delete;
  MessageRateWindow& operator=(const MessageRateWindow&) = delete;

  // `unit`: 0 minutes, 1 hours, anything else seconds.
  void configure(std::uint32_t maxMessages, std::uint32_t length, std::uint32_t unit);

  // Counts one message of `sender` received at `now` and tells whether it may pass. `isAccount`
  // when the sender is a local account rather than an address range (the two kinds are told
  // apart up to kMaxSendersApart each).
  bool admit(std::int64_t now, const std::string& sender, bool isAccount, Ticket& ticket) {
    // The way of most messages, on the ingest path: a sender known in the running window, and
    // a place free.
    if (ticket.window == window_ && now >= start_ && now < end_ &&
        held_ + 1 < static_cast<std::int64_t>(maxMessages_)) {
      ++count_;
      ++static_cast<Entry*>(ticket.entry)->held;
      ++held_;
      ++passed_;
      return true;
    }
    return admitSlowly(now, sender, isAccount, ticket);
  }
  bool admit(std::int64_t now, const std::string& sender, bool isAccount = false);

  std::uint32_t maxMessages() const { return maxMessages_; }
  std::uint32_t length() const { return length_; }
  std::uint32_t unit() const { return unit_; }
  std::int64_t lengthSeconds() const { return lengthSeconds_; }
  std::int64_t windowStart() const { return start_; }
  // The first second after the window.
  std::int64_t windowEnd() const { return end_; }
  // Messages counted in the running window, refused ones included.
  std::int64_t count() const { return count_; }
  // Places `sender` holds in the running window.
  std::int64_t heldBy(const std::string& sender) const;

 private:
  struct Entry {
    std::int64_t held = 0;
  };
  using Ranked = std::set<std::pair<std::int64_t, Entry*>>;

  bool admitSlowly(std::int64_t now, const std::string& sender, bool isAccount, Ticket& ticket);
  void openWindow(std::int64_t now);
  // Ranks the entries once every place is held; drops the ranking while places are free.
  void rank();
  Entry& entryOf(const std::string& sender, bool isAccount, Ticket& ticket);
  // Moves `entry` to `held` places, keeping the ranking when there is one.
  void setHeld(Entry& entry, std::int64_t held);

  std::uint32_t maxMessages_ = 0;
  std::uint32_t length_ = 0;
  std::uint32_t unit_ = 1;
  std::int64_t lengthSeconds_ = 0;
  std::int64_t start_ = 0;
  std::int64_t end_ = 0;
  std::int64_t count_ = 0;
  // The places held in the running window, and by whom.
  std::int64_t held_ = 0;
  // The messages passed in the running window (places taken over pass again).
  std::int64_t passed_ = 0;
  std::uint64_t window_ = 1;
  std::unordered_map<std::string, Entry> entries_;
  std::size_t accounts_ = 0;
  std::size_t addresses_ = 0;
  // Every entry by the places it holds; kept only once all places are held, since only then is
  // the sender that holds the most asked for.
  Ranked ranked_;
  bool isRanked_ = false;
};

}  // namespace brellix::syslog
