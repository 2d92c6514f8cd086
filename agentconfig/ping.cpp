/*
 * Sends a series of ICMP echo requests to one IPv4 host and keeps its loss and round-trip figures.
 * The constructor obtains the socket, an identifier and the address, and prepares one request
 * buffer. SendEcho() rewrites the changing fields of that buffer for each request, sends it and
 * blocks until a matching reply, an ICMP error or the deadline. Each outcome updates the counters
 * and the status text, from which GetStatistics() works out its percentage.
 */
#include "agentconfig/ping.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <thread>

#include "platform/name_lookup.h"
#include "platform/visible_text.h"

namespace {

constexpr int kDefaultPayload = 32;
constexpr int kMaxPayload = 768;
constexpr int kDefaultDelayMs = 150;
constexpr std::size_t kMaxHostLength = 255;
constexpr std::size_t kErrorTextSize = 128;
constexpr std::size_t kStatusTextSize = 512;
constexpr int kHeaderAndTime = 12;  // 8 bytes ICMP header, 4 bytes send time
constexpr std::uint8_t kPayloadByte = 0x45;

// The value is only compared for equality with its echoed copy, so the wrap of the 32 bits after
// about 49.7 days does not matter.
std::uint32_t tickMs() {
  auto now = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

std::string addressText(std::uint32_t networkOrder) {
  char text[INET_ADDRSTRLEN] = {};
  in_addr address{};
  address.s_addr = networkOrder;
  ::inet_ntop(AF_INET, &address, text, sizeof text);
  return text;
}

std::string icmpErrorText(std::uint8_t type) {
  switch (type) {
    case 3:
      return "Destination unreachable";
    case 4:
      return "Source quench";
    case 5:
      return "Redirect";
    case 11:
      return "Time exceeded";
    default:
      return "ICMP code " + std::to_string(type) + " received";
  }
}

}  // namespace

CPing::CPing(const std::string& host, int packetCount, int continuous, int payloadSize, int delayMs)
    : packetCount_(packetCount), continuous_(continuous) {
  // A payload of 0 becomes 32 and makes a packet of 44 bytes; 1000 becomes 768 and makes one of
  // 780.
  if (payloadSize <= 0) payloadSize = kDefaultPayload;
  if (payloadSize > kMaxPayload) payloadSize = kMaxPayload;
  packetLength_ = payloadSize + kHeaderAndTime;
  delayMs_ = delayMs <= 0 ? kDefaultDelayMs : delayMs;
  // An empty host leaves the object not ready and sets no error text.
  if (host.empty()) return;
  host_ = platform::utf8Prefix(host, kMaxHostLength);
  if (packetCount_ > 0 && OpenSocket()) {
    FillHeader();
    ready_ = true;
  }
}

CPing::~CPing() = default;

// Fills in socket, identifier and destination in that order; a failure at any step leaves the
// object not ready with the reason in the error text. Only a missing socket sets
// isPingingRefused_, because the later steps can fail for one host or one series alone.
bool CPing::OpenSocket() {
  auto socket = brellix::network::IcmpEchoSocket::acquire();
  if (!socket) {
    isPingingRefused_ = true;
    SetErrorText("WSASocket: " + socket.status().message());
    return false;
  }
  socket_ = std::move(*socket);
  auto identifier = socket_->allocateIdentifier();
  if (!identifier) {
    SetErrorText("WSASocket: " + identifier.status().message());
    return false;
  }
  identifier_ = std::move(*identifier);

  in_addr numeric{};
  // A dotted address is taken as it stands, so the name lookup and its waiting time are spent on
  // real names only.
  if (::inet_pton(AF_INET, host_.c_str(), &numeric) == 1) {
    destination_ = numeric.s_addr;
    return true;
  }
  platform::NameLookupRequest request;
  request.host = host_;
  request.family = AF_INET;
  const platform::NameLookupResult found =
      platform::lookUpName(request, std::chrono::steady_clock::now() + platform::kNameLookupTime);
  if (!found.ok() || found.addresses.empty()) {
    SetErrorText("gethostbyname: " + (found.ok() ? std::string("no address") : found.error));
    return false;
  }
  destination_ =
      reinterpret_cast<const sockaddr_in*>(found.addresses.front().address())->sin_addr.s_addr;
  return true;
}

// Writes the parts that stay the same for the whole series. Sequence, send time and checksum stay
// zero here and are set by SendEcho() for each request.
void CPing::FillHeader() {
  request_.assign(static_cast<std::size_t>(packetLength_), 0);
  request_[0] = 8;  // echo request
  request_[1] = 0;
  std::uint16_t identifier = identifier_.identifier();
  std::memcpy(&request_[4], &identifier, sizeof identifier);
  std::memset(&request_[kHeaderAndTime], kPayloadByte, request_.size() - kHeaderAndTime);
}

void CPing::SetErrorText(const std::string& text) {
  errorText_ = platform::shortenText(text, kErrorTextSize - 1);
}

void CPing::SetStatusText(const std::string& text) {
  statusText_ = platform::shortenText(text, kStatusTextSize - 1);
}

// Every request that ends without a matching reply passes through here once, which keeps lost_ in
// step with the requests sent.
void CPing::CountLost(const std::string& statusText) {
  ++lost_;
  SetStatusText(statusText);
}

int CPing::SendEcho() {
  if (!ready_) return 0;
  ++probeNumber_;
  // probeNumber_ starts at -1, so with a packet count of 4 the calls see 0, 1, 2, 3 and send, and
  // the fifth sees 4 and stops. Setting it back to the count keeps further calls from raising it.
  if (probeNumber_ >= packetCount_ && continuous_ == 0) {
    probeNumber_ = packetCount_;
    return 0;
  }
  if (probeNumber_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs_));

