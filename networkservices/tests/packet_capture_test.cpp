// Frame decoding, the run-time loading of libpcap, and reading a capture file the test writes.
#include "networkservices/packet_capture.h"

#include <gtest/gtest.h>

#include "networkservices/pcap_library.h"
#include "networkservices/tests/arp_frames.h"
#include "testsupport/temp_dir.h"

namespace brellix::network::capture {
namespace {

using arptest::Frame;

// Written in upper case with hyphens because the decoded MAC fields are compared with these
// constants as plain strings further down.
const std::string kA = "02-00-00-00-00-0A";
const std::string kB = "02-00-00-00-00-0B";

TEST(DecodeFrame, DecodesArpAndIpv4AndRejectsTheRest) {
  const Frame request = arptest::arpRequest(kA, "10.0.0.1", "10.0.0.254");
  const Frame ipv4 = arptest::ipv4Frame(kA, kB, "10.0.0.1", "10.0.0.2");
  struct Case {
    const char* name;
    Frame frame;
    bool isDecoded;
  };
  // The limits are sums of header sizes: 14 bytes of Ethernet plus 28 of ARP make 42, and 14 plus
  // a 20-byte IPv4 header make 34. Each limit is tried at the exact size and one byte below. The
  // 13-byte case is one short of an Ethernet header, so not even the type field is complete.
  const std::vector<Case> cases = {
      {"ARP request", request, true},
      {"ARP of exactly 42 bytes", arptest::truncated(request, 42), true},
      {"ARP of 41 bytes", arptest::truncated(request, 41), false},
      {"IPv4", ipv4, true},
      {"IPv4 of exactly 34 bytes", arptest::truncated(ipv4, 34), true},
      {"IPv4 of 33 bytes", arptest::truncated(ipv4, 33), false},
      {"IP version 6 under the IPv4 type", arptest::ipv4Frame(kA, kB, "1.1.1.1", "2.2.2.2", 6),
       false},
      {"VLAN-tagged ARP", arptest::vlanTagged(request, 7), false},
      {"13 bytes", arptest::truncated(request, 13), false},
      {"empty", Frame{}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedFrame frame;
    frame.valid = true;  // must be reset
    // The empty case passes a null pointer with length 0, so the decoder has to check the length
    // before it touches the data.
    EXPECT_EQ(decodeFrame(c.frame.empty() ? nullptr : c.frame.data(), c.frame.size(), frame),
              c.isDecoded);
    // The flag in the frame must agree with the return value, since later readers may hold only
    // the frame.
    EXPECT_EQ(frame.valid, c.isDecoded);
  }
  // Every cut of an ARP and an IPv4 frame: decoded exactly from the minimum length on.
  for (std::size_t length = 0; length <= request.size(); ++length) {
    SCOPED_TRACE("cut to " + std::to_string(length));
    const Frame arpCut = arptest::truncated(request, length);
    const Frame ipv4Cut = arptest::truncated(ipv4, length);
    CapturedFrame cut;
    EXPECT_EQ(decodeFrame(arpCut.data(), arpCut.size(), cut), length >= 42);
    // The two limits are independent: at a cut of 41 bytes the ARP frame is refused while the IPv4
    // frame is still decoded.
    EXPECT_EQ(decodeFrame(ipv4Cut.data(), ipv4Cut.size(), cut), length >= 34);
  }

  CapturedFrame frame;
  // Fatal on failure, because the field checks below mean nothing for a frame that was not
  // decoded.
  ASSERT_TRUE(decodeFrame(request.data(), request.size(), frame));
  EXPECT_TRUE(frame.isArp);
  EXPECT_FALSE(frame.isIpv4);
  EXPECT_EQ(frame.ethertype, 0x0806);
  EXPECT_EQ(frame.arpOperation, 1);
  EXPECT_EQ(frame.sourceMac, kA);
  EXPECT_EQ(frame.destinationMac, "FF-FF-FF-FF-FF-FF");
  EXPECT_EQ(frame.arpSenderMac, kA);
  EXPECT_EQ(frame.arpSenderIpText, "10.0.0.1");
  EXPECT_EQ(frame.arpTargetMac, "00-00-00-00-00-00");
  EXPECT_EQ(frame.arpTargetIpText, "10.0.0.254");
  // An ARP message needs only 42 bytes, so a length of 60 shows that the padding up to the
  // Ethernet minimum is counted too.
  EXPECT_EQ(frame.length, 60u);
  const std::uint8_t* senderIp = reinterpret_cast<const std::uint8_t*>(&frame.arpSenderIp);
  EXPECT_EQ(senderIp[0], 10) << "wire order";
  EXPECT_EQ(senderIp[3], 1);

  const Frame vlan = arptest::vlanTagged(request, 7);
  // The frame still holds the valid ARP result from above, so the checks below also prove that a
  // refused decode overwrites the old type and flag.
  decodeFrame(vlan.data(), vlan.size(), frame);
  EXPECT_EQ(frame.ethertype, 1) << "other ethertypes are stored as 1";
  EXPECT_FALSE(frame.valid);
}

TEST(PcapLibrary, NamesAMissingLibraryAndAMissingEntryPoint) {
  std::string error;
  EXPECT_EQ(PcapLibrary::load("libpcap-that-is-not-there.so.9", error), nullptr);
  EXPECT_NE(error.find("Free packet capture library libpcap not found"), std::string::npos)
      << error;
  EXPECT_NE(error.find("libpcap-that-is-not-there.so.9"), std::string::npos) << error;

  // A real library without the capture functions.
  EXPECT_EQ(PcapLibrary::load("libz.so.1", error), nullptr);
  // zlib opens normally, so this failure comes from the symbol lookup and not from finding the
  // file. The error string is reused from the first load and must now hold the new text.
  EXPECT_NE(error.find("Unable to locate all required entry points in libz.so.1"),
            std::string::npos)
      << error;
  EXPECT_NE(error.find("Missing: pcap_findalldevs"), std::string::npos) << error;

  // Needs libpcap installed on the machine that runs the tests.
  EXPECT_NE(PcapLibrary::load(PcapLibrary::kDefaultFile, error), nullptr) << error;
}

TEST(PacketCapture, ReadsACaptureFileThroughTheFilter) {
  testsupport::TempDir dir;
  const std::string path = (dir.path() / "frames.pcap").string();
  const Frame request = arptest::arpRequest(kA, "10.0.0.1", "10.0.0.254");
  Frame longIpv4 = arptest::ipv4Frame(kB, kA, "10.0.0.2", "10.0.0.1");
  // The filler makes this frame longer than its headers, so the size check after reading shows
  // that the payload arrives uncut.
  longIpv4.resize(200, 0xEE);
  const Frame ipv6 = arptest::ethernetHeader(kA, kB, 0x86DD);
  // Of the four frames the filter drops the two in the middle, so the ARP request is read first
  // and the long IPv4 frame second.
  arptest::writePcap(path, {request, ipv6, arptest::vlanTagged(request, 3), longIpv4});

  PacketCapture capture("", true, PacketCapture::kCaptureSnapLength, 0);
  ASSERT_TRUE(capture.isLoaded()) << capture.errorText();
  ASSERT_TRUE(capture.openFile(path)) << capture.errorText();
  std::vector<std::pair<CapturedFrame, Frame>> read;
  for (;;) {
    CapturedFrame frame;
    const std::uint8_t* data = nullptr;
    std::uint32_t length = 0;
    const PacketCapture::ReadResult result = capture.nextFrame(frame, data, length);
    if (result != PacketCapture::ReadResult::Frame) {
      // Not fatal, so that the break still runs and a read error ends the loop instead of
      // repeating.
      EXPECT_EQ(result, PacketCapture::ReadResult::EndOfInput) << capture.errorText();
      break;
    }
    // The bytes are copied at once because libpcap may reuse its packet buffer on the next read.
    read.emplace_back(frame, Frame(data, data + length));
  }
  ASSERT_EQ(read.size(), 2u) << "only ARP and IPv4 pass the filter";
  EXPECT_TRUE(read[0].first.isArp);
  EXPECT_EQ(read[0].second, request);
  EXPECT_TRUE(read[1].first.isIpv4);
  EXPECT_EQ(read[1].second.size(), 200u);
  EXPECT_FALSE(capture.statistics()) << "a file has no kernel counters";

  PacketCapture missing("", true, PacketCapture::kCaptureSnapLength, 0);
  EXPECT_FALSE(missing.openFile((dir.path() / "none.pcap").string()));
  EXPECT_NE(missing.errorText().find("none.pcap"), std::string::npos) << missing.errorText();
}

TEST(PacketCapture, UsableAddressesLeaveOutLoopbackAndUnset) {
  struct Case {
    const char* address;
    bool isUsable;
  };
  // The fourth address has five parts and contains 127.0.0. after its start, so it is neither a
  // valid IPv4 address nor a plain loopback prefix, yet it must be refused.
  for (const Case& c : std::vector<Case>{{"10.1.2.3", true},
                                         {"0.0.0.0", false},
                                         {"127.0.0.1", false},
                                         {"10.127.0.0.5", false},
                                         {"", false}}) {
    SCOPED_TRACE(c.address);
    NetworkAdapter adapter;
    adapter.address = c.address;
    EXPECT_EQ(hasUsableAddress(adapter), c.isUsable);
  }
}

}  // namespace
}  // namespace brellix::network::capture
