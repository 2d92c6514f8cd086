/*
 * Checks the CPU survey and the custom collector against a made-up machine instead of the real
 * one. A temporary directory is filled with small proc and sys trees, and its path is handed to
 * the code under test as the root, so the expected figures follow from the numbers passed to
 * makeMachine. The tree must exist before the query or the collector runs.
 */
#include "performance/performance_custom.h"

#include <gtest/gtest.h>

#include <fstream>

#include "performance/cpu_info.h"
#include "testsupport/temp_dir.h"

namespace brellix::system::performance {
namespace {

void writeFile(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  // The temporary stream closes at the end of the statement, so the text is on disk before a
  // reader opens the file.
  std::ofstream(path) << text;
}

// A machine tree with `packages` x `coresPerPackage` x `threadsPerCore` CPUs and 8 GiB.
void makeMachine(const std::filesystem::path& root, int packages, int coresPerPackage,
                 int threadsPerCore) {
  // 8388608 kB / 1024 = 8192, the figure expected for [PhysicalMemory].
  writeFile(root / "proc/meminfo", "MemTotal:        8388608 kB\nMemFree: 1 kB\n");
  // This text names two processors whatever the size of the machine, so correct counts have to
  // come from the topology files. The vmx flag is what the virtualisation check relies on.
  writeFile(root / "proc/cpuinfo",
            "processor\t: 0\nvendor_id\t: GenuineIntel\ncpu family\t: 6\nmodel\t\t: 85\n"
            "model name\t: Test CPU\nstepping\t: 4\ncpu MHz\t\t: 2100.000\nflags\t\t: fpu vmx sse\n"
            "\nprocessor\t: 1\n");
  // The CPU number runs on across packages and cores: 2 x 24 x 2 gives cpu0 to cpu95.
  int cpu = 0;
  for (int p = 0; p < packages; ++p) {
    for (int c = 0; c < coresPerPackage; ++c) {
      for (int t = 0; t < threadsPerCore; ++t, ++cpu) {
        auto dir = root / "sys/devices/system/cpu" / ("cpu" + std::to_string(cpu)) / "topology";
        writeFile(dir / "physical_package_id", std::to_string(p) + "\n");
        // Core ids start again at 0 in each package, so a core is identified by package and core
        // id together. Counting distinct core ids alone would give 24 instead of 48 for two
        // packages of 24.
        writeFile(dir / "core_id", std::to_string(c) + "\n");
      }
    }
  }
}

PerformanceCounterSpec customSpec(const std::string& text) {
  PerformanceCounterSpec spec;
  spec.setSnmpSource("host", "host", text, "", brellix::snmp::SnmpUser(), 2, nullptr);
  return spec;
}

TEST(CpuInfo, CountsPackagesCoresAndThreadsOfLargeMachines) {
  struct Case {
    int packages, cores, threads;
  };
  for (auto c : {Case{1, 1, 1}, Case{2, 24, 2}, Case{4, 16, 4}, Case{1, 40, 1}}) {
    SCOPED_TRACE(std::to_string(c.packages) + "x" + std::to_string(c.cores) + "x" +
                 std::to_string(c.threads));
    testsupport::TempDir root;
    makeMachine(root.path(), c.packages, c.cores, c.threads);
    auto record = hardware::CpuInfo(root.path()).query();
    EXPECT_EQ(record.packages, c.packages);
    // For 4 x 16 x 4 this means 64 cores and 256 logical CPUs.
    EXPECT_EQ(record.cores, c.packages * c.cores);
    EXPECT_EQ(record.logical, c.packages * c.cores * c.threads);
    EXPECT_EQ(record.isMultiCore, c.cores > 1);
    EXPECT_EQ(record.virtualisation, 1);
    EXPECT_EQ(record.name, "Test CPU");
    EXPECT_EQ(record.clockMhz, 2100u);
  }
}

TEST(PerformanceCustom, ReportsMachineFiguresNumbersAndExpressions) {
  testsupport::TempDir root;
  makeMachine(root.path(), 2, 24, 2);
  struct Case {
    const char* text;
    std::int16_t tag;
    double value;
  };
  // Tag 1 goes with whole figures and 2 with floating-point ones. "2*(3+4)" has tag 2 although 14
  // is whole, so the tag does not follow from the value alone.
  const Case cases[] = {
      {"[PhysicalMemory]", 1, 8192},
      {"[CpuCountLogical]", 1, 96},
      {"[CpuCountPhysical]", 1, 2},
      {"16", 1, 16},
      {"16.5", 2, 16.5},
      {"[Memory]", 2, 0},
      {"2*(3+4)", 2, 14},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    PerformanceCustom collector(customSpec(c.text), 4, root.path());
    EXPECT_TRUE(collector.isValid());
    EXPECT_EQ(collector.getDataType(), c.tag);
    bool error = false;
    auto values = collector.getUpdatedValues(error, true);
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(values[0].instance, L"");
    EXPECT_EQ(values[0].dataType(), c.tag);
    EXPECT_EQ(values[0].asDouble(), c.value);
    // One refresh leaves one sample under the empty instance name. A call with false as its second
    // argument then returns no values.
    EXPECT_EQ(collector.getSampleWindow(L"").samples.size(), 1u);
    EXPECT_TRUE(collector.getUpdatedValues(error, false).empty());
  }
}

}  // namespace
}  // namespace brellix::system::performance
