#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "servicecore/buffer_record.h"
#include "servicecore/completed_item_list.h"

namespace brellix::syslog {

// One received syslog message on its way through the queue of the network services: the syslog
// receiver fills it, the queue keeps copies addressed to the listener's receivers, the event-log
// worker writes it, and a copy that a receiver has not completed in time is written to that
// receiver's buffer file as a <message> record and rebuilt from it later.
//
// Texts hold the received bytes unchanged. Not synchronised apart from the completion record.
struct SyslogMessage : public CompletedItemListBase {
  // The priority a message without one is given.
  static constexpr std::string_view kDefaultPriorityText = "191";

  // Empty texts, severity 0, time 0, time-out 7200 s, no completion record.
  SyslogMessage() = default;
  SyslogMessage(const SyslogMessage&) = default;
  SyslogMessage& operator=(const SyslogMessage&) = default;
  SyslogMessage(SyslogMessage&&) noexcept = default;
  SyslogMessage& operator=(SyslogMessage&&) noexcept = default;
  ~SyslogMessage() override = default;

  // Rebuilds a message from one <message> record of a buffer file: the texts and numbers of the
  // record, time-out `timeoutSeconds` and a new completion record whose only receiver is the one
  // the record names. Throws std::runtime_error when the record names no valid receiver.
  static SyslogMessage fromXmlRecord(const buffer_record::FieldMap& fields,
                                     std::uint32_t timeoutSeconds);

  // Empties the texts, zeroes the numbers and restarts the completion record (its receivers
  // stay).
  void reset();

  // One <message> record per receiver that has not completed the message, in receiver order;
  // empty when there is none.
  std::string toXml() const;
  // The record of one receiver.
  std::string toXmlRecord(const ReceiverId& receiver) const;

  // "emerg", "alert", "crit", "error", "warning", "notice", "info", "debug" for 0 to 7; empty
  // otherwise.
  static std::string_view severityNameOf(int severity);
  // The facility name of bits 3 to 7 of a priority (the table runs from "kern" to "mark", then
  // "unknown").
  static std::string_view facilityNameOf(int facility);

  // First, so that it fills the space the base leaves at its end: the queue holds up to 100,000
  // items, and with shared_ptr's control block one fits in 256 bytes.
  std::int16_t severityNumber = 0;
  std::string senderIP;
  std::string senderHostname;
  std::string severityName;
  std::string facilityName;
  std::string messageText;
  // Seconds since 1970 (UTC) at reception.
  std::int64_t timestamp = 0;
};

}  // namespace brellix::syslog
