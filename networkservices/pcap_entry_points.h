#pragma once

#include <pcap/pcap.h>

// The libpcap entry points the capture code calls, as resolved by PcapLibrary. Included only by
// the capture's own sources: nothing else sees the library's types.
namespace brellix::network::capture {

struct PcapEntryPoints {
  decltype(&::pcap_findalldevs) findalldevs = nullptr;
  decltype(&::pcap_freealldevs) freealldevs = nullptr;
  decltype(&::pcap_open_live) open_live = nullptr;
  decltype(&::pcap_next_ex) next_ex = nullptr;
  decltype(&::pcap_sendpacket) sendpacket = nullptr;
  decltype(&::pcap_close) close = nullptr;
  decltype(&::pcap_create) create = nullptr;
  decltype(&::pcap_activate) activate = nullptr;
  decltype(&::pcap_set_snaplen) set_snaplen = nullptr;
  decltype(&::pcap_set_promisc) set_promisc = nullptr;
  decltype(&::pcap_set_timeout) set_timeout = nullptr;
  decltype(&::pcap_set_buffer_size) set_buffer_size = nullptr;
  decltype(&::pcap_geterr) geterr = nullptr;
  decltype(&::pcap_compile) compile = nullptr;
  decltype(&::pcap_setfilter) setfilter = nullptr;
  decltype(&::pcap_freecode) freecode = nullptr;
  decltype(&::pcap_stats) stats = nullptr;
  decltype(&::pcap_open_offline) open_offline = nullptr;
  decltype(&::pcap_datalink) datalink = nullptr;
  decltype(&::pcap_setnonblock) setnonblock = nullptr;
  decltype(&::pcap_get_selectable_fd) get_selectable_fd = nullptr;
};

}  // namespace brellix::network::capture
