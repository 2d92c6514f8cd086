/*
 * Checks the raw performance data block in two ways: a block built from objects with known
 * numbers, and blocks read from the running machine. Both go through parse(), which walks the
 * bytes from header to objects to instances and returns the objects keyed by title index. The
 * tests then find a value by adding a counter definition's offset to the offset of a counter
 * block. The last test looks up counter names by index and needs no block.
 */
#include "platform/performance/raw_data.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <string>

#include "platform/performance/performance.h"

namespace platform::performance::raw {
namespace {

// Copies the bytes out rather than casting the pointer, so an offset need not be aligned for T.
template <typename T>
T at(const std::vector<std::uint8_t>& block, std::size_t offset) {
  EXPECT_LE(offset + sizeof(T), block.size());
  T value{};
  std::memcpy(&value, block.data() + offset, sizeof value);
  return value;
}

// A reader of the layout written from the format's description, independent of the builder.
struct ParsedObject {
  ObjectType header{};
  std::vector<CounterDefinition> counters;
  std::map<std::u16string, std::size_t> counterBlocks;  // instance name -> block offset
  std::vector<std::u16string> names;
  // Set just for an object without instances, whose one counter block follows its definitions;
  // otherwise it stays 0 and counterBlocks is filled.
  std::size_t singleBlock = 0;
};

std::map<std::uint32_t, ParsedObject> parse(const std::vector<std::uint8_t>& block) {
  std::map<std::uint32_t, ParsedObject> objects;
  const auto header = at<DataBlockHeader>(block, 0);
  EXPECT_EQ(std::u16string(header.signature, 4), u"PERF");
  EXPECT_EQ(header.totalByteLength, block.size());
  std::size_t objectStart = header.headerLength;
  for (std::uint32_t i = 0; i < header.numObjectTypes; ++i) {
    ParsedObject object;
    object.header = at<ObjectType>(block, objectStart);
    for (std::uint32_t c = 0; c < object.header.numCounters; ++c) {
      // Definitions lie 40 bytes apart after the object header, so the third one (c = 2) begins 80
      // bytes past it.
      object.counters.push_back(
          at<CounterDefinition>(block, objectStart + object.header.headerLength + 40 * c));
    }
    // definitionLength spans the object header and its counter definitions, so this is where the
    // first instance or the single counter block begins.
    std::size_t position = objectStart + object.header.definitionLength;
    if (object.header.numInstances == kNoInstances) {
      object.singleBlock = position;
    } else {
      for (std::int32_t n = 0; n < object.header.numInstances; ++n) {
        const auto instance = at<InstanceDefinition>(block, position);
        // nameLength counts bytes and includes the terminator: "C:" takes 6 bytes, and 6 / 2 - 1
        // gives its 2 characters.
        std::u16string name(instance.nameLength / 2 - 1, u'\0');
        std::memcpy(name.data(), block.data() + position + instance.nameOffset, name.size() * 2);
        const std::size_t counterBlock = position + instance.byteLength;
        object.counterBlocks[name] = counterBlock;
        object.names.push_back(name);
        // An instance and its counter block form a pair, and the next pair starts where this block
        // ends. A wrong length in either would shift the names and values read after it.
        position = counterBlock + at<CounterBlock>(block, counterBlock).byteLength;
      }
    }
    objects[object.header.objectNameTitleIndex] = object;
    objectStart += object.header.totalByteLength;
  }
  // The objects' lengths must add up to the exact end of the block, with no gap or surplus.
  EXPECT_EQ(objectStart, block.size());
  return objects;
}

TEST(RawData, BuiltBlockFollowsTheLayout) {
  RawObject disk{
      236,  0,  0, {{408, kLargeRawFraction}, {409, kLargeRawBase}, {410, kCounterRawcount}},
      true, {}, {}};
  disk.instances.push_back({u"C:", 0, 0, {RawValue(25), RawValue(100), RawValue(25)}});
  disk.instances.push_back({u"_Total", 0, 0, {RawValue(40), RawValue(200), RawValue(40)}});
  RawObject timers{999, 77, 10, {{1, kCounterRawcount}, {2, kCounterMultiTimer}}, false, {}, {}};
  // The second argument, 3, is the extra number of a multi timer; it is read back below as the 32
  // bits right after the 64-bit value.
  timers.values = {RawValue(7), RawValue(0x1122334455667788ull, 3)};
  auto block = buildRawDataBlock({100, 10, 1000}, {disk, timers});
  ASSERT_TRUE(block.isOk()) << block.status().message();

  const auto objects = parse(*block);
  ASSERT_EQ(objects.size(), 2u);
  const ParsedObject& parsedDisk = objects.at(236);
  EXPECT_EQ(parsedDisk.names, (std::vector<std::u16string>{u"C:", u"_Total"}));
  ASSERT_EQ(parsedDisk.counters.size(), 3u);
  const std::size_t c = parsedDisk.counterBlocks.at(u"C:");
  EXPECT_EQ(at<std::uint64_t>(*block, c + parsedDisk.counters[0].counterOffset), 25u);
  EXPECT_EQ(at<std::uint64_t>(*block, c + parsedDisk.counters[1].counterOffset), 100u);
  EXPECT_EQ(at<std::uint32_t>(*block, c + parsedDisk.counters[2].counterOffset), 25u);
  // A 64-bit value has to start on a multiple of 8 within its counter block.
  EXPECT_EQ(parsedDisk.counters[0].counterOffset % 8, 0u);

  const ParsedObject& parsedTimers = objects.at(999);
  EXPECT_EQ(parsedTimers.header.numInstances, kNoInstances);
  EXPECT_EQ(parsedTimers.header.perfTime, 77);
  const auto& multi = parsedTimers.counters[1];
  EXPECT_EQ(at<std::uint64_t>(*block, parsedTimers.singleBlock + multi.counterOffset),
            0x1122334455667788ull);
  EXPECT_EQ(at<std::uint32_t>(*block, parsedTimers.singleBlock + multi.counterOffset + 8), 3u);

  // One counter is defined but two values are given, so the builder must refuse the object instead
  // of dropping a value.
  RawObject wrong{5, 0, 0, {{1, kCounterRawcount}}, false, {}, {RawValue(1), RawValue(2)}};
  auto refused = buildRawDataBlock({}, {wrong});
  ASSERT_FALSE(refused.isOk());
  EXPECT_EQ(refused.status().code(), kStatusInvalidArgument);
}

TEST(RawData, ReadsThisMachinesObjects) {
  auto block = readRawDataBlock("238 4 2 236 510");
  ASSERT_TRUE(block.isOk()) << block.status().message();
  const auto objects = parse(*block);
  ASSERT_EQ(objects.size(), 5u);
  const auto& cpus = objects.at(238).names;
  // At least one processor plus the total, which has to come last.
  ASSERT_GE(cpus.size(), 2u);
  EXPECT_EQ(cpus.back(), u"_Total");
  EXPECT_EQ(cpus.front(), u"0");
  EXPECT_EQ(objects.at(2).header.numInstances, kNoInstances);

  // Available Bytes against the kernel's own figure read just after.
  const ParsedObject& memory = objects.at(4);
  const auto available =
      at<std::uint64_t>(*block, memory.singleBlock + memory.counters[0].counterOffset);
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  // When the key matches, the loop stops before ignore(), so kib keeps that line's figure. On
  // other lines ignore() skips the rest, such as the unit.
  std::uint64_t kib = 0;
  while (meminfo >> key >> kib && key != "MemAvailable:") meminfo.ignore(256, '\n');
  // The file counts in KiB and the counter in bytes. Memory use moves between the two readings,
  // hence the margin of 5 percent.
  EXPECT_NEAR(static_cast<double>(available), kib * 1024.0, kib * 1024.0 * 0.05);
}

TEST(RawData, ThreadsComeWithTheirParentProcessesAndUnknownIndexesFail) {
  auto block = readRawDataBlock("232");
  ASSERT_TRUE(block.isOk()) << block.status().message();
  const auto objects = parse(*block);
  // Only 232 was asked for; object 230 has to come along with it.
  ASSERT_TRUE(objects.contains(230));
  const auto& threads = objects.at(232);
  ASSERT_GT(threads.names.size(), 0u);

  // Neither an unknown number nor a word that is no number yields an empty block; the request
  // fails.
  auto unknown = readRawDataBlock("999 abc");
  ASSERT_FALSE(unknown.isOk());
  EXPECT_EQ(unknown.status().code(), kStatusNoObject);
}

TEST(RawData, NamesOfRawCountersResolve) {
  const std::vector<std::pair<std::uint32_t, std::string>> names = {
      {238, "Processor"},   {6, "% Processor Time"},  {24, "Available Bytes"},
      {236, "LogicalDisk"}, {388, "Bytes Total/sec"}, {674, "System Up Time"}};
  for (const auto& [index, name] : names) {
    SCOPED_TRACE(index);
    auto found = lookupNameByIndex("", index);
    ASSERT_TRUE(found.isOk()) << found.status().message();
    EXPECT_EQ(*found, name);
  }
}

}  // namespace
}  // namespace platform::performance::raw
