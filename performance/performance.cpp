/*
 * Fetches a raw performance data block for one object, finds the wanted counter in it and turns
 * pairs of raw samples into values per instance. getUpdatedValues drives the cycle:
 * readCounterSamples fetches a block and lists its instances, readInstanceSample fills the earlier
 * or later half of a pair, and refreshInstance calculates, stores and moves later into earlier.
 * Positions inside the block are byte offsets into block_ and hold only until the next fetch
 * replaces it. The constructor takes a first reading when the spec is configured, so that the next
 * one has something to be compared with.
 */
#include "performance/performance.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <sstream>

#include "foundation/string_helpers.h"
#include "platform/performance/raw_data.h"
#include "servicecore/logging_file.h"

namespace brellix::system::performance {
namespace raw = platform::performance::raw;

namespace {

constexpr std::uint32_t kProcessObjectIndex = 230;
// getInstanceName cuts each name it decodes to this length, so names that differ only beyond it
// become duplicates and are numbered by buildInstanceList.
constexpr std::size_t kMaxNameCharacters = 511;
constexpr std::string_view kComponent = "brellix::system::performance::Performance::";

// These types carry a 32-bit multiCount eight bytes after the start of their value; readRawSample
// fetches it for them alone.
bool isMultiTimer(std::uint32_t type) {
  return type == raw::kCounterMultiTimer || type == raw::kCounterMultiTimerInv ||
         type == raw::k100nsecMultiTimer || type == raw::k100nsecMultiTimerInv;
}

// Default stream formatting keeps six significant digits, so 1234567 becomes 1.23457e+06. That
// suits log lines, not values that are stored or returned.
std::string numberText(double value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

}  // namespace

// Bounds-checked reads of the raw block: every structure is copied out only when it lies
// wholly inside the block.
class Performance::BlockView {
 public:
  explicit BlockView(const std::vector<std::uint8_t>& block) : block_(block) {}

  template <typename T>
  std::optional<T> read(std::size_t offset) const {
    // The offset is tested first because the subtraction is unsigned: with a 100-byte block and
    // offset 104 it would wrap to a huge number and pass. Offset 96 leaves 4 bytes, enough for a
    // 32-bit value but not for a 64-bit one.
    if (offset > block_.size() || block_.size() - offset < sizeof(T)) return std::nullopt;
    T value;
    // Offsets come from the data and need not suit the alignment of T, so the bytes are copied
    // instead of being read through a cast pointer.
    std::memcpy(&value, block_.data() + offset, sizeof(T));
    return value;
  }
  bool contains(std::size_t offset, std::size_t length) const {
    return offset <= block_.size() && block_.size() - offset >= length;
  }
  // Makes no check of its own; the caller first tests the whole range with contains, as nameAt
  // does.
  const std::uint8_t* at(std::size_t offset) const { return block_.data() + offset; }

 private:
  // Held by reference, so a view must not outlive the vector it was made from.
  const std::vector<std::uint8_t>& block_;
};

// An empty reader selects raw::readRawDataBlock. With an unconfigured spec nothing is read here
// and the indexes are not set.
Performance::Performance(const PerformanceCounterSpec& spec, std::uint32_t windowCapacity,
                         std::int32_t monitoringIntervalSeconds, logging::LoggingFile* logger,
                         RawDataReader reader, std::uint16_t processorCount, Clock clock)
    : spec_(spec),
      monitoringIntervalSeconds_(monitoringIntervalSeconds),
      reader_(reader ? std::move(reader) : RawDataReader(raw::readRawDataBlock)) {
  windowCapacity_ = windowCapacity;
  logger_ = logger;
  setClock(std::move(clock));
  if (spec_.isConfigured()) {
    isValid_ = true;
    objectIndex_ = spec_.objectIndex();
    counterIndex_ = spec_.counterIndex();
    // Fills the earlier half of each pair. The first getUpdatedValues can then calculate, but
    // while lastCheck_ is still 0 its result is discarded; the second call compares the readings
    // of the first and second calls.
    readCounterSamples();
  }
  // Zero means ask the system. sysconf returns -1 on failure, and the floor of 1 keeps the count
  // usable as a divisor in getCalculatedValue.
  processorCount_ = processorCount != 0
                        ? processorCount
                        : static_cast<std::uint16_t>(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)));
}

void Performance::logText(std::string_view method, std::int32_t level, const std::wstring& instance,
                          std::string_view text, std::string_view detail) const {
  // Leaving before the line is built keeps disabled levels cheap and makes a null logger valid.
  if (logger_ == nullptr || !logger_->isLevelEnabled(level)) return;
  std::string line = toNarrow(spec_.objectName()) + "\\" + toNarrow(spec_.counterName());
  line += instance.empty() ? ": " : " (" + toNarrow(instance) + "): ";
  line.append(text).append(": ").append(detail);
  logger_->log(std::string(kComponent) + std::string(method), level, line);
}

