/*
 * Answers SNMP requests over a loopback UDP socket from tables computed on demand. The constructor
 * binds the socket and starts the thread running serve(), which receives a datagram, has answer()
 * decode it and build the reply, and queues that reply until it is due. answer() walks the nested
 * BER elements with Reader, resolves the names through lookUp() against the sorted columns, and
 * wraps the results again with tlv(). The test's threads and the agent's thread share the request
 * counter and the stop flag, both atomic; the columns stay unchanged once the thread runs.
 */
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

// An SNMPv2c agent of the test's own on 127.0.0.1, for the faults snmpd cannot make on demand:
// every answer late, values of 60 KB, tables that never end, names that change. It serves
// columns: each a base OID with rows `first` to `last` whose cells the test computes when
// asked, so a table may be endless without being stored. Version 1 and 3 messages are not
// answered (a version 3 detection times out, as against an agent without users). Each answer
// goes out `delay` after its request arrived, answers in flight side by side.
//
// One thread of its own, stopped and joined by the destructor; `cell` runs on that thread.
class FakeSnmpAgent {
 public:
  using Oid = std::vector<std::uint32_t>;
  struct Value {
    std::uint8_t tag = 0x04;
    std::string content;  // BER content octets
  };
  struct Column {
    Oid base;
    std::uint32_t first = 1;  // the first row's index (0 for a scalar)
    std::uint32_t last = 1;   // kEndless: the table never ends
    std::function<Value(std::uint32_t row)> cell;
  };
  static constexpr std::uint32_t kEndless = 0xFFFFFFFFu;

  static Value text(std::string bytes) { return {0x04, std::move(bytes)}; }
  static Value integer(std::int64_t number) { return {0x02, integerContent(number)}; }
  static Value gauge(std::uint32_t number) { return {0x42, integerContent(number)}; }
  static Value counter(std::uint32_t number) { return {0x41, integerContent(number)}; }
  static Value timeTicks(std::uint32_t number) { return {0x43, integerContent(number)}; }
  static Value objectId(const Oid& oid) { return {0x06, oidContent(oid)}; }
  // Turns "1.3.6" into {1, 3, 6}. A part that does not start with a number, such as the empty one
  // before a leading dot, makes std::stoul throw; an empty text gives an empty name.
  static Oid oid(const std::string& dotted) {
    Oid parts;
    std::size_t i = 0;
    while (i < dotted.size()) {
      std::size_t end = dotted.find('.', i);
      if (end == std::string::npos) end = dotted.size();
      parts.push_back(static_cast<std::uint32_t>(std::stoul(dotted.substr(i, end - i))));
      i = end + 1;
    }
    return parts;
  }

  explicit FakeSnmpAgent(std::vector<Column> columns,
                         std::chrono::milliseconds delay = std::chrono::milliseconds(0))
      : columns_(std::move(columns)), delay_(delay) {
    // GetNext returns the first match in this order, so the columns must be sorted by base for a
    // walk to go forward through them.
    std::sort(columns_.begin(), columns_.end(),
              [](const Column& a, const Column& b) { return a.base < b.base; });
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int pipeFds[2];
    // Port 0 lets the kernel choose a free port, which getsockname then writes back into
    // `address`. The pipe is made last, so on any failure the socket is the one descriptor left to
    // close; the destructor does not run after a throw here.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        ::pipe2(pipeFds, O_CLOEXEC) != 0) {
      if (fd_ >= 0) ::close(fd_);
      throw std::runtime_error("fake SNMP agent: no loopback UDP port");
    }
    // Asks for a large send buffer, as one answer may hold tens of kilobytes. The kernel may grant
    // less, and that is not treated as an error.
    const int size = 1 << 20;
    (void)::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    wakeRead_ = pipeFds[0];
    wakeWrite_ = pipeFds[1];
    port_ = ntohs(address.sin_port);
    // Started last, because serve() uses the descriptors and columns set up above.
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeSnmpAgent() {
    // The byte wakes a poll that may be waiting without a timeout; without it the join could last
    // until another request came. The descriptors are closed after the join, since the thread uses
    // them until then. Answers not yet due are dropped.
    isStopping_ = true;
    const char byte = 0;
    (void)!::write(wakeWrite_, &byte, 1);
    thread_.join();
    ::close(fd_);
    ::close(wakeRead_);
    ::close(wakeWrite_);
  }
  // The thread holds `this` and the object owns its descriptors, so a copy could not work.
  FakeSnmpAgent(const FakeSnmpAgent&) = delete;
  FakeSnmpAgent& operator=(const FakeSnmpAgent&) = delete;

  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  // Counts the non-empty datagrams received, including those that get no answer, such as version 3
  // messages.
  std::uint64_t requestCount() const { return requests_.load(); }

