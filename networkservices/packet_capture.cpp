/*
 * Reads Ethernet frames through libpcap, from a live interface or a saved capture, and decodes the
 * addresses and ARP fields they carry. Construction obtains the library and picks a device; open
 * or openFile then builds a handle and ends in applyFilter, after which nextFrame can be called
 * repeatedly. Setup steps report through fail, which drops the handle, so a capture is either open
 * with its filter set or not open. Errors while reading or asking for statistics only set the
 * error text and leave the handle open.
 */
#include "networkservices/packet_capture.h"

#include <poll.h>

#include <cerrno>
#include <cstring>

#include "networkservices/pcap_entry_points.h"
#include "networkservices/pcap_library.h"

namespace brellix::network::capture {
namespace {

constexpr std::size_t kEthernetHeaderLength = 14;
// The 14 bytes of Ethernet header plus the 20 of an IPv4 header without options.
constexpr std::size_t kMinimumIpv4FrameLength = 34;
// 14 bytes of Ethernet header plus the 28 of an ARP packet for Ethernet and IPv4.
constexpr std::size_t kMinimumArpFrameLength = 42;
constexpr std::uint16_t kEthertypeIpv4 = 0x0800;
constexpr std::uint16_t kEthertypeArp = 0x0806;
constexpr std::uint16_t kEthertypeOther = 1;

// Called once per frame for up to four addresses: kept free of formatted output.
std::string macText(const std::uint8_t* bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  // Six pairs of digits and five separators make 17; the dashes are in place from the start, so
  // the loop writes only digits, the last pair at 15 and 16.
  std::string text(17, '-');
  for (std::size_t i = 0; i < 6; ++i) {
    text[i * 3] = kDigits[bytes[i] >> 4];
    text[i * 3 + 1] = kDigits[bytes[i] & 0x0F];
  }
  return text;
}

std::string ipText(const std::uint8_t* bytes) {
  std::string text;
  text.reserve(15);
  for (std::size_t i = 0; i < 4; ++i) {
    if (i != 0) text.push_back('.');
    const unsigned value = bytes[i];
    // Leading zeros are left out but inner ones kept: 205 gives '2', then 205 / 10 % 10 = '0',
    // then '5', while 7 gives '7' alone.
    if (value >= 100) text.push_back(static_cast<char>('0' + value / 100));
    if (value >= 10) text.push_back(static_cast<char>('0' + value / 10 % 10));
    text.push_back(static_cast<char>('0' + value % 10));
  }
  return text;
}

std::uint16_t bigEndian16(const std::uint8_t* bytes) {
  return static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1]);
}

}  // namespace

struct PacketCapture::Handle {
  // Shared so that the library outlives the pcap handle: the destructor body closes the handle
  // before this member is released.
  std::shared_ptr<const PcapLibrary> library;
  pcap_t* pcap = nullptr;
  bool isLive = false;
  // Stays -1 for a saved capture, which makes nextFrame skip the wait.
  int selectable = -1;

  ~Handle() {
    if (pcap != nullptr) library->api().close(pcap);
  }
};

// Needs 14 bytes to fill anything. A frame that is cut short or of another type returns false but
// keeps its length, MAC addresses and ethertype, so callers must go by the result or `valid`.
bool decodeFrame(const std::uint8_t* data, std::size_t length, CapturedFrame& frame) {
  frame = CapturedFrame{};
  if (data == nullptr || length < kEthernetHeaderLength) return false;
  frame.length = static_cast<std::uint32_t>(length);
  frame.destinationMac = macText(data);
  frame.sourceMac = macText(data + 6);
  const std::uint16_t ethertype = bigEndian16(data + 12);
  frame.ethertype =
      ethertype == kEthertypeIpv4 || ethertype == kEthertypeArp ? ethertype : kEthertypeOther;
  if (ethertype == kEthertypeIpv4 && length >= kMinimumIpv4FrameLength) {
    // The high half of the first IP byte is the version: 0x45 passes, 0x60 does not.
    if ((data[14] >> 4) != 4) return false;
    frame.valid = true;
    frame.isIpv4 = true;
    return true;
  }
  if (ethertype == kEthertypeArp && length >= kMinimumArpFrameLength) {
    frame.valid = true;
    frame.isArp = true;
    frame.arpOperation = bigEndian16(data + 20);
    frame.arpSenderMac = macText(data + 22);
    // Copied as raw bytes, so the number stays in network byte order; memcpy also avoids a
    // misaligned read from the frame.
    std::memcpy(&frame.arpSenderIp, data + 28, 4);
    frame.arpSenderIpText = ipText(data + 28);
    frame.arpTargetMac = macText(data + 32);
    std::memcpy(&frame.arpTargetIp, data + 38, 4);
    frame.arpTargetIpText = ipText(data + 38);
    return true;
  }
  return false;
}

