#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "agentconfig/icmp_echo_socket.h"

// A series of ICMP echo requests to one host with round-trip statistics and a success rate.
// Construct, call SendEcho() while it returns 1, then read GetStatistics().
//
// Requests go through the process's shared ICMP socket; each series holds an identifier of
// its own for its whole life, and a reply counts only for the request whose identifier,
// sequence and send time it carries, so a late reply never counts for a later request nor for
// another series. The average is the mean of the answered requests and the minimum is taken
// over answered requests only.
//
// One object is used by one thread; any number of series may run at once on other threads.
class CPing {
 public:
  // `payloadSize` outside 1..768 is brought into it (0 or less gives 32); `delayMs` of 0 or
  // less gives 150. A packet count of 0 leaves the object not ready.
  CPing(const std::string& host, int packetCount, int continuous, int payloadSize, int delayMs);
  virtual ~CPing();
  CPing(const CPing&) = delete;
  CPing& operator=(const CPing&) = delete;

  bool IsReady() const { return ready_; }
  // Not ready because this process may not ping at all (no ICMP socket): every host fails alike.
  bool IsPingingRefused() const { return isPingingRefused_; }
  // 1 after a request (answered or not), 0 when the series is over or the object not ready.
  int SendEcho();
  // Average, maximum and minimum round trip in ms and the success rate in percent; untouched
  // when the object is not ready.
  void GetStatistics(unsigned int& average, unsigned int& maximum, unsigned int& minimum,
                     int& successRate);

  // Why the object is not ready, or the last ICMP error (at most 127 characters).
  std::string GetErrorText() const { return errorText_; }
  // The outcome of the last request (at most 511 characters).
  std::string GetStatusText() const { return statusText_; }

 private:
  bool OpenSocket();
  void FillHeader();
  void SetErrorText(const std::string& text);
  void SetStatusText(const std::string& text);
  void CountLost(const std::string& statusText);

  std::string host_;
  bool isPingingRefused_ = false;
  int packetCount_ = 0;
  int continuous_ = 0;
  int packetLength_ = 0;
  int delayMs_ = 150;
  std::uint16_t sequence_ = 0;
  std::uint32_t destination_ = 0;  // network order
  std::shared_ptr<brellix::network::IcmpEchoSocket> socket_;
  brellix::network::IcmpEchoSocket::IdentifierLease identifier_;
  std::vector<std::uint8_t> request_;
  std::chrono::milliseconds socketTimeout_{1000};
  int probeNumber_ = -1;
  int lost_ = 0;
  int answered_ = 0;
  std::uint64_t roundTripSum_ = 0;
  unsigned int average_ = 0;
  unsigned int maximum_ = 0;
  unsigned int minimum_ = 0;
  int successRate_ = 0;
  bool ready_ = false;
  std::string errorText_;
  std::string statusText_;
};