  // The checksum covers its own field, which must therefore be zero during the calculation. Send
  // time and sequence have to be in place before it as well.
  request_[2] = 0;
  request_[3] = 0;
  std::uint32_t sendTick = tickMs();
  std::memcpy(&request_[8], &sendTick, sizeof sendTick);
  ++sequence_;
  std::uint16_t wireSequence = htons(sequence_);
  std::memcpy(&request_[6], &wireSequence, sizeof wireSequence);
  std::uint16_t checksum = brellix::network::icmpChecksum(request_.data(), request_.size());
  std::memcpy(&request_[2], &checksum, sizeof checksum);

  auto pending = socket_->send(destination_, request_);
  // A failed send still counts as a lost request and returns 1, so the caller's loop goes on with
  // the next one.
  if (!pending) {
    const auto& status = pending.status();
    if (status.code() == platform::win32::kTimeout) {
      CountLost("Request timed out");
    } else if (status.code() == platform::win32::kWriteFault) {
      CountLost("No data sent");
    } else {
      CountLost("SendTo: " + status.message());
    }
    return 1;
  }
  // The deadline is fixed once, before the loop, so that skipped stray replies cannot prolong the
  // wait.
  const auto deadline = (*pending)->sentAt() + socketTimeout_;
  for (;;) {
    auto answer = (*pending)->wait(deadline);
    if (!answer) {
      CountLost("Request timed out");
      return 1;
    }
    if (answer->kind == brellix::network::IcmpAnswer::Kind::Error) {
      SetErrorText(icmpErrorText(answer->type));
      CountLost(errorText_);
      return 1;
    }
    // A reply must carry back the send time of this very request; anything else is a stray
    // copy (another process using the same identifier, a peer that answers garbage).
    std::uint32_t echoedTick = 0;
    if (answer->data.size() < sizeof echoedTick) continue;
    std::memcpy(&echoedTick, answer->data.data(), sizeof echoedTick);
    if (echoedTick != sendTick) continue;

    auto roundTrip = std::chrono::duration_cast<std::chrono::milliseconds>(answer->received -
                                                                           (*pending)->sentAt());
    unsigned int roundTripMs = static_cast<unsigned int>(roundTrip.count());
    ++answered_;
    roundTripSum_ += roundTripMs;
    average_ = static_cast<unsigned int>(roundTripSum_ / static_cast<std::uint64_t>(answered_));
    // minimum_ starts at 0, which no round trip could go below; the first answer therefore sets it
    // unconditionally.
    if (answered_ == 1 || roundTripMs < minimum_) minimum_ = roundTripMs;
    if (roundTripMs > maximum_) maximum_ = roundTripMs;

    char text[kStatusTextSize];
    // The size shown is the payload alone: a datagram of 64 bytes with a 20-byte IP header gives
    // 64 - 20 - 12 = 32.
    std::snprintf(
        text, sizeof text, "%d bytes from %s: seq = %d time: %u ms TTL = %d",
        static_cast<int>(answer->datagramLength - answer->ipHeaderLength) - kHeaderAndTime,
        addressText(answer->from).c_str(), sequence_, roundTripMs, answer->ttl);
    SetStatusText(text);
    return 1;
  }
}

void CPing::GetStatistics(unsigned int& average, unsigned int& maximum, unsigned int& minimum,
                          int& successRate) {
  if (!ready_) return;
  // During the series probeNumber_ is one less than the number of requests sent. With two
  // requests, both lost, it is 1 and lost_ is 2, which would give -100 percent; raising it to 2
  // gives 0. After a finished series of 4 with one lost, the result is 75.
  if (probeNumber_ < lost_) probeNumber_ = lost_;
  // Rounded to single precision before it is cut, so that 29 of 100 gives 29, not 28.
  successRate_ = probeNumber_ > 0
                     ? static_cast<int>(static_cast<float>(
                           static_cast<double>(probeNumber_ - lost_) / probeNumber_ * 100.0))
                     : 0;
  average = average_;
  maximum = maximum_;
  minimum = minimum_;
  successRate = successRate_;
}