 private:
  using Clock = std::chrono::steady_clock;
  struct Pending {
    Clock::time_point due;
    std::string answer;
    sockaddr_in peer;
  };
  // Steps through the elements in the window from `pos` to `end` of `data`, which it refers to and
  // which must outlive it. An inner element is read by a new Reader over its parent's content, so
  // a bad inner length cannot reach outside the parent.
  struct Reader {
    const std::string& data;
    std::size_t pos;
    std::size_t end;
    // The next TLV's tag and content bounds; false when malformed.
    bool next(std::uint8_t& tag, std::size_t& start, std::size_t& length) {
      if (pos + 2 > end) return false;
      tag = static_cast<std::uint8_t>(data[pos++]);
      std::size_t size = static_cast<std::uint8_t>(data[pos++]);
      // With the high bit set, the low bits say how many length octets follow: 82 01 2C means 300.
      // A count of zero (indefinite length) or above three is refused.
      if (size & 0x80) {
        const std::size_t bytes = size & 0x7F;
        if (bytes == 0 || bytes > 3 || pos + bytes > end) return false;
        size = 0;
        for (std::size_t i = 0; i < bytes; ++i) {
          size = size << 8 | static_cast<std::uint8_t>(data[pos++]);
        }
      }
      if (pos + size > end) return false;
      start = pos;
      length = size;
      pos += size;
      return true;
    }
  };

  static std::string integerContent(std::int64_t number) {
    std::string bytes;
    for (int shift = 56; shift >= 0; shift -= 8) bytes += static_cast<char>(number >> shift);
    // Drops leading octets that merely repeat the sign, as BER wants the shortest form. 300
    // becomes 01 2C, -1 becomes FF, but 128 stays 00 80, because 80 alone would read as negative.
    while (bytes.size() > 1 &&
           ((bytes[0] == 0 && !(bytes[1] & 0x80)) || (bytes[0] == '\xFF' && (bytes[1] & 0x80)))) {
      bytes.erase(0, 1);
    }
    return bytes;
  }
  static std::string oidContent(const Oid& oid) {
    std::string bytes;
    auto add = [&](std::uint32_t value) {
      // Base 128, most significant group first, with the high bit set on all but the last octet:
      // 300 gives 2C, then 82 is put before it.
      std::string part(1, static_cast<char>(value & 0x7F));
      while (value >>= 7) part.insert(0, 1, static_cast<char>(0x80 | (value & 0x7F)));
      bytes += part;
    };
    // BER packs the first two parts into one number, so 1.3 is sent as 43. A name with fewer than
    // two parts is sent as a single 0.
    add(oid.size() >= 2 ? oid[0] * 40 + oid[1] : 0);
    for (std::size_t i = 2; i < oid.size(); ++i) add(oid[i]);
    return bytes;
  }
  static Oid parseOid(const std::string& data, std::size_t start, std::size_t length) {
    Oid oid;
    std::uint32_t value = 0;
    for (std::size_t i = start; i < start + length; ++i) {
      const auto b = static_cast<std::uint8_t>(data[i]);
      value = value << 7 | (b & 0x7F);
      // The high bit says that more octets of this part follow: 82 2C gives 2 * 128 + 44 = 300.
      if (b & 0x80) continue;
      if (oid.empty()) {
        oid.push_back(value / 40);
        oid.push_back(value % 40);
      } else {
        oid.push_back(value);
      }
      value = 0;
    }
    return oid;
  }
  static std::string tlv(std::uint8_t tag, const std::string& content) {
    std::string out(1, static_cast<char>(tag));
    const std::size_t n = content.size();
    // Lengths below 128 take one octet; longer ones get a count octet first: 200 is 81 C8 and
    // 60000 is 82 EA 60.
    if (n < 0x80) {
      out += static_cast<char>(n);
    } else if (n < 0x100) {
      out += '\x81';
      out += static_cast<char>(n);
    } else if (n < 0x10000) {
      out += '\x82';
      out += static_cast<char>(n >> 8);
      out += static_cast<char>(n);
    } else {
      out += '\x83';
      out += static_cast<char>(n >> 16);
      out += static_cast<char>(n >> 8);
      out += static_cast<char>(n);
    }
    return out + content;
  }

