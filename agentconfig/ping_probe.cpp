/*
 * Probes one host step by step, by TCP connect or ICMP echo, and turns each outcome into a status
 * number and a sentence. next() resolves the host on first use, checks the probe limit, waits
 * between probes and hands over to probeTcp() or probeIcmp(). The ICMP path maps send errors and
 * ICMP error messages to the status constants and stores them through handleEchoReply(). A probe
 * that fails is still a completed probe; next() returns false only when the series is over, the
 * address is unusable or no request could be prepared.
 */
#include "agentconfig/ping_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "agentconfig/dns_resolver.h"
#include "agentconfig/icmp_echo_socket.h"
#include "agentconfig/ipv4_helpers.h"
#include "agentconfig/tcp_connect.h"

namespace brellix::windows_specific::ping {
namespace {

constexpr std::chrono::milliseconds kEchoTimeout{1500};
constexpr std::uint8_t kEchoRequest = 8;

// Maps an ICMP error message to a probe status. For type 3 the code decides: 0, 6, 9 and 11
// concern the whole network, and codes without a case of their own count as host unreachable. Type
// 3 with code 3 thus gives 11005, and type 11 with code 0 gives 11013.
int statusOfIcmpError(std::uint8_t type, std::uint8_t code) {
  switch (type) {
    case 3:  // destination unreachable
      switch (code) {
        case 0:
        case 6:
        case 9:
        case 11:
          return kStatusDestinationNetUnreachable;
        case 2:
          return kStatusDestinationProtocolUnreachable;
        case 3:
          return kStatusDestinationPortUnreachable;
        case 4:
          return kStatusPacketTooBig;
        case 5:
          return kStatusBadRoute;
        default:
          return kStatusDestinationHostUnreachable;
      }
    case 4:
      return kStatusSourceQuench;
    case 11:
      return code == 1 ? kStatusTtlExpiredReassembly : kStatusTtlExpiredTransit;
    case 12:
      return kStatusParameterProblem;
    default:
      return kStatusGeneralFailure;
  }
}

// Covers requests that never left this machine. Codes not listed become the general failure, so
// the detail in the status message is not kept.
int statusOfSendError(const platform::Status& status) {
  switch (status.code()) {
    case platform::win32::kTimeout:
      return kStatusRequestTimedOut;
    case platform::win32::kHostUnreachable:
      return kStatusDestinationHostUnreachable;
    case platform::win32::kNetworkUnreachable:
      return kStatusDestinationNetUnreachable;
    default:
      return kStatusGeneralFailure;
  }
}

std::string addressText(std::uint32_t networkOrder) {
  char text[INET_ADDRSTRLEN] = {};
  in_addr address{};
  address.s_addr = networkOrder;
  ::inet_ntop(AF_INET, &address, text, sizeof text);
  return text;
}

}  // namespace

Ping::Ping(const std::string& host, std::uint16_t port, std::uint16_t timeoutSeconds, int count,
           bool continuous, bool reverseNaming)
    : host_(host),
      continuous_(continuous),
      count_(count),
      port_(port),
      timeoutSeconds_(timeoutSeconds),
      reverseNaming_(reverseNaming) {}

// Called at the start of both isAddressValid() and next(), so either may come first.
void Ping::resolve() {
  // resolved_ is set after a failed lookup too, so a bad name is looked up once and not again
  // before each probe.
  if (!resolved_ && address_.empty()) {
    network::DnsResolver resolver;
    address_ = resolver.getAddressByName(host_);
    if (!resolver.getErrorText().empty()) errorText_ = resolver.getErrorText();
    addressValid_ = network::isIPv4Address(address_.c_str());
    resolved_ = true;
  }
  // Applies only when the caller gave a dotted address as the host. Once host_ holds a name, it
  // differs from address_ and the reverse lookup is not repeated.
  if (reverseNaming_ && network::isIPv4Address(address_.c_str()) && address_ == host_) {
    host_ = network::DnsResolver().lookupNameByAddress(address_);
  }
}

bool Ping::isAddressValid() {
  resolve();
  return addressValid_;
}

bool Ping::next() {
  resolve();
  if (!addressValid_) return false;
  // With a count of 3, probes run while probesDone_ is 0, 1 and 2; the fourth call returns false.
  // A continuous series ignores the count.
  if (probesDone_ >= count_ && !continuous_) return false;
  // The pause comes before a probe and not after it, so neither the first probe nor the end of the
  // series is delayed.
  if (probesDone_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs_));
  bool ran = port_ != 0 ? probeTcp() : probeIcmp();
  // A probe that could not run is not counted, and a further call tries it again.
  if (!ran) return false;
  ++probesDone_;
  return true;
}

// Returns true for a closed port as well, because the attempt itself is the result. Every failure
// has the status kStatusGeneralFailure; the cause is found in the result text only.
bool Ping::probeTcp() {
  resultText_.clear();
  // A time-out of 0 would give up before the first packet; wait at least a second.
  std::chrono::seconds timeout(timeoutSeconds_ == 0 ? 1 : timeoutSeconds_);
  platform::Status connected = network::probeTcpPort(address_, port_, timeout);
  if (!connected) {
    resultText_ = connected.message().empty()
                      ? "Unable to connect to TCP Port: " + std::to_string(port_)
                      : connected.message();
    status_ = kStatusGeneralFailure;
  } else {
    resultText_ = "TCP Port " + std::to_string(port_) + " is open";
    status_ = kStatusSuccess;
  }
  return true;
}

