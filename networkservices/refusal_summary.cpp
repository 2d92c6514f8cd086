/*
 * Limits repeated log lines by counting them per sender and reason over a fixed period. Each noted
 * refusal first closes the periods that have ended, then either opens a new count, uses up a line
 * still allowed, or is only counted. Nothing here writes or runs on a timer: the lines are
 * returned to the caller, which has to call in regularly for summaries to appear on time.
 */
#include "networkservices/refusal_summary.h"

#include <algorithm>

#include "networkservices/network_servers.h"

namespace brellix::network {
namespace {

constexpr char kOtherSenders[] = "other senders";

}  // namespace

std::vector<RefusalSummary::Line> RefusalSummary::note(const std::string& sender,
                                                       platform::FixedText reason,
                                                       std::int32_t level,
                                                       const std::string& firstLine,
                                                       std::int64_t now) {
  // Ended counts must go first, so that this refusal opens a new period instead of joining an old
  // one.
  std::vector<Line> lines = expire(now);
  // Below the refusal's level its senders are not told apart: one count per reason.
  const bool isDetailed = !isLevelEnabled_ || isLevelEnabled_(level);
  Key key(isDetailed ? senderOf(sender) : std::string(), reason.str());
  auto it = counts_.find(key);
  // The shared entry comes on top of the limit, so the map holds at most maxPairs + 1 entries.
  if (it == counts_.end() && counts_.size() >= options_.maxPairs) {
    key = {kOtherSenders, std::string()};
    it = counts_.find(key);
  }
  if (it != counts_.end()) {
    Count& count = it->second;
    // Only the shared entry can differ here, as the reason is part of every other key.
    if (count.reason != reason.view()) count.reason = "several reasons";
    // With 16 lines per period, 136 refusals give 16 lines at once and a summary of 120 more.
    if (count.written < options_.linesPerPeriod) {
      ++count.written;
      lines.push_back({writtenAt(count.level), firstLine});
    } else {
      ++count.more;
    }
    return lines;
  }
  const std::int64_t end = now + options_.periodSeconds;
  const std::int32_t lineLevel = isDetailed ? level : kAlwaysWritten;
  counts_.emplace(std::move(key), Count{end, lineLevel, 1, 0, reason.str()});
  if (nextEnd_ == 0 || end < nextEnd_) nextEnd_ = end;
  lines.push_back({lineLevel, firstLine});
  return lines;
}

std::vector<RefusalSummary::Line> RefusalSummary::expire(std::int64_t now) {
  std::vector<Line> lines;
  // A clock set back ends every period, so nothing is held back for longer than one.
  if (nextEnd_ == 0 || (now < nextEnd_ && now >= nextEnd_ - options_.periodSeconds)) return lines;
  // Rebuilt from the entries that survive the loop, and left at 0 when none does.
  nextEnd_ = 0;
  for (auto it = counts_.begin(); it != counts_.end();) {
    const bool hasEnded =
        now >= it->second.periodEnd || now < it->second.periodEnd - options_.periodSeconds;
    if (hasEnded) {
      summarise(it->first, it->second, lines);
      it = counts_.erase(it);
      continue;
    }
    nextEnd_ = nextEnd_ == 0 ? it->second.periodEnd : std::min(nextEnd_, it->second.periodEnd);
    ++it;
  }
  return lines;
}

std::vector<RefusalSummary::Line> RefusalSummary::flush() {
  std::vector<Line> lines;
  for (const auto& [key, count] : counts_) summarise(key, count, lines);
  counts_.clear();
  nextEnd_ = 0;
  return lines;
}

// Adds nothing when every refusal already had a line of its own.
void RefusalSummary::summarise(const Key& key, const Count& count, std::vector<Line>& lines) const {
  if (count.more == 0) return;
  std::string text = options_.verb + " " + std::to_string(count.more) + " more " +
                     (count.more == 1 ? options_.singular : options_.plural);
  if (!key.first.empty()) text += " from " + key.first;
  text += " in the last " + std::to_string(options_.periodSeconds) + " seconds: " + count.reason;
  lines.push_back({writtenAt(count.level), std::move(text)});
}

std::int32_t RefusalSummary::writtenAt(std::int32_t level) const {
  return !isLevelEnabled_ || isLevelEnabled_(level) ? level : kAlwaysWritten;
}

}  // namespace brellix::network