void Performance::logValue(std::string_view method, std::int32_t level,
                           const std::wstring& instance, std::string_view text,
                           double value) const {
  logText(method, level, instance, text, numberText(value));
}

bool Performance::getRawPerformanceDataBlockFromRegistry() {
  logText("getRawPerformanceDataBlockFromRegistry", 3, {}, "Retrieve perf data block now", "");
  const std::string indexText = std::to_string(objectIndex_);
  platform::Result<std::vector<std::uint8_t>> read = reader_(indexText);
  if (!read.isOk()) {
    std::ostringstream error;
    error << "RegQueryValueEx failed with 0x" << std::hex << read.status().code() << " ("
          << read.status().message() << ")";
    // Must be set before the log call below, which reads it back through getErrorText.
    setErrorText(error.str());
    // The previous block is dropped so that a failed fetch cannot pass for fresh data;
    // getObjectPointer tests hasBlock_ for this.
    block_.clear();
    hasBlock_ = false;
    logText("getRawPerformanceDataBlockFromRegistry", 1, {}, "Unable to retrieve performance data",
            getErrorText());
    return false;
  }
  block_ = std::move(*read);
  hasBlock_ = true;
  return true;
}

// Walks the objects from the end of the data header, each totalByteLength bytes after the one
// before, and returns the byte offset of the first with this title index. A header or object that
// does not fit in the block ends the search without a result.
std::optional<std::size_t> Performance::getObjectPointer(std::uint32_t objectIndex) const {
  if (!hasBlock_) {
    logText("getObjectPointer", 1, {}, "Data header is NULL", "");
    return std::nullopt;
  }
  const BlockView view(block_);
  const auto header = view.read<raw::DataBlockHeader>(0);
  if (!header) return std::nullopt;
  std::size_t position = header->headerLength;
  for (std::uint32_t i = 0; i < header->numObjectTypes; ++i) {
    const auto object = view.read<raw::ObjectType>(position);
    if (!object) return std::nullopt;
    if (object->objectNameTitleIndex == objectIndex) return position;
    if (object->totalByteLength == 0) return std::nullopt;  // would loop on the same object
    position += object->totalByteLength;
  }
  return std::nullopt;
}

// Definitions sit back to back behind the object header. The result is an offset, not a copy,
// because readRawSample also needs the definition that follows the one found.
std::optional<std::size_t> Performance::findCounterDefinition(std::size_t object,
                                                              std::uint32_t counterIndex) const {
  const BlockView view(block_);
  const auto header = view.read<raw::ObjectType>(object);
  if (!header) return std::nullopt;
  for (std::uint32_t i = 0; i < header->numCounters; ++i) {
    const std::size_t position = object + header->headerLength + i * sizeof(raw::CounterDefinition);
    const auto definition = view.read<raw::CounterDefinition>(position);
    if (!definition) return std::nullopt;
    if (definition->counterNameTitleIndex == counterIndex) return position;
  }
  return std::nullopt;
}

