/*
 * Turns address texts into bytes, assembles test frames from them and writes the frames to a file.
 * Each frame starts with the 14 bytes of ethernetHeader(), to which arpFrame() or ipv4Frame()
 * appends its payload before padding; the request and reply helpers only fill in arpFrame()'s
 * arguments. vlanTagged() and truncated() derive changed copies from a finished frame. The
 * functions share no state, and malformed address texts end in an exception rather than a wrong
 * frame.
 */
#pragma once

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

// Ethernet frames for the ARP monitor's tests, and a writer of the classic pcap file format
// (what tcpdump -w writes and tcpreplay replays), so that tests build their own captures.
namespace arptest {

using Frame = std::vector<std::uint8_t>;

// "02-00-00-00-00-0A" or "02:00:00:00:00:0a" to six bytes.
inline std::vector<std::uint8_t> macBytes(const std::string& text) {
  unsigned b[6];
  // "%*c" skips one character of any kind, which is why both separators work. The length check
  // refuses texts with something after the sixth pair, which sscanf alone would accept.
  if (text.size() != 17 || std::sscanf(text.c_str(), "%2x%*c%2x%*c%2x%*c%2x%*c%2x%*c%2x", &b[0],
                                       &b[1], &b[2], &b[3], &b[4], &b[5]) != 6) {
    throw std::invalid_argument("not a MAC text: " + text);
  }
  return {static_cast<std::uint8_t>(b[0]), static_cast<std::uint8_t>(b[1]),
          static_cast<std::uint8_t>(b[2]), static_cast<std::uint8_t>(b[3]),
          static_cast<std::uint8_t>(b[4]), static_cast<std::uint8_t>(b[5])};
}

inline std::vector<std::uint8_t> ipBytes(const std::string& text) {
  unsigned b[4];
  // Each part must lie within 0 to 255, because the casts below keep only the low eight bits.
  if (std::sscanf(text.c_str(), "%u.%u.%u.%u", &b[0], &b[1], &b[2], &b[3]) != 4) {
    throw std::invalid_argument("not an IPv4 text: " + text);
  }
  return {static_cast<std::uint8_t>(b[0]), static_cast<std::uint8_t>(b[1]),
          static_cast<std::uint8_t>(b[2]), static_cast<std::uint8_t>(b[3])};
}

inline void append(Frame& frame, const std::vector<std::uint8_t>& bytes) {
  frame.insert(frame.end(), bytes.begin(), bytes.end());
}

inline Frame ethernetHeader(const std::string& destination, const std::string& source,
                            std::uint16_t ethertype) {
  Frame frame;
  append(frame, macBytes(destination));
  append(frame, macBytes(source));
  // Network byte order, high byte first: 0x0806 becomes 08 06.
  frame.push_back(static_cast<std::uint8_t>(ethertype >> 8));
  frame.push_back(static_cast<std::uint8_t>(ethertype));
  return frame;
}

// An Ethernet/IPv4 ARP frame (42 bytes, padded to the Ethernet minimum of 60).
inline Frame arpFrame(const std::string& ethernetSource, const std::string& ethernetDestination,
                      std::uint16_t operation, const std::string& senderMac,
                      const std::string& senderIp, const std::string& targetMac,
                      const std::string& targetIp) {
  Frame frame = ethernetHeader(ethernetDestination, ethernetSource, 0x0806);
  // Hardware type 1 (Ethernet), protocol type 0x0800 (IPv4), then the lengths of the two address
  // kinds, 6 and 4.
  append(frame, {0x00, 0x01, 0x08, 0x00, 6, 4});
  frame.push_back(static_cast<std::uint8_t>(operation >> 8));
  frame.push_back(static_cast<std::uint8_t>(operation));
  append(frame, macBytes(senderMac));
  append(frame, ipBytes(senderIp));
  append(frame, macBytes(targetMac));
  append(frame, ipBytes(targetIp));
  frame.resize(60, 0);
  return frame;
}

inline Frame arpRequest(const std::string& mac, const std::string& ip,
                        const std::string& targetIp) {
  // Operation 1 goes to the broadcast address, and the target MAC is zero because it is what the
  // request asks for.
  return arpFrame(mac, "FF-FF-FF-FF-FF-FF", 1, mac, ip, "00-00-00-00-00-00", targetIp);
}

inline Frame arpReply(const std::string& mac, const std::string& ip, const std::string& toMac,
                      const std::string& toIp) {
  // Operation 2, sent to one station. The sender's IP is whatever the caller claims, so a spoofed
  // reply is this call with another station's address.
  return arpFrame(mac, toMac, 2, mac, ip, toMac, toIp);
}

// A minimal IPv4/UDP frame from `source` to `destination`.
inline Frame ipv4Frame(const std::string& source, const std::string& destination,
                       const std::string& sourceIp, const std::string& destinationIp,
                       std::uint8_t version = 4) {
  Frame frame = ethernetHeader(destination, source, 0x0800);
  // The first byte holds the version and a header length of five 32-bit words, 0x45 for version 4.
  // The total length 28 is 20 header bytes plus 8 of UDP; 64 is the time to live, 17 means UDP,
  // and the checksum stays zero.
  append(frame,
         {static_cast<std::uint8_t>(version << 4 | 5), 0, 0, 28, 0, 0, 0x40, 0, 64, 17, 0, 0});
  append(frame, ipBytes(sourceIp));
  append(frame, ipBytes(destinationIp));
  // A UDP header without payload: both ports 12345 (0x3039), length 8, no checksum.
  append(frame, {0x30, 0x39, 0x30, 0x39, 0, 8, 0, 0});
  frame.resize(60, 0);
  return frame;
}

// The ARP frame with an 802.1Q tag inserted after the addresses.
inline Frame vlanTagged(const Frame& untagged, std::uint16_t vlan) {
  // The two MACs fill the first 12 bytes, so the tag pushes the original ethertype from offset 12
  // to 16 and the frame grows by four bytes.
  Frame frame(untagged.begin(), untagged.begin() + 12);
  append(frame,
         {0x81, 0x00, static_cast<std::uint8_t>(vlan >> 8), static_cast<std::uint8_t>(vlan)});
  frame.insert(frame.end(), untagged.begin() + 12, untagged.end());
  return frame;
}

// `length` must not exceed the frame's size. writePcap() then records the cut length as the
// original one too.
inline Frame truncated(const Frame& frame, std::size_t length) {
  return Frame(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(length));
}

// Writes the frames as a pcap file (microsecond stamps, Ethernet link type), one per
// millisecond.
inline void writePcap(const std::string& path, const std::vector<Frame>& frames) {
  // Numbers are written in the machine's own byte order; readers recognise it from the magic
  // number that comes first.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  auto put32 = [&out](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto put16 = [&out](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  // The file header: magic number, format version 2.4, two zero fields, the largest captured
  // length and link type 1 for Ethernet.
  put32(0xa1b2c3d4);
  put16(2);
  put16(4);
  put32(0);
  put32(0);
  put32(65535);
  put32(1);
  std::uint32_t stamp = 0;
  for (const Frame& frame : frames) {
    ++stamp;
    // Seconds and microseconds from a millisecond counter: frame 1500 gets 1700000001 and 500000.
    put32(1700000000 + stamp / 1000);
    put32(stamp % 1000 * 1000);
    put32(static_cast<std::uint32_t>(frame.size()));
    put32(static_cast<std::uint32_t>(frame.size()));
    out.write(reinterpret_cast<const char*>(frame.data()),
              static_cast<std::streamsize>(frame.size()));
  }
  // A failed open leaves the stream failed through the writes that follow, so this one check after
  // them reports it.
  if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace arptest
