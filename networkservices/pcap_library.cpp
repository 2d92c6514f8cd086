/*
 * Loads libpcap with dlopen and hands out a table of its functions, so the capture code calls
 * through pointers instead of linking to the library. A load either resolves the whole table or
 * closes the module again and returns null with a text naming the cause. The resulting object owns
 * the module handle and the table together, and shared pointers to it decide when the module is
 * closed. One instance is kept for the process behind a mutex.
 */
#include "networkservices/pcap_library.h"

#include <dlfcn.h>

#include <mutex>

#include "networkservices/pcap_entry_points.h"

namespace brellix::network::capture {
namespace {

std::string notFoundText(const std::string& file, const char* reason) {
  return "Free packet capture library libpcap not found. Please install libpcap 1.0 or later "
         "(Debian package libpcap0.8). Unable to locate " +
         file + " (" + (reason != nullptr ? reason : "unknown reason") + ").";
}

// The caller passes only one name, so a file lacking several functions is reported by a single one
// of them.
std::string incompleteText(const std::string& file, const char* missing) {
  return "Unable to locate all required entry points in " + file +
         ". Please make sure you have version 1.0 or later of libpcap installed. Missing: " +
         missing + ".";
}

// Resolves `name` into `slot`; false when the library does not export it.
template <typename Function>
bool resolve(void* module, const char* name, Function& slot) {
  slot = reinterpret_cast<Function>(::dlsym(module, name));
  return slot != nullptr;
}

}  // namespace

// Takes over a handle that dlopen returned non-null; from here on only the destructor closes it.
PcapLibrary::PcapLibrary(void* module, std::unique_ptr<PcapEntryPoints> api)
    : module_(module), api_(std::move(api)) {}

// Runs when the last shared pointer goes. Pointers copied out of the table must not be called
// after that, since they lead into the module closed here.
PcapLibrary::~PcapLibrary() {
  // A failing dlclose leaves the module mapped, which is harmless at this point.
  (void)::dlclose(module_);
}

std::shared_ptr<const PcapLibrary> PcapLibrary::load(const std::string& file,
                                                     std::string& errorText) {
  // RTLD_NOW makes unresolved symbols of the library fail here, where they can be reported, and
  // not at a later call. RTLD_LOCAL keeps its symbols from serving libraries loaded afterwards.
  void* module = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    errorText = notFoundText(file, ::dlerror());
    return nullptr;
  }
  auto api = std::make_unique<PcapEntryPoints>();
  struct Entry {
    const char* name;
    bool isResolved;
  };
  PcapEntryPoints& p = *api;
  // Building this array does the resolving: each initialiser fills its slot in the table and
  // records whether that worked. With pcap_create and pcap_stats both absent, the loop below
  // reports pcap_create, which is listed first.
  const Entry entries[] = {
      {"pcap_findalldevs", resolve(module, "pcap_findalldevs", p.findalldevs)},
      {"pcap_freealldevs", resolve(module, "pcap_freealldevs", p.freealldevs)},
      {"pcap_open_live", resolve(module, "pcap_open_live", p.open_live)},
      {"pcap_next_ex", resolve(module, "pcap_next_ex", p.next_ex)},
      {"pcap_sendpacket", resolve(module, "pcap_sendpacket", p.sendpacket)},
      {"pcap_close", resolve(module, "pcap_close", p.close)},
      {"pcap_create", resolve(module, "pcap_create", p.create)},
      {"pcap_activate", resolve(module, "pcap_activate", p.activate)},
      {"pcap_set_snaplen", resolve(module, "pcap_set_snaplen", p.set_snaplen)},
      {"pcap_set_promisc", resolve(module, "pcap_set_promisc", p.set_promisc)},
      {"pcap_set_timeout", resolve(module, "pcap_set_timeout", p.set_timeout)},
      {"pcap_set_buffer_size", resolve(module, "pcap_set_buffer_size", p.set_buffer_size)},
      {"pcap_geterr", resolve(module, "pcap_geterr", p.geterr)},
      {"pcap_compile", resolve(module, "pcap_compile", p.compile)},
      {"pcap_setfilter", resolve(module, "pcap_setfilter", p.setfilter)},
      {"pcap_freecode", resolve(module, "pcap_freecode", p.freecode)},
      {"pcap_stats", resolve(module, "pcap_stats", p.stats)},
      {"pcap_open_offline", resolve(module, "pcap_open_offline", p.open_offline)},
      {"pcap_datalink", resolve(module, "pcap_datalink", p.datalink)},
      {"pcap_setnonblock", resolve(module, "pcap_setnonblock", p.setnonblock)},
      {"pcap_get_selectable_fd", resolve(module, "pcap_get_selectable_fd", p.get_selectable_fd)},
  };
  for (const Entry& entry : entries) {
    if (!entry.isResolved) {
      errorText = incompleteText(file, entry.name);
      (void)::dlclose(module);  // released once, as nothing of it is kept
      return nullptr;
    }
  }
  // The constructor is private, which rules out std::make_shared. Moving the pointer leaves the
  // table at its heap address.
  return std::shared_ptr<const PcapLibrary>(new PcapLibrary(module, std::move(api)));
}

// The mutex is held during the load, so threads arriving together get one instance. The static
// pointer is itself a holder, which keeps a loaded library in place when all captures are gone.
std::shared_ptr<const PcapLibrary> PcapLibrary::shared(std::string& errorText) {
  static std::mutex mutex;
  static std::shared_ptr<const PcapLibrary> library;
  std::scoped_lock lock(mutex);
  if (!library) library = load(kDefaultFile, errorText);
  return library;
}

}  // namespace brellix::network::capture