  // The object at `oid` (Get) or the first one after it (GetNext), as a varbind; `found` is its
  // name (the requested one when there is none).
  std::string lookUp(const Oid& requested, bool isNext, Oid* found = nullptr) const {
    // Set first, so that at the end of the tables a GetBulk cursor stays on its name and later
    // rounds report the end again.
    if (found != nullptr) *found = requested;
    for (const Column& column : columns_) {
      const std::size_t n = column.base.size();
      const bool isBelow = requested.size() > n &&
                           std::equal(column.base.begin(), column.base.end(), requested.begin());
      if (!isNext) {
        if (isBelow && requested.size() == n + 1 && requested[n] >= column.first &&
            requested[n] <= column.last) {
          return varbind(requested, column.cell(requested[n]));
        }
        continue;
      }
      // 64 bits wide, so that adding one to the highest row number does not wrap to 0; -1 means
      // this column has nothing after the name.
      std::int64_t row = -1;
      // Vectors compare part by part, as SNMP orders names. A name before the column or equal to
      // its base leads to the first row; base.5 and base.5.3 both lead to row 6, if the table has
      // it.
      if (requested < column.base || requested == column.base) {
        row = column.first;
      } else if (isBelow && requested[n] < column.last) {
        row = std::max<std::int64_t>(column.first, std::int64_t{requested[n]} + 1);
      }
      if (row >= column.first && row <= column.last) {
        Oid name = column.base;
        name.push_back(static_cast<std::uint32_t>(row));
        if (found != nullptr) *found = name;
        return varbind(name, column.cell(static_cast<std::uint32_t>(row)));
      }
    }
    // SNMPv2c reports a missing object in the varbind itself: endOfMibView for GetNext and
    // GetBulk, noSuchObject for Get.
    return varbind(requested, Value{static_cast<std::uint8_t>(isNext ? 0x82 : 0x80), ""});
  }
  static std::string varbind(const Oid& name, const Value& value) {
    return tlv(0x30, tlv(0x06, oidContent(name)) + tlv(value.tag, value.content));
  }