// Returns the instance's own name, or parent/own when it refers to a parent that can be found,
// such as app/0 for instance 0 of app. Only one level of parent is followed and no # number is
// added here. An empty name is a valid result; nullopt means that a structure or name did not fit
// in the block.
std::optional<std::wstring> Performance::getInstanceName(std::size_t object, std::size_t instance) {
  const BlockView view(block_);
  const auto objectHeader = view.read<raw::ObjectType>(object);
  const auto definition = view.read<raw::InstanceDefinition>(instance);
  if (!objectHeader || !definition) return std::nullopt;

  auto nameAt = [&](std::size_t start, const raw::InstanceDefinition& def,
                    std::uint32_t codePage) -> std::optional<std::wstring> {
    const std::size_t offset = start + def.nameOffset;
    std::wstring name;
    if (codePage == 0) {
      // nameLength counts bytes, two per character here, so 12 gives at most 6 characters; a zero
      // character ends the name sooner.
      const std::size_t characters = std::min<std::size_t>(def.nameLength / 2, kMaxNameCharacters);
      if (!view.contains(offset, characters * 2)) return std::nullopt;
      for (std::size_t i = 0; i < characters; ++i) {
        char16_t c;
        std::memcpy(&c, view.at(offset + 2 * i), 2);
        if (c == 0) break;
        name.push_back(static_cast<wchar_t>(c));
      }
      return name;
    }
    const std::size_t bytes = std::min<std::size_t>(def.nameLength, 2 * kMaxNameCharacters);
    if (!view.contains(offset, bytes)) return std::nullopt;
    std::string narrow(reinterpret_cast<const char*>(view.at(offset)), bytes);
    // Without a zero byte find returns npos, and substr then keeps the whole text.
    narrow = narrow.substr(0, narrow.find('\0'));
    name = codePage == 65001 ? toWide(narrow) : std::wstring(narrow.begin(), narrow.end());
    if (name.size() > kMaxNameCharacters) name.resize(kMaxNameCharacters);
    return name;
  };

  std::optional<std::wstring> name = nameAt(instance, *definition, objectHeader->codePage);
  if (!name) {
    setErrorText("ConvertNameToUnicode for instance failed");
    return std::nullopt;
  }
  if (definition->parentObjectTitleIndex == 0) return name;

  // The parent object need not be in the block; the instance then keeps its own name.
  const std::optional<std::size_t> parentObject =
      getObjectPointer(definition->parentObjectTitleIndex);
  if (!parentObject) return name;
  const auto parentHeader = view.read<raw::ObjectType>(*parentObject);
  if (!parentHeader || parentHeader->numInstances <= 0 ||
      definition->parentObjectInstance >= static_cast<std::uint32_t>(parentHeader->numInstances)) {
    return name;
  }
  std::size_t position = *parentObject + parentHeader->definitionLength;
  // Definitions and counter blocks vary in length, so the parent is reached step by step. The loop
  // needs no bound of its own: the wanted index was checked against numInstances, and a zero
  // length or a read outside the block leaves with the plain name.
  for (std::uint32_t i = 0;; ++i) {
    const auto parentDefinition = view.read<raw::InstanceDefinition>(position);
    if (!parentDefinition) return name;
    if (i == definition->parentObjectInstance) {
      std::optional<std::wstring> parentName =
          nameAt(position, *parentDefinition, parentHeader->codePage);
      if (!parentName) {
        setErrorText("ConvertNameToUnicode for parent instance failed.");
        return std::nullopt;
      }
      return *parentName + L"/" + *name;
    }
    const auto counterBlock = view.read<raw::CounterBlock>(position + parentDefinition->byteLength);
    if (!counterBlock || parentDefinition->byteLength == 0 || counterBlock->byteLength == 0) {
      return name;
    }
    position += parentDefinition->byteLength + counterBlock->byteLength;
  }
}

// Lists the instances of the current block under distinguishing names and notes where each one's
// counter block starts. Both containers are emptied first because those offsets belong to one
// block only. A zero length or a structure outside the block ends the walk, keeping the entries
// found so far.
void Performance::buildInstanceList() {
  instances_.clear();
  listedBlocks_.clear();
  const std::optional<std::size_t> object = getObjectPointer(objectIndex_);
  if (!object) return;
  listedObject_ = *object;
  const BlockView view(block_);
  const auto header = view.read<raw::ObjectType>(*object);
  if (!header || header->numInstances <= 0) return;
  std::map<std::wstring, int> seen;
  std::size_t position = *object + header->definitionLength;
  for (std::int32_t i = 0; i < header->numInstances; ++i) {
    const auto definition = view.read<raw::InstanceDefinition>(position);
    if (!definition || definition->byteLength == 0) return;
    const auto counterBlock = view.read<raw::CounterBlock>(position + definition->byteLength);
    if (!counterBlock || counterBlock->byteLength == 0) return;
    std::optional<std::wstring> name = getInstanceName(*object, position);
    if (name && !name->empty()) {
      // The post-increment yields 0 for the first use of a name, which stays bare, then 1, 2 and
      // so on: three instances called app are listed as app, app#1 and app#2.
      const int count = seen[*name]++;
      instances_.push_back(count == 0 ? *name : *name + L"#" + std::to_wstring(count));
      listedBlocks_.emplace(instances_.back(), position + definition->byteLength);
    }
    // Unnamed instances are stepped over too. With a definition of 80 bytes and a counter block of
    // 40, the next instance starts 120 bytes further on.
    position += definition->byteLength + counterBlock->byteLength;
  }
}

