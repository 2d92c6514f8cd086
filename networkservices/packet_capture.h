#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agentconfig/network_interfaces.h"

// Live capture on one interface (or reading a capture file) through the run-time loaded
// libpcap, and the decoding of each Ethernet frame into what the ARP monitor judges. Nothing is
// ever sent.
namespace brellix::network::capture {

class PcapLibrary;

// One decoded Ethernet frame. MAC texts are upper-case hexadecimal pairs joined by "-", IP texts
// dotted decimal; IP numbers keep the wire order of their bytes.
struct CapturedFrame {
  bool valid = false;  // decoded as ARP or as IPv4
  bool isArp = false;
  std::uint16_t arpOperation = 0;  // 1 request, 2 reply
  std::string arpSenderMac;
  std::uint32_t arpSenderIp = 0;
  std::string arpSenderIpText;
  std::string arpTargetMac;
  std::uint32_t arpTargetIp = 0;
  std::string arpTargetIpText;
  bool isIpv4 = false;
  std::uint16_t ethertype = 0;  // 0x0800, 0x0806, or 1 for any other value
  std::string sourceMac;
  std::string destinationMac;
  std::uint32_t length = 0;  // the captured length
};

// Decodes `length` bytes of an Ethernet frame into `frame` (reset first). True for an IPv4
// frame of at least 34 bytes and version 4, and for an ARP frame of at least 42 bytes; false
// for anything else (shorter frames, other ethertypes, VLAN tags included).
bool decodeFrame(const std::uint8_t* data, std::size_t length, CapturedFrame& frame);

// What the kernel reports for a live capture.
struct CaptureStatistics {
  std::uint64_t received = 0;  // frames that passed the filter
  std::uint64_t dropped = 0;   // dropped for lack of buffer space
  std::uint64_t droppedByInterface = 0;
};

// An adapter the capture can be opened on: it has an IPv4 address that is neither "0.0.0.0" nor
// inside 127.0.0.x.
bool hasUsableAddress(const NetworkAdapter& adapter);

// One capture. Built with the device (an interface name; empty picks the first adapter with a
// usable address), the promiscuous flag (always on), the snap length and the kernel buffer size
// (0 or less keeps the library's default). The library is loaded at construction; when it
// cannot be, `isLoaded` is false and `errorText` says why.
//
// Used by one thread at a time; the owner closes it (or destroys it) on that thread.
class PacketCapture {
 public:
  static constexpr int kListingSnapLength = 65535;
  static constexpr int kCaptureSnapLength = 128;
  static constexpr std::chrono::milliseconds kReadTimeout{1000};
  // Only what the monitor judges reaches user space.
  static constexpr char kFilter[] = "arp or ip";

  enum class ReadResult {
    Frame,       // a frame was read (decoded or not)
    Timeout,     // nothing arrived within the read time-out
    EndOfInput,  // the capture file is at its end
    Error,       // reading failed; errorText says why and the capture must be reopened
  };

  PacketCapture(std::string deviceName, bool isPromiscuous, int snapLength, int bufferSize);
  ~PacketCapture();
  PacketCapture(const PacketCapture&) = delete;
  PacketCapture& operator=(const PacketCapture&) = delete;

  bool loadLibrary();
  bool isLoaded() const { return library_ != nullptr; }

  // The adapter list, refreshed.
  std::vector<NetworkAdapter> interfaces();
  // The adapters with a usable address and a MAC text, refreshed; in list order.
  std::vector<NetworkAdapter> usableInterfaces();

  // Opens the live capture with the filter; false with errorText on failure. Activation
  // warnings count as failures.
  bool open();
  // Opens a capture file instead (tests, replays); the same filter applies.
  bool openFile(const std::string& path);
  bool isOpen() const;
  void close();

  // Reads the next frame, waiting up to the read time-out for one. On Frame, `frame` holds the
  // decoded frame (valid or not) and `data` and `length` the captured bytes, valid until the
  // next read or close.
  ReadResult nextFrame(CapturedFrame& frame, const std::uint8_t*& data, std::uint32_t& length);

  // A descriptor whose readability ends a wait for frames at once (Timeout); -1 for none.
  void setWakeDescriptor(int fd) { wakeDescriptor_ = fd; }

  // The kernel's counters of a live capture; none for a file or a closed capture.
  std::optional<CaptureStatistics> statistics();

  // Whether the capture failed for lack of rights (not root, no CAP_NET_RAW).
  bool isPermissionDenied() const { return isPermissionDenied_; }

  std::string errorText() const { return errorText_; }
  const std::string& deviceName() const { return deviceName_; }

 private:
  struct Handle;

  void refreshInterfaces();
  void selectDefaultInterface();
  bool applyFilter();
  bool fail(std::string text);

  std::shared_ptr<const PcapLibrary> library_;
  std::string errorText_;
  std::unique_ptr<Handle> handle_;
  int snapLength_;
  int bufferSize_;
  bool isPromiscuous_ = true;
  bool isPermissionDenied_ = false;
  int wakeDescriptor_ = -1;
  std::string deviceName_;
  std::vector<NetworkAdapter> adapters_;
};

}  // namespace brellix::network::capture
