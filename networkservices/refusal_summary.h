#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/fixed_text.h"

namespace brellix::network {

// Keeps refused messages from filling the text log: per sender and reason, the first refusal of
// a period is written at once and the ones after it within the period as one summary line when
// the period ends. A sender is counted as senderOf(address) (each IPv4 address, an IPv6 /64) and
// a reason is a FixedText, so the key holds nothing a sender picks beyond its address: names,
// lengths and such go into the first line only. At most `maxPairs` pairs are counted apart;
// refusals beyond that share one entry, "other senders", whatever their reason, so a flood of
// forged addresses costs bounded memory and lines.
//
// The log's level chooses how much is told, never whether a refusal is: one noted at a level the
// log leaves out (setLevelCheck) is counted per reason alone, its first line and summary written
// at kAlwaysWritten, so that a refusal is said at every level, with its senders apart where the
// level asks for that detail. A line's level is judged when it is handed out: a summary of a
// period that the log's level has since left out is written at kAlwaysWritten, not lost.
//
// The same counting keeps lines about received traffic bounded (Options::verb "Left out", an
// empty sender): the first lines of a period are written, the rest counted.
//
// Not thread-safe: the receiver's thread owns it.
class RefusalSummary {
 public:
  // The level every log writes, its lowest (0) included.
  static constexpr std::int32_t kAlwaysWritten = 0;

  struct Options {
    std::int64_t periodSeconds = 60;
    std::size_t maxPairs = 1024;
    // What is refused, as the summary line counts it.
    std::string singular = "message";
    std::string plural = "messages";
    // How the summary line says what happened to them.
    std::string verb = "Refused";
    // Lines written at once per pair and period; the rest are counted.
    std::uint64_t linesPerPeriod = 1;
  };

  // Lines about received traffic (a datagram, a read, a trap), counted per kind (the reason)
  // with an empty sender: the first kTracedLinesPerPeriod of a kind a minute are written, the
  // others counted ("Left out 120 more lines in the last 60 seconds: TCP syslog ok").
  static constexpr std::uint64_t kTracedLinesPerPeriod = 16;
  static Options tracedLines() {
    return {.periodSeconds = 60,
            .maxPairs = 64,
            .singular = "line",
            .plural = "lines",
            .verb = "Left out",
            .linesPerPeriod = kTracedLinesPerPeriod};
  }

  // Whether the log writes a level; without one, every level is written.
  using LevelCheck = std::function<bool(std::int32_t level)>;

  // A log line and its level (the level the refusal was noted with).
  struct Line {
    std::int32_t level;
    std::string text;
  };

  RefusalSummary() = default;
  explicit RefusalSummary(Options options) : options_(options) {}

  void setLevelCheck(LevelCheck isLevelEnabled) { isLevelEnabled_ = std::move(isLevelEnabled); }

  // Counts one refusal at `now` (seconds) that is detail of `level`; the lines to write now:
  // `firstLine` while the pair's period has lines left, and the summaries of periods that have
  // ended. An empty `sender` is named in no summary.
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
    std::uint64_t written = 0;  // refusals of the period written as lines of their own
    std::uint64_t more = 0;     // refusals of the period counted only
    std::string reason;         // of the first; "several reasons" once another came
  };
  using Key = std::pair<std::string, std::string>;  // sender, reason

  void summarise(const Key& key, const Count& count, std::vector<Line>& lines) const;
  // The level to write a line of `level` at now: its own while the log writes that.
  std::int32_t writtenAt(std::int32_t level) const;

  Options options_;
  LevelCheck isLevelEnabled_;
  std::map<Key, Count> counts_;
  std::int64_t nextEnd_ = 0;  // the earliest period end; 0 when nothing is open
};

}  // namespace brellix::network