// Reverses the numbering of buildInstanceList by counting raw names in block order: app#2 becomes
// name app with index 2, which is the third app. The result is the offset of the instance
// definition, not of its counter block.
std::optional<std::size_t> Performance::findInstanceByName(std::size_t object,
                                                           const std::wstring& wanted) {
  std::wstring name = wanted;
  long index = 0;
  const std::size_t hash = name.find(L'#');
  if (hash != std::wstring::npos) {
    index = std::wcstol(name.c_str() + hash + 1, nullptr, 10);
    if (index != 0) {
      // The suffix is rebuilt from the parsed number and cut only when the name ends in exactly
      // that text. A # with no number behind it, as in c#, parses as 0 and the whole name is
      // searched for.
      const std::wstring suffix = L"#" + std::to_wstring(index);
      if (name.size() >= suffix.size() &&
          name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
        name.resize(name.size() - suffix.size());
      }
    }
  }
  const BlockView view(block_);
  const auto header = view.read<raw::ObjectType>(object);
  if (!header || header->numInstances <= 0) return std::nullopt;
  long matches = 0;
  std::size_t position = object + header->definitionLength;
  for (std::int32_t i = 0; i < header->numInstances; ++i) {
    const auto definition = view.read<raw::InstanceDefinition>(position);
    if (!definition || definition->byteLength == 0) return std::nullopt;
    const auto counterBlock = view.read<raw::CounterBlock>(position + definition->byteLength);
    if (!counterBlock || counterBlock->byteLength == 0) return std::nullopt;
    std::optional<std::wstring> candidate = getInstanceName(object, position);
    if (candidate && *candidate == name) {
      if (matches == index) return position;
      ++matches;
    }
    position += definition->byteLength + counterBlock->byteLength;
  }
  return std::nullopt;
}

std::optional<std::size_t> Performance::findCounterBlock(std::size_t object,
                                                         const std::wstring& name) {
  const BlockView view(block_);
  const auto header = view.read<raw::ObjectType>(object);
  if (!header) return std::nullopt;
  // Such an object is taken to have a single counter block directly behind its definitions, so the
  // name is not looked at. This is how a counter without instances is read with an empty instance
  // part.
  if (header->numInstances == 0 || header->numInstances == raw::kNoInstances) {
    const std::size_t position = object + header->definitionLength;
    if (!view.read<raw::CounterBlock>(position)) return std::nullopt;
    return position;
  }
  if (header->numInstances < raw::kNoInstances || name.empty()) return std::nullopt;
  // Names as listed by the last read are found at once; a search by name walks the object.
  if (object == listedObject_) {
    // The stored offsets belong to listedObject_, hence the test around this lookup. They already
    // point at the counter block, while the fallback below finds the instance and must add its
    // byteLength.
    if (auto listed = listedBlocks_.find(name); listed != listedBlocks_.end()) {
      return listed->second;
    }
  }
  const std::optional<std::size_t> instance = findInstanceByName(object, name);
  if (!instance) return std::nullopt;
  const auto definition = view.read<raw::InstanceDefinition>(*instance);
  const std::size_t position = *instance + definition->byteLength;
  if (!view.read<raw::CounterBlock>(position)) return std::nullopt;
  return position;
}

