#include "servicecore/logging_base.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <new>

#include "foundation/registry.h"
#include "foundation/unix_time.h"
#include "platform/eventlog/event_store.h"
#include "servicecore/event_messages.h"
#include "servicecore/network_services_constants.h"
#include "servicecore/network_services_registry.h"

namespace brellix::logging {
namespace {

std::atomic<std::uint64_t> nextSerial{1};

// Searching the logs for a registration looks at the first 32 of them only.
constexpr std::uint32_t kMaxSearchedLogs = 32;

std::string toUtf8(const std::wstring& text) {
  // ASCII is its own UTF-8; other text takes Qt's conversion, which also decides what an
  // invalid character becomes.
  if (std::all_of(text.begin(), text.end(), [](wchar_t c) { return c >= 0 && c < 0x80; })) {
    return std::string(text.begin(), text.end());
  }
  return QString::fromStdWString(text).toUtf8().toStdString();
}

std::string toUtf8(const QString& text) { return text.toUtf8().toStdString(); }

}  // namespace

LoggingBase::LoggingBase(std::wstring sourceName, std::uint16_t defaultCategory)
    : sourceName_(std::move(sourceName)),
      defaultCategory_(defaultCategory),
      serial_(nextSerial.fetch_add(1)),
      clock_(&brellix::secondsSince1970) {}

LoggingBase::~LoggingBase() { discardRecord(); }

LoggingBase::Record& LoggingBase::threadRecord() {
  std::deque<RecordSlot>& slots = threadRecords();
  RecordSlot* free = nullptr;
  for (RecordSlot& slot : slots) {
    if (slot.serial == serial_) return slot.record;
    if (slot.serial == 0 && free == nullptr) free = &slot;
  }
  if (free == nullptr) free = &slots.emplace_back();
  free->serial = serial_;
  return free->record;
}

void LoggingBase::discardRecord() {
  for (RecordSlot& slot : threadRecords()) {
    if (slot.serial != serial_) continue;
    slot.record.clear();
    slot.serial = 0;
    return;
  }
}

template <typename Text>
void LoggingBase::append(Text&& utf8) {
  Record& record = threadRecord();
  if (record.nextIndex > kMaxStrings) return;
  record.set(record.nextIndex, std::forward<Text>(utf8));
  ++record.nextIndex;
}

template <typename Text>
void LoggingBase::place(std::int16_t index, Text&& utf8) {
  if (index == -1) {
    append(std::forward<Text>(utf8));
    return;
  }
  Record& record = threadRecord();
  if (index < 1 || index > kMaxStrings) return;
  record.set(index, std::forward<Text>(utf8));
  record.nextIndex = static_cast<std::int16_t>(index + 1);
}

void LoggingBase::addQString(const QString& text) { append(toUtf8(text)); }

void LoggingBase::addUtf8(std::string_view text) {
  // Not through QString: its conversion turns each byte that is not UTF-8 into U+FFFD, and the
  // byte is gone. The store keeps strings as bytes.
  append(text);
}

void LoggingBase::addString(const char* text) {
  append(toUtf8(QString::fromLocal8Bit(text == nullptr ? "" : text)));
}

void LoggingBase::addErrorText(std::uint32_t code) { append(toUtf8(errorText(code))); }

void LoggingBase::addNumber(std::uint32_t number) { append(std::to_string(number)); }

void LoggingBase::setWString(std::int16_t index, const std::wstring& text) {
  place(index, toUtf8(text));
}

void LoggingBase::setString(std::int16_t index, const char* text) {
  place(index, toUtf8(QString::fromLocal8Bit(text == nullptr ? "" : text)));
}

void LoggingBase::setString(std::int16_t index, const std::string& text) {
  place(index, toUtf8(QString::fromLocal8Bit(text.data(), static_cast<int>(text.size()))));
}

void LoggingBase::setTimeGenerated(std::int64_t secondsSince1970) {
  threadRecord().timeGenerated = secondsSince1970;
}

void LoggingBase::setRecordIdentity(const platform::eventlog::RecordIdentity& identity) {
  threadRecord().identity = identity;
}

void LoggingBase::setBinaryData(const void* bytes, std::uint32_t length) {
  Record& record = threadRecord();
  record.data.clear();
  if (bytes == nullptr || length == 0) return;
  const auto* begin = static_cast<const std::uint8_t*>(bytes);
  try {
    record.data.assign(begin, begin + length);
  } catch (const std::bad_alloc&) {
    // The record is written without raw data.
    record.data.clear();
  }
}

bool LoggingBase::isSourceRegistered() {
  CRegistry registry;
  const std::string eventLogKey = toUtf8(constants::kEventLogKey);
  const std::string source = toUtf8(sourceName_);
  for (const auto& log : registry.EnumSubKeys(eventLogKey.c_str(), kMaxSearchedLogs, 0)) {
    const std::string path = eventLogKey + "\\" + log + "\\" + source;
    if (registry.KeyExists(path.c_str())) return true;
  }
  return false;
}

bool LoggingBase::registerSource(const std::wstring& messageFile,
                                 const std::wstring& categoryFile) {
  NetworkServicesRegistry registry;
  const std::wstring key = std::wstring(constants::kEventLogKey) + L"\\Application\\" + sourceName_;
  if (!registry.CreateKeyW(key)) return false;
  // Registration reports nothing beyond the key: a value that cannot be written leaves the key
  // with the values that were.
  (void)registry.SetStringValueW(key, L"EventMessageFile", messageFile);
  (void)registry.SetStringValueW(key, L"CategoryMessageFile", categoryFile);
  (void)registry.SetCategoryCount(key);
  // The texts travel with the registration, so readers render them without this program; a
  // failure here is made good by the first record written (see Logging::openSource).
  (void)publishBuiltInMessageTable(sourceName_, platform::eventlog::kApplicationLog);
  return true;
}

std::string& LoggingBase::Record::slot(std::int16_t position) {
  const auto index = static_cast<std::size_t>(position - 1);
  if (size <= index) {
    if (strings.size() <= index) strings.resize(index + 1);
    // Spare slots still hold what earlier records left in them.
    for (std::size_t gap = size; gap < index; ++gap) strings[gap].clear();
    size = index + 1;
  }
  given |= 1u << index;
  return strings[index];
}

void LoggingBase::Record::set(std::int16_t position, std::string_view utf8) {
  slot(position).assign(utf8);
}

void LoggingBase::Record::set(std::int16_t position, std::string&& utf8) {
  slot(position) = std::move(utf8);
}

void LoggingBase::Record::swapStrings(std::vector<std::string>& out) {
  if (size != 0 && strings.size() == size) {
    strings.swap(out);
    return;
  }
  out.resize(std::max<std::size_t>(size, 1));
  if (size == 0) {
    out[0].clear();
    return;
  }
  for (std::size_t i = 0; i < size; ++i) out[i].swap(strings[i]);
}

void LoggingBase::Record::clear() {
  freeLargeBuffers(strings, data);
  data.clear();
  timeGenerated = 0;
  identity = {};
  size = 0;
  given = 0;
  nextIndex = 1;
}

void LoggingBase::freeLargeBuffers(std::vector<std::string>& strings,
                                   std::vector<std::uint8_t>& data) {
  for (std::string& text : strings) {
    if (text.capacity() > kKeptTextCapacity) std::string().swap(text);
  }
  if (data.capacity() > kKeptTextCapacity) std::vector<std::uint8_t>().swap(data);
}

std::string LoggingBase::repeatText(const Record& record) {
  std::string text;
  for (std::size_t slot = 0; slot < record.size; ++slot) {
    if ((record.given & (1u << slot)) == 0) continue;
    text += record.strings[slot];
    text += ':';
  }
  return text;
}

void LoggingBase::setClock(Clock clock) {
  std::scoped_lock lock(writeMutex_);
  clock_ = std::move(clock);
}

std::int64_t LoggingBase::now() const { return clock_(); }

std::size_t LoggingBase::repeatEntries() const {
  std::scoped_lock lock(writeMutex_);
  return repeats_.size();
}

bool LoggingBase::isRepeat(std::uint32_t eventId, const std::string& repeatText, std::int64_t now) {
  forgetExpired(now);
  return repeats_.contains(RepeatKey(eventId, repeatText));
}

void LoggingBase::rememberRepeat(std::uint32_t eventId, const std::string& repeatText,
                                 std::int64_t now, std::int32_t suppressSeconds) {
  RepeatKey key(eventId, repeatText);
  std::int64_t expiry = now + suppressSeconds;
  auto [it, inserted] = repeats_.try_emplace(key, expiry);
  if (!inserted) {
    auto range = repeatsByExpiry_.equal_range(it->second);
    for (auto e = range.first; e != range.second; ++e) {
      if (e->second == key) {
        repeatsByExpiry_.erase(e);
        break;
      }
    }
    it->second = expiry;
  }
  repeatsByExpiry_.emplace(expiry, std::move(key));
}

void LoggingBase::forgetExpired(std::int64_t now) {
  // At exactly its expiry time a record is no longer a repeat.
  while (!repeatsByExpiry_.empty() && repeatsByExpiry_.begin()->first <= now) {
    repeats_.erase(repeatsByExpiry_.begin()->second);
    repeatsByExpiry_.erase(repeatsByExpiry_.begin());
  }
}

// Records under construction by the calling thread, per writer object. Keeping them per thread
// rather than holding the writer's lock from the first add to the report means an unfinished
// record can never lock other threads out. A reported record's slot is kept, memory and all, for
// the thread's next record of any writer, so there are only as many slots as records the thread
// ever had open at once.
std::deque<LoggingBase::RecordSlot>& LoggingBase::threadRecords() {
  thread_local std::deque<RecordSlot> slots;
  return slots;
}

}  // namespace brellix::logging
