#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/fixed_text.h"

namespace brellix::network {

// Keeps refused messages from filling the text log: per sender and reason, the first refusal of
// a period is written at once and the ones after it within the period as one summary line when
// the period ends. A sender is counted as senderOf(address) (the loopback net is one sender) and
// a reason is a FixedText, so the key holds nothing a sender picks beyond its range: names,
// lengths and such go into the first line only. At most `maxPairs` pairs are counted apart;
// refusals beyond that share one entry, "other senders", whatever their reason, so a flood of
// forged addresses costs bounded memory and lines.
//
// Not thread-safe: the receiver's thread owns it.
class RefusalSummary {
 public:
  struct Options {
    std::int64_t periodSeconds = 60;
    std::size_t maxPairs = 1024;
    // What is refused, as the summary line counts it.
    std::string singular = "message";
    std::string plural = "messages";
  };

  // A log line and its level (the level the refusal was noted with).
  struct Line {
    std::int32_t level;
    std::string text;
  };

  RefusalSummary() = default;
  explicit RefusalSummary(Options options) : options_(options) {}

  // Counts one refusal at `now` (seconds); the lines to write now: `firstLine` when the pair
  // opens a period, and the summaries of periods that have ended.
  std::vector<Line> note(const std::string& sender, platform::FixedText reason, std::int32_t level,
                         const std::string& firstLine, std::int64_t now);
  // The summaries of periods that ended by `now`.
  std::vector<Line> expire(std::int64_t now);
  // The summaries of every open period (when the receiver stops).
  std::vector<Line> flush();

 private:
  struct Count {
    std::int64_t periodEnd = 0;
    std::int32_t level = 0;
    std::uint64_t more = 0;  // refusals after the first line of the period
    std::string reason;      // of the first; "several reasons" once another came
  };
  using Key = std::pair<std::string, std::string>;  // sender, reason

  void summarise(const Key& key, const Count& count, std::vector<Line>& lines) const;

  Options options_;
  std::map<Key, Count> counts_;
  std::int64_t nextEnd_ = 0;  // the earliest period end; 0 when nothing is open
};

}  // namespace brellix::network