// Copies one counter's raw value into sample, with the time, base or frequency that its type needs
// in getCalculatedValue. Fields the type does not use are not touched, so the caller passes a
// freshly reset sample. False means that a structure or the value lies outside its bounds.
bool Performance::readRawSample(std::size_t object, std::size_t counterDefinition,
                                std::size_t counterBlock, RawCounterSample& sample) const {
  const BlockView view(block_);
  const auto dataBlock = view.read<raw::DataBlockHeader>(0);
  const auto objectHeader = view.read<raw::ObjectType>(object);
  const auto definition = view.read<raw::CounterDefinition>(counterDefinition);
  const auto blockHeader = view.read<raw::CounterBlock>(counterBlock);
  if (!dataBlock || !objectHeader || !definition || !blockHeader) return false;

  const std::uint32_t type = definition->counterType;
  const bool isLarge = (type & raw::kSizeMask) == raw::kSizeLarge;
  // A counter's data lies inside its own counter block.
  auto readAt = [&](std::uint32_t offset, bool large) -> std::optional<std::uint64_t> {
    const std::size_t width = large ? 8 : 4;
    // As in BlockView, the offset is compared before the unsigned subtraction. In a counter block
    // of 24 bytes, offset 16 can hold a 64-bit value and offset 20 only a 32-bit one.
    if (offset > blockHeader->byteLength || blockHeader->byteLength - offset < width) {
      return std::nullopt;
    }
    if (large) return view.read<std::uint64_t>(counterBlock + offset);
    const auto value = view.read<std::uint32_t>(counterBlock + offset);
    return value ? std::optional<std::uint64_t>(*value) : std::nullopt;
  };

  sample.counterType = type;
  const std::optional<std::uint64_t> value = readAt(definition->counterOffset, isLarge);
  if (!value) return false;
  sample.value = *value;

  // The base value of a fraction or average is the counter that follows this one.
  auto baseValue = [&](bool large) -> std::int64_t {
    // The next definition counts only if it still belongs to this object and has all the base bits
    // set; otherwise the base is 0. The bound matters because the bytes after the last definition
    // are instance or counter data, not another definition.
    const std::size_t next = counterDefinition + sizeof(raw::CounterDefinition);
    if (next + sizeof(raw::CounterDefinition) >
        object + objectHeader->headerLength +
            objectHeader->numCounters * sizeof(raw::CounterDefinition)) {
      return 0;
    }
    const auto base = view.read<raw::CounterDefinition>(next);
    if (!base || (base->counterType & raw::kBaseCounterBits) != raw::kBaseCounterBits) return 0;
    return static_cast<std::int64_t>(readAt(base->counterOffset, large).value_or(0));
  };

  switch (type) {
    case raw::kCounterCounter:
    case raw::kSampleCounter:
    case raw::kCounterBulkCount:
      sample.timeOrBase = dataBlock->perfTime;
      sample.frequency = dataBlock->perfFreq;
      break;
    case raw::kCounterQueuelen:
    case raw::kCounterLargeQueuelen:
    case raw::kCounterTimer:
    case raw::kCounterTimerInv:
      sample.timeOrBase = dataBlock->perfTime;
      break;
    case raw::kCounter100nsQueuelen:
      sample.timeOrBase = dataBlock->perfTime100nSec;
      break;
    case raw::kCounterObjTimeQueuelen:
    case raw::kObjTimeTimer:
      sample.timeOrBase = objectHeader->perfTime;
      break;
    // The flag gives the width of the base: 4 bytes here, 8 for the large and precision types
    // below.
    case raw::kRawFraction:
    case raw::kSampleFraction:
      sample.timeOrBase = baseValue(false);
      break;
    case raw::kLargeRawFraction:
    case raw::kPrecisionSystemTimer:
    case raw::kPrecision100nsTimer:
    case raw::kPrecisionObjectTimer:
      sample.timeOrBase = baseValue(true);
      break;
    case raw::k100nsecTimer:
    case raw::k100nsecTimerInv:
    case raw::k100nsecMultiTimer:
    case raw::k100nsecMultiTimerInv:
      sample.timeOrBase = dataBlock->perfTime100nSec;
      break;
    case raw::kCounterMultiTimer:
    case raw::kCounterMultiTimerInv:
      sample.timeOrBase = dataBlock->perfTime;
      sample.frequency = dataBlock->perfFreq;
      break;
    case raw::kAverageTimer:
      // An average timer needs both: the base counts the operations and the frequency turns ticks
      // into seconds.
      sample.timeOrBase = baseValue(false);
      sample.frequency = dataBlock->perfFreq;
      break;
    case raw::kAverageBulk:
      sample.timeOrBase = baseValue(false);
      break;
    case raw::kElapsedTime:
      sample.timeOrBase = objectHeader->perfTime;
      sample.frequency = objectHeader->perfFreq;
      break;
    case raw::kCounterRawcountHex:
    case raw::kCounterRawcount:
    case raw::kCounterDelta:
    case raw::kCounterLargeRawcountHex:
    case raw::kCounterLargeRawcount:
    case raw::kCounterLargeDelta:
      break;
    default:
      // Base types and types this collector does not calculate carry no value.
      sample.value = 0;
      break;
  }
  if (isMultiTimer(type)) {
    // If these four bytes do not fit in the counter block the count is 0, and cases 5 and 6 of
    // getCalculatedValue then report 0 instead of dividing by it.
    sample.multiCount =
        static_cast<std::uint32_t>(readAt(definition->counterOffset + 8, false).value_or(0));
  }
  return true;
}

// Reads the counter for one instance from the current block into the pair. The first success fills
// earlier and each later one overwrites later; refreshInstance moves later into earlier once it
// has been used.
bool Performance::readInstanceSample(SamplePair& pair, const std::wstring& name) {
  const std::optional<std::size_t> object = getObjectPointer(objectIndex_);
  if (!object) {
    setErrorText("Unable to find object " + std::to_string(objectIndex_));
    return false;
  }
  const std::optional<std::size_t> definition = findCounterDefinition(*object, counterIndex_);
  if (!definition) {
    setErrorText("Unable to find counter " + std::to_string(counterIndex_));
    return false;
  }
  const bool isFirst = !pair.hasFirstSample;
  RawCounterSample& slot = isFirst ? pair.earlier : pair.later;
  // Clears what the previous reading left, since readRawSample sets only the fields its type
  // needs.
  slot = {};
  const auto header = BlockView(block_).read<raw::CounterDefinition>(*definition);
  slot.counterType = header->counterType;
  const std::optional<std::size_t> block = findCounterBlock(*object, name);
  if (!block) return false;
  if (!readRawSample(*object, *definition, *block, slot)) return false;
  // Set only after a complete read, so a failed first attempt is tried again as the first.
  pair.hasFirstSample = true;
  // Tells refreshInstance that later is still unfilled for this name and no difference can be
  // taken yet.
  if (isFirst) firstSampleThisRead_.insert(name);
  return true;
}

