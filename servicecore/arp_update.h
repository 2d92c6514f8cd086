#pragma once

#include <cstdint>
#include <string>

#include "servicecore/buffer_record.h"
#include "servicecore/completed_item_list.h"

namespace brellix::network::capture {

// One finding of the ARP monitor on its way through the queue of the network services; written
// to a receiver's buffer file as a <packet> record when the receiver has not completed it in
// time, and rebuilt from that record later.
//
// Not synchronised apart from the completion record.
struct ArpUpdate : public CompletedItemListBase {
  ArpUpdate() = default;
  ArpUpdate(const ArpUpdate&) = default;
  ArpUpdate& operator=(const ArpUpdate&) = default;
  ~ArpUpdate() override = default;

  // Rebuilds an update from one <packet> record: its fields, time-out `timeoutSeconds` and a
  // new completion record whose only receiver is the one the record names. Throws
  // std::runtime_error when the record names no valid receiver.
  static ArpUpdate fromXmlRecord(const buffer_record::FieldMap& fields,
                                 std::uint32_t timeoutSeconds);

  // One <packet> record per receiver that has not completed the update, in receiver order.
  std::string toXml() const;
  std::string toXmlRecord(const ReceiverId& receiver) const;

  // Seconds since 1970 (UTC) when the finding was made.
  std::int64_t timestamp = 0;
  // 0 new MAC address, 1 new MAC-to-IP association, 2 spoofing attempt, 3 MAC still present.
  std::int32_t type = 0;
  std::string macAddressInterface;
  std::string macAddressNew;
  std::string ipAddresses;
  std::string ipAddressFirst;
};

}  // namespace brellix::network::capture
