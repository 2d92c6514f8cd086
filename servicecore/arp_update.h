#pragma once

#include <cstdint>
#include <string>
#include <vector>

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
  // A finding on the interface `macAddressInterface` at `time`, for `receivers`: type 0, not
  // learning, every other text empty.
  ArpUpdate(std::string macAddressInterface, std::int64_t time, const ReceiverList& receivers);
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
  // Types 0 and 1: found while the monitor was learning.
  bool learning = false;
  // Type 2 and the association that follows it: the spoofing frame's Ethernet source and
  // destination, the MAC it claims the address for and the address's owner until then.
  std::string macAddressSender;
  std::string macAddressTarget;
  std::string macAddressClaimed;
  std::string macAddressPrevious;
  // Types 0 and 1: the captured frame; not kept in buffer records.
  std::vector<std::uint8_t> packetData;
};

}  // namespace brellix::network::capture