  // The answer to one message; empty when it is not answered.
  std::string answer(const std::string& message) {
    Reader outer{message, 0, message.size()};
    std::uint8_t tag = 0;
    std::size_t start = 0;
    std::size_t length = 0;
    if (!outer.next(tag, start, length) || tag != 0x30) return {};
    Reader fields{message, start, start + length};
    std::size_t versionStart = 0, versionLength = 0, communityStart = 0, communityLength = 0;
    if (!fields.next(tag, versionStart, versionLength) || tag != 0x02 || versionLength != 1 ||
        message[versionStart] != 1) {
      return {};
    }
    if (!fields.next(tag, communityStart, communityLength) || tag != 0x04) return {};
    std::uint8_t pduType = 0;
    std::size_t pduStart = 0, pduLength = 0;
    if (!fields.next(pduType, pduStart, pduLength)) return {};
    // Get, GetNext and GetBulk; other PDU types get no answer.
    if (pduType != 0xA0 && pduType != 0xA1 && pduType != 0xA5) return {};
    Reader pdu{message, pduStart, pduStart + pduLength};
    std::size_t idStart = 0, idLength = 0, aStart = 0, aLength = 0, bStart = 0, bLength = 0;
    std::size_t listStart = 0, listLength = 0;
    // The two numbers after the request id matter for GetBulk alone, as non-repeaters and
    // max-repetitions.
    if (!pdu.next(tag, idStart, idLength) || !pdu.next(tag, aStart, aLength) ||
        !pdu.next(tag, bStart, bLength) || !pdu.next(tag, listStart, listLength)) {
      return {};
    }
    auto number = [&](std::size_t at, std::size_t size) {
      std::int64_t value = 0;
      for (std::size_t i = 0; i < size; ++i) {
        value = value << 8 | static_cast<std::uint8_t>(message[at + i]);
      }
      return value;
    };
    std::vector<Oid> names;
    Reader list{message, listStart, listStart + listLength};
    std::size_t vbStart = 0, vbLength = 0;
    // A malformed varbind ends the list, and the names read before it are still answered; a
    // varbind that does not start with an object name drops the whole message.
    while (list.pos < list.end && list.next(tag, vbStart, vbLength)) {
      Reader vb{message, vbStart, vbStart + vbLength};
      std::size_t nameStart = 0, nameLength = 0;
      if (!vb.next(tag, nameStart, nameLength) || tag != 0x06) return {};
      names.push_back(parseOid(message, nameStart, nameLength));
    }
    std::string varbinds;
    if (pduType == 0xA5) {
      const auto nonRepeaters =
          static_cast<std::size_t>(std::max<std::int64_t>(0, number(aStart, aLength)));
      const std::int64_t repetitions = std::min<std::int64_t>(number(bStart, bLength), 64);
      // With three names and one non-repeater, the first is looked up once and the other two are
      // walked for each repetition.
      std::vector<Oid> cursor(
          names.begin() + static_cast<std::ptrdiff_t>(std::min(nonRepeaters, names.size())),
          names.end());
      for (std::size_t i = 0; i < std::min(nonRepeaters, names.size()); ++i) {
        varbinds += lookUp(names[i], true);
      }
      // The size is checked between rounds, so a round is always complete and the answer may pass
      // 30000 bytes by up to one round.
      for (std::int64_t r = 0; r < repetitions && varbinds.size() < 30000; ++r) {
        for (Oid& name : cursor) varbinds += lookUp(Oid(name), true, &name);
      }
    } else {
      for (const Oid& name : names) varbinds += lookUp(name, pduType == 0xA1);
    }
    const std::string zero(1, '\0');
    // The request id and community are echoed unchanged, which lets the client match the answer.
    // Error status and index are always zero.
    const std::string body = tlv(0x02, message.substr(idStart, idLength)) + tlv(0x02, zero) +
                             tlv(0x02, zero) + tlv(0x30, varbinds);
    return tlv(0x30, tlv(0x02, std::string(1, '\1')) +
                         tlv(0x04, message.substr(communityStart, communityLength)) +
                         tlv(0xA2, body));
  }

  void serve() {
    std::deque<Pending> pending;
    std::string buffer(65536, '\0');
    while (!isStopping_) {
      int waitMs = -1;
      const Clock::time_point now = Clock::now();
      // With one fixed delay, due times follow the order of arrival, so the front of the queue is
      // always the next to send.
      while (!pending.empty() && pending.front().due <= now) {
        const Pending& p = pending.front();
        (void)::sendto(fd_, p.answer.data(), p.answer.size(), 0,
                       reinterpret_cast<const sockaddr*>(&p.peer), sizeof p.peer);
        pending.pop_front();
      }
      if (!pending.empty()) {
        // Rounded up, so that poll does not return just before the answer is due and spin.
        waitMs = static_cast<int>(
            std::chrono::ceil<std::chrono::milliseconds>(pending.front().due - now).count());
      }
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
      // A timeout goes back to send what is due; the wake byte alone goes back to the stop check.
      if (::poll(fds, 2, waitMs) <= 0 || (fds[0].revents & POLLIN) == 0) continue;
      sockaddr_in peer{};
      socklen_t peerLength = sizeof peer;
      const ssize_t got = ::recvfrom(fd_, buffer.data(), buffer.size(), 0,
                                     reinterpret_cast<sockaddr*>(&peer), &peerLength);
      if (got <= 0) continue;
      ++requests_;
      std::string reply = answer(buffer.substr(0, static_cast<std::size_t>(got)));
      if (!reply.empty()) pending.push_back({Clock::now() + delay_, std::move(reply), peer});
    }
  }

  std::vector<Column> columns_;
  std::chrono::milliseconds delay_;
  int fd_ = -1;
  int wakeRead_ = -1;
  int wakeWrite_ = -1;
  int port_ = 0;
  std::atomic<bool> isStopping_{false};
  std::atomic<std::uint64_t> requests_{0};
  std::thread thread_;
};

}  // namespace testsupport