bool hasUsableAddress(const NetworkAdapter& adapter) {
  // The loopback test matches part of the text, the unspecified address only the whole of it.
  return !adapter.address.empty() && adapter.address.find("127.0.0.") == std::string::npos &&
         adapter.address != "0.0.0.0";
}

PacketCapture::PacketCapture(std::string deviceName, bool /*isPromiscuous: always on*/,
                             int snapLength, int bufferSize)
    : snapLength_(snapLength), bufferSize_(bufferSize), deviceName_(std::move(deviceName)) {
  // A failed load does not throw: the object exists without a library, and both open calls then
  // fail.
  if (loadLibrary()) {
    refreshInterfaces();
    if (deviceName_.empty()) selectDefaultInterface();
  }
}

PacketCapture::~PacketCapture() = default;

bool PacketCapture::loadLibrary() {
  if (library_) return true;
  library_ = PcapLibrary::shared(errorText_);
  return library_ != nullptr;
}

void PacketCapture::refreshInterfaces() {
  NetworkInterfaces lister;
  adapters_ = lister.getInterfaces(false);
}

// Takes the first match in the order of the adapter list; without one the device name stays empty.
void PacketCapture::selectDefaultInterface() {
  for (const NetworkAdapter& adapter : adapters_) {
    if (hasUsableAddress(adapter)) {
      deviceName_ = adapter.adapterName;
      return;
    }
  }
}

std::vector<NetworkAdapter> PacketCapture::interfaces() {
  refreshInterfaces();
  return adapters_;
}

std::vector<NetworkAdapter> PacketCapture::usableInterfaces() {
  refreshInterfaces();
  std::vector<NetworkAdapter> usable;
  for (const NetworkAdapter& adapter : adapters_) {
    if (hasUsableAddress(adapter) && !adapter.macAddress.empty()) usable.push_back(adapter);
  }
  return usable;
}

// Takes the text by value because callers build it from geterr, whose buffer belongs to the handle
// released here.
bool PacketCapture::fail(std::string text) {
  errorText_ = std::move(text);
  handle_.reset();
  return false;
}

bool PacketCapture::open() {
  close();
  isPermissionDenied_ = false;
  if (!library_) return fail("ppcap_create is NULL");
  const PcapEntryPoints& api = library_->api();
  char errorBuffer[PCAP_ERRBUF_SIZE] = {};
  handle_ = std::make_unique<Handle>();
  handle_->library = library_;
  handle_->isLive = true;
  handle_->pcap = api.create(deviceName_.c_str(), errorBuffer);
  // Text in the buffer counts as a failure even when a handle came back; fail then closes that
  // handle.
  if (handle_->pcap == nullptr || errorBuffer[0] != '\0') {
    return fail("pcap_create " + deviceName_ + ": " + errorBuffer);
  }
  // These options must be set before activation. A buffer size of 0 or less keeps the library's
  // default.
  if (api.set_promisc(handle_->pcap, 1) != 0 ||
      api.set_timeout(handle_->pcap, static_cast<int>(kReadTimeout.count())) != 0 ||
      api.set_snaplen(handle_->pcap, snapLength_) != 0 ||
      (bufferSize_ > 0 && api.set_buffer_size(handle_->pcap, bufferSize_) != 0)) {
    return fail("pcap_set options " + deviceName_ + ": " + api.geterr(handle_->pcap));
  }
  const int activated = api.activate(handle_->pcap);
  // Activation warnings, which libpcap returns as positive values, are refused like errors. The
  // permission flag tells a caller lack of rights from other failures.
  if (activated != 0) {
    isPermissionDenied_ = activated == PCAP_ERROR_PERM_DENIED;
    return fail("pcap_activate " + deviceName_ + ": " + api.geterr(handle_->pcap));
  }
  // With the kernel's ring buffer a blocking read may wait for ever when nothing arrives, the
  // time-out notwithstanding: the capture reads without blocking and waits in poll instead.
  if (api.setnonblock(handle_->pcap, 1, errorBuffer) != 0) {
    return fail("pcap_setnonblock " + deviceName_ + ": " + errorBuffer);
  }
  handle_->selectable = api.get_selectable_fd(handle_->pcap);
  if (handle_->selectable < 0) return fail("pcap_get_selectable_fd " + deviceName_ + ": none");
  return applyFilter();
}

