#pragma once

#include <cstdint>
#include <string>

// One probe series to one host: a TCP connect to a port, or (port 0) a single ICMP echo per
// probe. The first probe resolves the host; later probes reuse the address and wait 150 ms
// before they start. One object is used by one thread.
namespace brellix::windows_specific::ping {

// ICMP probe results (0 is success).
inline constexpr int kStatusSuccess = 0;
inline constexpr int kStatusDestinationNetUnreachable = 11002;
inline constexpr int kStatusDestinationHostUnreachable = 11003;
inline constexpr int kStatusDestinationProtocolUnreachable = 11004;
inline constexpr int kStatusDestinationPortUnreachable = 11005;
inline constexpr int kStatusPacketTooBig = 11009;
inline constexpr int kStatusRequestTimedOut = 11010;
inline constexpr int kStatusBadRoute = 11012;
inline constexpr int kStatusTtlExpiredTransit = 11013;
inline constexpr int kStatusTtlExpiredReassembly = 11014;
inline constexpr int kStatusParameterProblem = 11015;
inline constexpr int kStatusSourceQuench = 11016;
inline constexpr int kStatusGeneralFailure = 11050;

class Ping {
 public:
  Ping(const std::string& host, std::uint16_t port, std::uint16_t timeoutSeconds, int count,
       bool continuous, bool reverseNaming);

  // Resolves once; true when a dotted IPv4 address is known.
  bool isAddressValid();
  // Runs the next probe; false when the series is over or the probe could not run (the
  // reason is in getErrorText()).
  bool next();
  bool isOk() const { return status_ == kStatusSuccess; }
  std::string getResultText() const { return resultText_; }
  std::string getErrorText() const { return errorText_; }
  std::string getHost() const { return host_; }
  std::string getAddress() const { return address_; }
  int getStatus() const { return status_; }

  // The text of a probe status, ending with ".".
  static std::string statusText(int status);

 private:
  void resolve();
  bool probeTcp();
  bool probeIcmp();
  void handleEchoReply(int status, const std::string& from, std::size_t dataSize,
                       unsigned int roundTripMs, int ttl, bool hasReply);

  std::string host_;
  std::string address_;
  bool continuous_;
  int count_;
  int packetSize_ = 32;
  int delayMs_ = 150;
  bool addressValid_ = false;
  int probesDone_ = 0;
  int status_ = kStatusGeneralFailure;
  std::uint16_t port_;
  std::uint16_t timeoutSeconds_;
  std::string errorText_;
  std::string requestData_;
  std::string resultText_;
  bool reverseNaming_;
  bool resolved_ = false;
};

}  // namespace brellix::windows_specific::ping