// Depends on the latest instance list as well as the spec: with an empty instance part, an object
// that lists no instances is read as a single unnamed one.
bool Performance::isAllInstanceMode() const {
  return !instances_.empty() && spec_.instancePart().empty();
}

// The order is fixed: the block must be fetched before its instances are listed, and the list
// decides which mode applies. In all-instance mode the first instance that fails ends the read,
// and getUpdatedValues then calculates nothing for that round.
bool Performance::readCounterSamples() {
  firstSampleThisRead_.clear();
  if (!getRawPerformanceDataBlockFromRegistry()) return false;
  buildInstanceList();
  if (isAllInstanceMode()) {
    for (const std::wstring& name : instances_) {
      if (!readInstanceSample(samples_[name], name)) {
        isValid_ = false;
        return false;
      }
    }
    return true;
  }
  isValid_ = readInstanceSample(samples_[spec_.instancePart()], spec_.instancePart());
  return isValid_;
}

// Decides whether this round's values are dropped and moves lastCheck_ forward in either case, so
// call it once per successful read. A late round thus costs one set of values, and the next is
// measured from it.
bool Performance::ignoreThisIteration() {
  const std::int64_t current = now();
  logValue("ignoreThisIteration", 3, {}, "lastPerfCounterCheck", static_cast<double>(lastCheck_));
  bool isIgnored = false;
  if (lastCheck_ == 0) {
    logText("ignoreThisIteration", 1, {}, "Discard this value", "");
    isIgnored = true;
  } else if (monitoringIntervalSeconds_ >= 1 &&
             current - lastCheck_ > 3 * static_cast<std::int64_t>(monitoringIntervalSeconds_)) {
    // With an interval of 60, a gap of 180 is still accepted and 181 is not. An interval below 1
    // turns this test off.
    logText("ignoreThisIteration", 1, {}, "Previous value too long ago, discard value", "");
    logValue("ignoreThisIteration", 1, {}, "Interval is", monitoringIntervalSeconds_);
    isIgnored = true;
  }
  lastCheck_ = current;
  return isIgnored;
}

bool Performance::percentageIsValid(double value) {
  if (value < 0) {
    logValue("percentageIsValid", 1, {}, "Incorrect percentage value received", value);
    return false;
  }
  // NaN fails the comparison with 0 above and is caught here. Truncation leaves room for rounding:
  // 100.7 passes unchanged, 101 is refused.
  if (std::isnan(value) || !(std::trunc(value) <= 100)) {
    logValue("percentageIsValid", 1, {}, "Invalid percentage value received", value);
    return false;
  }
  return true;
}