// Runs one echo with an identifier held only for this call. Returns false, with errorText_ set,
// when no request could be prepared; a failed send, a time-out and an ICMP error are results and
// return true.
bool Ping::probeIcmp() {
  in_addr destination{};
  if (::inet_pton(AF_INET, address_.c_str(), &destination) != 1) {
    errorText_ = "Invalid IP address specified, or remote host resolves to an invalid address";
    return false;
  }
  auto socket = network::IcmpEchoSocket::acquire();
  // A failed acquire() is passed on as a failed identifier, so the single check below covers both
  // steps and *socket is not touched without a socket.
  platform::Result<network::IcmpEchoSocket::IdentifierLease> identifier =
      socket ? (*socket)->allocateIdentifier()
             : platform::Result<network::IcmpEchoSocket::IdentifierLease>(socket.status());
  if (!identifier) {
    errorText_ = "Unable to open ICMP handle due to error " + identifier.status().message();
    return false;
  }
  // The request carries no data: the 8-byte header alone.
  std::vector<std::uint8_t> request(8, 0);
  request[0] = kEchoRequest;
  std::uint16_t id = identifier->identifier();
  // probesDone_ is raised only after the probe, so the first request carries sequence 1. It goes
  // out in network byte order.
  std::uint16_t sequence = htons(static_cast<std::uint16_t>(probesDone_ + 1));
  std::memcpy(&request[4], &id, sizeof id);
  std::memcpy(&request[6], &sequence, sizeof sequence);
  // Identifier and sequence must be written before this, and the checksum field must still be
  // zero, since the sum runs over the whole header.
  std::uint16_t checksum = network::icmpChecksum(request.data(), request.size());
  std::memcpy(&request[2], &checksum, sizeof checksum);

  auto pending = (*socket)->send(destination.s_addr, request);
  if (!pending) {
    // Without a reply there is no sender, size or time to show; hasReply = false makes the result
    // text consist of the status sentence alone.
    handleEchoReply(statusOfSendError(pending.status()), {}, 0, 0, 0, false);
    return true;
  }
  auto answer = (*pending)->wait((*pending)->sentAt() + kEchoTimeout);
  if (!answer) {
    handleEchoReply(kStatusRequestTimedOut, {}, 0, 0, 0, false);
  } else if (answer->kind == network::IcmpAnswer::Kind::Error) {
    handleEchoReply(statusOfIcmpError(answer->type, answer->code), addressText(answer->from), 0, 0,
                    answer->ttl, true);
  } else {
    auto roundTrip = std::chrono::duration_cast<std::chrono::milliseconds>(answer->received -
                                                                           (*pending)->sentAt());
    handleEchoReply(kStatusSuccess, addressText(answer->from), answer->data.size(),
                    static_cast<unsigned int>(roundTrip.count()), answer->ttl, true);
  }
  return true;
}

void Ping::handleEchoReply(int status, const std::string& from, std::size_t dataSize,
                           unsigned int roundTripMs, int ttl, bool hasReply) {
  resultText_.clear();
  status_ = status;
  if (hasReply) {
    resultText_ = "Reply from " + from + ": ";
    if (status != kStatusSuccess) {
      resultText_ += statusText(status);
    } else {
      resultText_ += "bytes=" + std::to_string(dataSize) + " time=" + std::to_string(roundTripMs) +
                     "ms" + " ttl=" + std::to_string(ttl) + " seq=" + std::to_string(probesDone_);
    }
    return;
  }
  resultText_ = statusText(status);
  // Only the first failure without a reply is kept as the error text, so an earlier message, such
  // as one from the name lookup, is not overwritten.
  if (errorText_.empty()) errorText_ = resultText_;
}

// The cases use the plain numbers and include some for which the header has no constant, such as
// 11001 and 11018. A new status constant needs a case here, or it gets the text for an unknown
// error.
std::string Ping::statusText(int status) {
  const char* text = nullptr;
  switch (status) {
    case 0:
      text = "The status was success";
      break;
    case 11001:
      text = "The reply buffer was too small";
      break;
    case 11002:
      text = "The destination network was unreachable";
      break;
    case 11003:
      text = "The destination host was unreachable";
      break;
    case 11004:
      text = "The destination protocol was unreachable";
      break;
    case 11005:
      text = "The destination port was unreachable";
      break;
    case 11006:
      text = "Insufficient IP resources were available";
      break;
    case 11007:
      text = "A bad IP option was specified";
      break;
    case 11008:
      text = "A hardware error occurred";
      break;
    case 11009:
      text = "The packet was too big";
      break;
    case 11010:
      text = "The request timed out";
      break;
    case 11011:
      text = "A bad request";
      break;
    case 11012:
      text = "A bad route";
      break;
    case 11013:
      text = "The time to live (TTL) expired in transit";
      break;
    case 11014:
      text = "The time to live expired during fragment reassembly";
      break;
    case 11015:
      text = "A parameter problem";
      break;
    case 11016:
      text =
          "Datagrams are arriving too fast to be processed and datagrams may have been "
          "discarded";
      break;
    case 11017:
      text = "An IP option was too big";
      break;
    case 11018:
      text = "A bad destination";
      break;
    case 11050:
      text = "A general failure. This error can be returned for some malformed ICMP packets";
      break;
    default:
      text = "A unknown networking/ICMP error occurred";
      break;
  }
  return std::string(text) + ".";
}

}  // namespace brellix::windows_specific::ping
