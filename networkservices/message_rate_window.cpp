#include "networkservices/message_rate_window.h"

#include <algorithm>

namespace brellix::syslog {
namespace {

// The entries that senders beyond kMaxSendersApart share; no key of a sender reads like these.
constexpr char kOtherAccounts[] = "other local accounts";
constexpr char kOtherSenders[] = "other senders";

}  // namespace

MessageRateWindow::MessageRateWindow() = default;
MessageRateWindow::~MessageRateWindow() = default;

void MessageRateWindow::configure(std::uint32_t maxMessages, std::uint32_t length,
                                  std::uint32_t unit) {
  maxMessages_ = maxMessages;
  length_ = length;
  unit_ = unit;
  // 64-bit so that a length of hours cannot overflow.
  std::int64_t seconds = length;
  if (unit == 0) {
    seconds *= 60;
  } else if (unit == 1) {
    seconds *= 3600;
  }
  lengthSeconds_ = seconds;
  // The running window keeps its places: a lower limit may find them all held already.
  rank();
}

void MessageRateWindow::rank() {
  if (held_ < static_cast<std::int64_t>(maxMessages_)) {
    ranked_.clear();
    isRanked_ = false;
  } else if (!isRanked_) {
    for (auto& [sender, entry] : entries_) ranked_.emplace(entry.held, &entry);
    isRanked_ = true;
  }
}

void MessageRateWindow::openWindow(std::int64_t now) {
  start_ = now;
  end_ = now + std::max<std::int64_t>(lengthSeconds_, 1);
  count_ = 0;
  held_ = 0;
  passed_ = 0;
  ++window_;
  entries_.clear();
  accounts_ = 0;
  addresses_ = 0;
  ranked_.clear();
  isRanked_ = false;
}

MessageRateWindow::Entry& MessageRateWindow::entryOf(const std::string& sender, bool isAccount,
                                                     Ticket& ticket) {
  if (ticket.window == window_) return *static_cast<Entry*>(ticket.entry);
  auto it = entries_.find(sender);
  if (it == entries_.end()) {
    std::size_t& apart = isAccount ? accounts_ : addresses_;
    if (apart < kMaxSendersApart) {
      ++apart;
      it = entries_.try_emplace(sender).first;
    } else {
      it = entries_.try_emplace(isAccount ? kOtherAccounts : kOtherSenders).first;
    }
    if (isRanked_) ranked_.emplace(it->second.held, &it->second);
  }
  ticket = {window_, &it->second};
  return it->second;
}

void MessageRateWindow::setHeld(Entry& entry, std::int64_t held) {
  if (isRanked_) {
    ranked_.erase({entry.held, &entry});
    ranked_.emplace(held, &entry);
  }
  entry.held = held;
}

bool MessageRateWindow::admitSlowly(std::int64_t now, const std::string& sender, bool isAccount,
                                    Ticket& ticket) {
  // Whole seconds: the window ends before the second `length` after its start, or a minute
  // would take in a 61st second.
  if (now < start_ || now >= end_) openWindow(now);
  ++count_;
  if (maxMessages_ == 0) return false;
  Entry& entry = entryOf(sender, isAccount, ticket);
  if (held_ < static_cast<std::int64_t>(maxMessages_)) {
    ++entry.held;
    ++passed_;
    if (++held_ == static_cast<std::int64_t>(maxMessages_)) rank();
    return true;
  }
  // Every place is held: take one of the sender that holds the most, if it holds more than one
  // place beyond this sender's next, while the window's total allows another message.
  if (passed_ >= kTotalPerLimit * static_cast<std::int64_t>(maxMessages_)) return false;
  const auto most = ranked_.rbegin();
  if (most == ranked_.rend() || most->first <= entry.held + 1) return false;
  Entry& giver = *most->second;
  setHeld(giver, giver.held - 1);
  setHeld(entry, entry.held + 1);
  ++passed_;
  return true;
}

bool MessageRateWindow::admit(std::int64_t now, const std::string& sender, bool isAccount) {
  Ticket ticket;
  return admit(now, sender, isAccount, ticket);
}

std::int64_t MessageRateWindow::heldBy(const std::string& sender) const {
  const auto it = entries_.find(sender);
  return it == entries_.end() ? 0 : it->second.held;
}

}  // namespace brellix::syslog