// Turns one or two raw samples into a value according to the counter type, with s1 the older one.
// When the samples cannot be used or the outcome is out of range, the returned result carries the
// instance name but no value, which refreshInstance checks through hasValue.
InstanceValue Performance::getCalculatedValue(const std::wstring& instance,
                                              const RawCounterSample& s1,
                                              const RawCounterSample* s2) {
  InstanceValue result;
  result.instance = instance;
  const std::uint32_t type = s1.counterType;
  constexpr std::string_view kMethod = "getCalculatedValue";

  // Only types with the delta bit need the second sample.
  if ((type & raw::kDeltaCounter) != 0 && s2 == nullptr) {
    setErrorText("The counter type requires two samples but only one sample was passed");
    logText(kMethod, 2, instance, getErrorText(), "");
    return result;
  }
  // A falling value means a reset or a wrap only for counters that are differenced; a gauge
  // (a raw count, a fraction) may fall freely.
  if (s2 != nullptr && (type & raw::kDeltaCounter) != 0 && s1.value > s2->value) {
    setErrorText("Sample1 (" + std::to_string(s1.value) + ") is larger than sample2 ( " +
                 std::to_string(s2->value) + "), data should be ignored");
    logText(kMethod, 2, instance, getErrorText(), "");
    return result;
  }

  // With a single sample both names refer to s1, so the differences below are 0.
  const RawCounterSample& later = s2 != nullptr ? *s2 : s1;
  const double deltaN = static_cast<double>(later.value - s1.value);
  const std::int64_t deltaD = later.timeOrBase - s1.timeOrBase;
  const double deltaDd = static_cast<double>(deltaD);
  const double f2 = static_cast<double>(later.frequency);
  const double m2 = static_cast<double>(later.multiCount);

  // Sets value and unit only if the range check passes. The case number serves the log line alone.
  auto percentage = [&](int caseNumber, double value) {
    if (!percentageIsValid(value)) return false;
    logValue(kMethod, 3, instance, "Calculated value (" + std::to_string(caseNumber) + ")", value);
    result.value.setDouble(value);
    result.unit = L"%";
    return true;
  };
  auto plainDouble = [&](int caseNumber, double value, const wchar_t* unit) {
    logValue(kMethod, 3, instance, "Calculated value (" + std::to_string(caseNumber) + ")", value);
    result.value.setDouble(value);
    result.unit = unit;
    return true;
  };

  bool isCalculated = true;
  switch (type) {
    case raw::kCounterCounter:
    case raw::kCounterBulkCount:
    case raw::kSampleCounter: {
      // Ticks become seconds first: a rise of 500 over 20000000 ticks at frequency 10000000 is 2
      // seconds and gives 250. Equal times or a zero frequency give 0, and the clamp keeps the
      // conversion to 32 bits defined.
      const double seconds = f2 != 0 ? deltaDd / f2 : 0;
      const double rate = deltaD == 0 || seconds == 0 ? 0 : std::trunc(deltaN / seconds);
      const auto value = static_cast<std::uint32_t>(std::clamp(rate, 0.0, 4294967295.0));
      logValue(kMethod, 3, instance, "Calculated value (0)", value);
      result.value.setUInt32(value);
      if (type != raw::kSampleCounter) result.unit = L"/sec";
      break;
    }
    case raw::kCounterQueuelen:
    case raw::kCounterLargeQueuelen:
    case raw::kCounter100nsQueuelen:
    case raw::kCounterObjTimeQueuelen:
    case raw::kAverageBulk: {
      // The mean over the interval or per base unit: a rise of 300 over 100 gives 3. A result
      // outside 0 to 2147483647 is returned without a value.
      const double value = deltaD == 0 ? 0 : deltaN / deltaDd;
      if (value < 0 || value > 2147483647.0) return result;
      plainDouble(1, value, L"");
      break;
    }
    case raw::kCounterTimer:
    case raw::kObjTimeTimer:
    case raw::kPrecisionSystemTimer:
    case raw::k100nsecTimer:
    case raw::kPrecision100nsTimer:
    case raw::kPrecisionObjectTimer:
    case raw::kSampleFraction: {
      double value = 0;
      if (deltaD != 0) {
        // Busy time as a share of elapsed time: 25 units out of 200 give 12.5.
        value = static_cast<double>((later.value - s1.value) * 100) / deltaDd;
      }
      // A process can use every processor: its share is of all of them together.
      if (objectIndex_ == kProcessObjectIndex &&
          (counterIndex_ == 6 || counterIndex_ == 142 || counterIndex_ == 144)) {
        // Must come before the range check: on 4 processors a process may reach 200, which would
        // be refused, but counts as 50.
        value /= processorCount_;
      }
      isCalculated = percentage(2, value);
      break;
    }
    case raw::kCounterTimerInv:
      // The counter measures idle time, so the share is turned round: 25 idle units out of 100
      // give 75.
      isCalculated = percentage(3, deltaD == 0 ? 0 : (1 - deltaN / deltaDd) * 100);
      break;
    case raw::k100nsecTimerInv:
      // Equal times make the quotient NaN or infinite; percentageIsValid refuses both, so there is
      // no value here, where case 3 reports 0.
      isCalculated = percentage(4, (1 - deltaN / deltaDd) * 100);
      break;
    case raw::kCounterMultiTimer: {
      // Integer division gives whole seconds: 2500 ticks at frequency 1000 count as 2, and less
      // than one second gives 0, which the next step reports as 0 percent.
      const std::int64_t ticks = later.frequency != 0 ? deltaD / later.frequency : 0;
      isCalculated =
          percentage(5, ticks == 0 || m2 == 0 ? 0 : deltaN / static_cast<double>(ticks) * 100 / m2);
      break;
    }
    case raw::k100nsecMultiTimer:
      // No frequency is needed here, as value and time are divided directly. With a multiCount of
      // 4, 200 units over 100 give 200 percent, shared out as 50.
      isCalculated = percentage(6, deltaD == 0 || m2 == 0 ? 0 : deltaN / deltaDd * 100 / m2);
      break;
    case raw::k100nsecMultiTimerInv:
    case raw::kCounterMultiTimerInv:
      isCalculated = percentage(7, deltaD == 0 ? 0 : (m2 - deltaN / deltaDd) * 100);
      break;
    case raw::kCounterRawcount:
    case raw::kCounterLargeRawcount:
      logValue(kMethod, 3, instance, "Calculated value (8)", static_cast<double>(s1.value));
      result.value.setUInt64(s1.value);
      break;
    case raw::kCounterRawcountHex:
    case raw::kCounterLargeRawcountHex:
      logValue(kMethod, 3, instance, "Calculated value (9)", static_cast<double>(s1.value));
      result.value.setUInt64(s1.value);
      result.flag1 = true;
      break;
    case raw::kCounterDelta:
    case raw::kCounterLargeDelta:
      plainDouble(10, deltaN, L"");
      break;
    case raw::kRawFraction:
    case raw::kLargeRawFraction:
      // The share of the value in its base: 30 of 120 give 25. A base of 0 makes the quotient NaN
      // or infinite, which the range check refuses.
      isCalculated =
          percentage(11, static_cast<double>(s1.value) * 100 / static_cast<double>(s1.timeOrBase));
      break;
    case raw::kAverageTimer:
      // Seconds per operation: 5000 ticks at frequency 1000 are 5 seconds, and over 10 operations
      // that gives 0.5.
      plainDouble(12, deltaN == 0 || deltaD == 0 ? 0 : (deltaN / f2) / deltaDd, L"seconds");
      break;
    case raw::kElapsedTime:
      // The raw value is a start time on the object's clock: time 900, value 400 and frequency 100
      // give 5 seconds.
      plainDouble(13,
                  s1.frequency == 0
                      ? 0
                      : static_cast<double>(s1.timeOrBase - static_cast<std::int64_t>(s1.value)) /
                            static_cast<double>(s1.frequency),
                  L"seconds");
      break;
    default:
      break;
  }
  if (!isCalculated) return result;
  logValue(kMethod, 3, instance, "Counter Type", type);
  return result;
}