bool PacketCapture::openFile(const std::string& path) {
  close();
  if (!library_) return fail("ppcap_create is NULL");
  char errorBuffer[PCAP_ERRBUF_SIZE] = {};
  handle_ = std::make_unique<Handle>();
  handle_->library = library_;
  handle_->pcap = library_->api().open_offline(path.c_str(), errorBuffer);
  if (handle_->pcap == nullptr) return fail("pcap_open_offline " + path + ": " + errorBuffer);
  return applyFilter();
}

bool PacketCapture::applyFilter() {
  const PcapEntryPoints& api = library_->api();
  bpf_program program{};
  if (api.compile(handle_->pcap, &program, kFilter, 1, PCAP_NETMASK_UNKNOWN) != 0) {
    return fail(std::string("pcap_compile \"") + kFilter + "\": " + api.geterr(handle_->pcap));
  }
  const int set = api.setfilter(handle_->pcap, &program);
  // The filter is installed as the library's own copy, so the program is freed at once, on failure
  // too.
  api.freecode(&program);
  if (set != 0) {
    return fail(std::string("pcap_setfilter \"") + kFilter + "\" on " + deviceName_ + ": " +
                api.geterr(handle_->pcap));
  }
  errorText_.clear();
  return true;
}

bool PacketCapture::isOpen() const { return handle_ != nullptr; }

void PacketCapture::close() { handle_.reset(); }

// Tries a read first and waits only when nothing is there, so queued frames cost no poll. `data`
// points into libpcap's buffer: it is good only until the next read or the close, and must be
// copied to be kept longer.
PacketCapture::ReadResult PacketCapture::nextFrame(CapturedFrame& frame, const std::uint8_t*& data,
                                                   std::uint32_t& length) {
  frame = CapturedFrame{};
  data = nullptr;
  length = 0;
  if (!handle_) {
    errorText_ = "ppcap_next_ex is NULL";
    return ReadResult::Error;
  }
  pcap_pkthdr* header = nullptr;
  const u_char* bytes = nullptr;
  int result = library_->api().next_ex(handle_->pcap, &header, &bytes);
  if (result == 0 && handle_->selectable >= 0) {
    // Without a wake descriptor only the first entry is polled, and the second keeps its zero
    // `revents`, so the test below holds in both cases.
    pollfd descriptors[2] = {{handle_->selectable, POLLIN, 0}, {wakeDescriptor_, POLLIN, 0}};
    const int ready =
        ::poll(descriptors, wakeDescriptor_ >= 0 ? 2 : 1, static_cast<int>(kReadTimeout.count()));
    if (ready < 0 && errno != EINTR) {
      errorText_ = "poll " + deviceName_ + ": " + std::strerror(errno);
      return ReadResult::Error;
    }
    // An interrupted wait counts as a time-out. A wake-up wins over a frame that is ready too,
    // which stays queued for the next call; the wake descriptor is not read here.
    if (ready <= 0 || descriptors[1].revents != 0) return ReadResult::Timeout;
    if ((descriptors[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 &&
        (descriptors[0].revents & POLLIN) == 0) {
      // Let the library read the error (a vanished interface) and say what it is.
      result = library_->api().next_ex(handle_->pcap, &header, &bytes);
      if (result == 0) {
        errorText_ = "poll " + deviceName_ + ": the capture descriptor reports an error";
        return ReadResult::Error;
      }
    } else {
      result = library_->api().next_ex(handle_->pcap, &header, &bytes);
    }
  }
  if (result == 1 && header != nullptr && bytes != nullptr) {
    data = bytes;
    length = header->caplen;
    // The result is ignored on purpose: a frame that cannot be decoded is still handed on with its
    // bytes. `caplen` is what was captured, so a frame longer than the snap length reports the
    // shortened size.
    decodeFrame(bytes, header->caplen, frame);
    return ReadResult::Frame;
  }
  // Also reached after a poll that reported data, when the second read still finds no frame to
  // deliver.
  if (result == 0) return ReadResult::Timeout;
  // For a saved capture this code means that the last frame has been read.
  if (result == PCAP_ERROR_BREAK) return ReadResult::EndOfInput;
  errorText_ = "pcap_next_ex " + deviceName_ + ": " + library_->api().geterr(handle_->pcap);
  return ReadResult::Error;
}

std::optional<CaptureStatistics> PacketCapture::statistics() {
  // A saved capture has no kernel counters; this case returns nothing and leaves the error text as
  // it was, unlike a failed query.
  if (!handle_ || !handle_->isLive) return std::nullopt;
  pcap_stat stat{};
  if (library_->api().stats(handle_->pcap, &stat) != 0) {
    errorText_ = "pcap_stats " + deviceName_ + ": " + library_->api().geterr(handle_->pcap);
    return std::nullopt;
  }
  return CaptureStatistics{stat.ps_recv, stat.ps_drop, stat.ps_ifdrop};
}

}  // namespace brellix::network::capture
