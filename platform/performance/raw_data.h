#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/status.h"

// Raw performance data: one self-describing block per read, holding for each requested object
// its counter definitions, its instances and, per instance, the raw counter values that a
// reader turns into rates and percentages by the counter's type. The figures come from /proc
// and /sys; the layout below is the one performance-data readers walk:
//
//   DataBlockHeader
//   per object: ObjectType, CounterDefinition x numCounters,
//               then either one CounterBlock (an object without instances) or, per instance,
//               InstanceDefinition, its UTF-16 name (8-byte aligned), CounterBlock
//
// Every length field counts bytes; every structure starts on an 8-byte boundary. Objects
// offered (index: counters):
//   2 System: 674 System Up Time, 146 Context Switches/sec, 248 Processes, 250 Threads,
//             44 Processor Queue Length
//   4 Memory: 24 Available Bytes, 1380 Available MBytes, 26 Committed Bytes,
//             28 Page Faults/sec, 40 Pages/sec, 1406 % Committed Bytes In Use
//   238 Processor (one instance per CPU and "_Total"): 6 % Processor Time, 142 % User Time,
//             144 % Privileged Time
//   230 Process (one instance per process, named by its program, and "_Total"):
//             6 % Processor Time, 142 % User Time, 144 % Privileged Time, 784 ID Process,
//             680 Thread Count, 180 Working Set, 684 Elapsed Time
//   232 Thread (instances "N" under their Process, so readers name them "process/N"):
//             46 Thread State; a block of 232 also carries its parent object 230
//   236 LogicalDisk (one instance per mounted file system, named by its mount point in
//             instance form, and "_Total"): 408 % Free Space, 410 Free Megabytes
//   510 Network Interface (one instance per interface): 388 Bytes Total/sec,
//             264 Bytes Received/sec, 506 Bytes Sent/sec, 520 Current Bandwidth, 400 Packets/sec
// Safe to call from any thread.
namespace platform::performance::raw {

// Counter types: size, kind, time base and display bits as performance-data readers decode them.
inline constexpr std::uint32_t kSizeDword = 0x00000000;
inline constexpr std::uint32_t kSizeLarge = 0x00000100;
inline constexpr std::uint32_t kSizeMask = 0x00000300;
inline constexpr std::uint32_t kDeltaCounter = 0x00400000;
inline constexpr std::uint32_t kBaseCounterBits = 0x00030000;

inline constexpr std::uint32_t kCounterRawcountHex = 0x00000000;
inline constexpr std::uint32_t kCounterLargeRawcountHex = 0x00000100;
inline constexpr std::uint32_t kCounterRawcount = 0x00010000;
inline constexpr std::uint32_t kCounterLargeRawcount = 0x00010100;
inline constexpr std::uint32_t kCounterDelta = 0x00400400;
inline constexpr std::uint32_t kCounterLargeDelta = 0x00400500;
inline constexpr std::uint32_t kSampleCounter = 0x00410400;
inline constexpr std::uint32_t kCounterQueuelen = 0x00450400;
inline constexpr std::uint32_t kCounterLargeQueuelen = 0x00450500;
inline constexpr std::uint32_t kCounter100nsQueuelen = 0x00550500;
inline constexpr std::uint32_t kCounterObjTimeQueuelen = 0x00650500;
inline constexpr std::uint32_t kCounterCounter = 0x10410400;
inline constexpr std::uint32_t kCounterBulkCount = 0x10410500;
inline constexpr std::uint32_t kRawFraction = 0x20020400;
inline constexpr std::uint32_t kLargeRawFraction = 0x20020500;
inline constexpr std::uint32_t kCounterTimer = 0x20410500;
inline constexpr std::uint32_t kPrecisionSystemTimer = 0x20470500;
inline constexpr std::uint32_t k100nsecTimer = 0x20510500;
inline constexpr std::uint32_t kPrecision100nsTimer = 0x20570500;
inline constexpr std::uint32_t kObjTimeTimer = 0x20610500;
inline constexpr std::uint32_t kPrecisionObjectTimer = 0x20670500;
inline constexpr std::uint32_t kSampleFraction = 0x20C20400;
inline constexpr std::uint32_t kCounterTimerInv = 0x21410500;
inline constexpr std::uint32_t k100nsecTimerInv = 0x21510500;
inline constexpr std::uint32_t kCounterMultiTimer = 0x22410500;
inline constexpr std::uint32_t k100nsecMultiTimer = 0x22510500;
inline constexpr std::uint32_t kCounterMultiTimerInv = 0x23410500;
inline constexpr std::uint32_t k100nsecMultiTimerInv = 0x23510500;
inline constexpr std::uint32_t kAverageTimer = 0x30020400;
inline constexpr std::uint32_t kElapsedTime = 0x30240500;
inline constexpr std::uint32_t kAverageBulk = 0x40020500;
inline constexpr std::uint32_t kSampleBase = 0x40030401;
inline constexpr std::uint32_t kAverageBase = 0x40030402;
inline constexpr std::uint32_t kRawBase = 0x40030403;
inline constexpr std::uint32_t kLargeRawBase = 0x40030500;
inline constexpr std::uint32_t kCounterMultiBase = 0x42030500;

// An object without instances stores this in numInstances.
inline constexpr std::int32_t kNoInstances = -1;

struct DataBlockHeader {
  char16_t signature[4];  // u"PERF"
  std::uint32_t littleEndian;
  std::uint32_t version;
  std::uint32_t revision;
  std::uint32_t totalByteLength;
  std::uint32_t headerLength;
  std::uint32_t numObjectTypes;
  std::int32_t defaultObject;
  std::uint16_t systemTime[8];  // UTC: year, month, weekday, day, hour, minute, second, ms
  std::uint32_t reserved;
  std::int64_t perfTime;         // ticks of perfFreq since boot
  std::int64_t perfFreq;         // ticks per second
  std::int64_t perfTime100nSec;  // 100 ns units since boot
  std::uint32_t systemNameLength;
  std::uint32_t systemNameOffset;
};
static_assert(sizeof(DataBlockHeader) == 88);

struct ObjectType {
  std::uint32_t totalByteLength;
  std::uint32_t definitionLength;  // header plus counter definitions
  std::uint32_t headerLength;
  std::uint32_t objectNameTitleIndex;
  std::uint32_t objectNameTitle;
  std::uint32_t objectHelpTitleIndex;
  std::uint32_t objectHelpTitle;
  std::uint32_t detailLevel;
  std::uint32_t numCounters;
  std::int32_t defaultCounter;
  std::int32_t numInstances;
  std::uint32_t codePage;  // 0: instance names are UTF-16
  std::int64_t perfTime;   // the object's own time base (Elapsed Time counters)
  std::int64_t perfFreq;
};
static_assert(sizeof(ObjectType) == 64);

struct CounterDefinition {
  std::uint32_t byteLength;
  std::uint32_t counterNameTitleIndex;
  std::uint32_t counterNameTitle;
  std::uint32_t counterHelpTitleIndex;
  std::uint32_t counterHelpTitle;
  std::int32_t defaultScale;
  std::uint32_t detailLevel;
  std::uint32_t counterType;
  std::uint32_t counterSize;
  std::uint32_t counterOffset;  // from the start of the counter block
};
static_assert(sizeof(CounterDefinition) == 40);

struct InstanceDefinition {
  std::uint32_t byteLength;  // header plus name, 8-byte aligned
  std::uint32_t parentObjectTitleIndex;
  std::uint32_t parentObjectInstance;
  std::int32_t uniqueId;
  std::uint32_t nameOffset;  // from the start of this definition
  std::uint32_t nameLength;  // bytes, with the terminating zero
};
static_assert(sizeof(InstanceDefinition) == 24);

struct CounterBlock {
  std::uint32_t byteLength;  // header plus counter data, 8-byte aligned
  std::uint32_t reserved;
};
static_assert(sizeof(CounterBlock) == 8);

// What a block is built from: the reader fills these from /proc, tests by hand.
struct RawValue {
  std::uint64_t value = 0;
  std::uint32_t multiCount = 0;  // multi-timer types only: stored after the value
  RawValue() = default;
  RawValue(std::uint64_t v) : value(v) {}  // NOLINT: values read naturally as numbers
  RawValue(std::uint64_t v, std::uint32_t m) : value(v), multiCount(m) {}
};

struct RawCounter {
  std::uint32_t index = 0;
  std::uint32_t type = 0;
};

struct RawInstance {
  std::u16string name;
  std::uint32_t parentObjectIndex = 0;  // 0: no parent
  std::uint32_t parentInstance = 0;     // position among the parent object's instances
  std::vector<RawValue> values;         // one per counter, in counter order
};

struct RawObject {
  std::uint32_t index = 0;
  std::int64_t perfTime = 0;
  std::int64_t perfFreq = 0;
  std::vector<RawCounter> counters;
  bool hasInstances = false;
  std::vector<RawInstance> instances;  // hasInstances
  std::vector<RawValue> values;        // !hasInstances: one per counter
};

struct RawTimes {
  std::int64_t perfTime = 0;
  std::int64_t perfFreq = 1;
  std::int64_t perfTime100nSec = 0;
};

// Lays the objects out as one block. kStatusInvalidArgument when an object's values do not
// match its counters.
Result<std::vector<std::uint8_t>> buildRawDataBlock(const RawTimes& times,
                                                    const std::vector<RawObject>& objects);

// Reads the objects named by `indexList` (decimal indexes separated by blanks, e.g. "238" or
// "2 238") from this machine. Unknown indexes are skipped; kStatusNoObject when none is known.
Result<std::vector<std::uint8_t>> readRawDataBlock(std::string_view indexList);

// The objects and counters of the raw data, by index, for name look-ups.
struct RawCounterInfo {
  std::uint32_t index;
  const char* name;
  std::uint32_t type;
};
struct RawObjectInfo {
  std::uint32_t index;
  const char* name;
  bool hasInstances;
  std::vector<RawCounterInfo> counters;
};
const std::vector<RawObjectInfo>& rawCatalog();

}  // namespace platform::performance::raw