void Performance::captureValueUnit(const InstanceValue& value) {
  dataType_ = value.dataType();
  valueUnit_ = value.valueUnit();
}

// Calculates one instance from its pair, stores the value and shifts the pair. True means that a
// value was stored; a first sample, a discarded round, an excluded name or a failed calculation
// gives false.
bool Performance::refreshInstance(const std::wstring& name, bool isIgnored, bool returnValues,
                                  std::vector<InstanceValue>& result) {
  SamplePair& pair = samples_[name];
  // Here later has not been filled yet, and the shift at the end would overwrite the good earlier
  // sample with it.
  if (firstSampleThisRead_.contains(name)) return false;
  if (!pair.hasFirstSample) return false;
  const InstanceValue value = getCalculatedValue(name, pair.earlier, &pair.later);
  bool isDelivered = false;
  if (!isIgnored && value.hasValue() && !spec_.isExcluded(name)) {
    if (returnValues) result.push_back(value);
    // Stored even if the caller wants no values back; returnValues affects only the result list.
    storeSample(name, value.value);
    if (isHistoryEnabled()) storeHistorySample(name, value.asDouble());
    isDelivered = true;
  }
  // Also runs in a discarded round, so type and unit can be known before the first value is
  // delivered. Once dataType_ is not 0 it is left alone.
  if (dataType_ == 0) captureValueUnit(value);
  // Happens whether or not a value was delivered. After a reset from 500 to 20 this round has no
  // value, but the next one starts from 20 and works again.
  pair.earlier = pair.later;
  return isDelivered;
}

// Runs one collection round. error is only ever set to true here, so the caller clears it
// beforehand.
std::vector<InstanceValue> Performance::getUpdatedValues(bool& error, bool returnValues) {
  std::vector<InstanceValue> result;
  if (!readCounterSamples()) {
    error = true;
    return result;
  }
  // Reached only after a successful read, so failed rounds do not move lastCheck_ and a long
  // outage makes the next good round count as too old.
  const bool isIgnored = ignoreThisIteration();
  if (isAllInstanceMode()) {
    for (const std::wstring& name : instances_) {
      // The return value is not used, since an instance that has just appeared has no value in its
      // first round.
      refreshInstance(name, isIgnored, returnValues, result);
    }
  } else if (!refreshInstance(spec_.instancePart(), isIgnored, returnValues, result)) {
    // With a single instance, a round that delivers nothing is reported as an error, including one
    // discarded by ignoreThisIteration.
    error = true;
  }
  if (!returnValues || isIgnored) result.clear();
  removeStaleInstances();
  return result;
}

}  // namespace brellix::system::performance
