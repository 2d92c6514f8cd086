#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

// The processors and memory of this machine as the custom counters report them, read from
// /sys/devices/system/cpu and /proc (the root is a parameter so tests can hand in a prepared
// tree). Topology comes from the kernel's per-CPU package and core ids, so any number of CPUs
// and any number of threads per core are counted right. Safe to call from any thread.
namespace brellix::system::hardware {

struct CpuInfoRecord {
  std::uint16_t packages = 1;
  std::uint16_t logical = 1;
  std::uint16_t cores = 1;
  // 2 one thread per core, 4 several threads per core, 3 counts without topology, 0 unknown.
  std::uint16_t topologyStatus = 0;
  std::uint16_t virtualisation = 0;  // 1 supported, 2 not, 0 other vendor
  bool isMultiCore = false;
  std::string name;
  std::uint32_t family = 0;
  std::uint32_t model = 0;
  std::uint32_t stepping = 0;
  std::uint32_t clockMhz = 0;
  bool hasAffinityError = false;  // set when the topology could not be read
};

class CpuInfo {
 public:
  explicit CpuInfo(std::filesystem::path root = "/");
  CpuInfoRecord query() const;
  // Total physical memory in MiB (MemTotal of /proc/meminfo), 0 when unreadable.
  std::uint32_t physicalMemoryMiB() const;

 private:
  std::filesystem::path root_;
};

}  // namespace brellix::system::hardware
