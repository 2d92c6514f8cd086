#pragma once

#include <memory>
#include <string>

// The packet-capture library (libpcap), loaded at run time so that a machine without it, or with
// an incomplete one, still runs the service and reports why the ARP monitor cannot start.
//
// One loader resolves every entry point the capture code may call, up front, and names the
// first one that is missing. The library stays loaded while any handle to it is held.
//
// Threads: `shared` may be called from any thread; a loaded library is read-only.
namespace brellix::network::capture {

struct PcapEntryPoints;

class PcapLibrary {
 public:
  // The soname Debian's libpcap0.8 package installs.
  static constexpr char kDefaultFile[] = "libpcap.so.0.8";

  ~PcapLibrary();
  PcapLibrary(const PcapLibrary&) = delete;
  PcapLibrary& operator=(const PcapLibrary&) = delete;

  // Loads `file` (a soname or a path) and resolves every entry point; null with the reason in
  // `errorText` when the file cannot be loaded or lacks an entry point.
  static std::shared_ptr<const PcapLibrary> load(const std::string& file, std::string& errorText);

  // The process-wide library, loaded on first use. A failed load is tried again at the next
  // call, so installing the library later needs no restart.
  static std::shared_ptr<const PcapLibrary> shared(std::string& errorText);

  const PcapEntryPoints& api() const { return *api_; }

 private:
  PcapLibrary(void* module, std::unique_ptr<PcapEntryPoints> api);

  void* module_;
  std::unique_ptr<PcapEntryPoints> api_;
};

}  // namespace brellix::network::capture
