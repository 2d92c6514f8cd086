#pragma once

#include <QString>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/eventlog/event_store.h"
#include "servicecore/report_type.h"

namespace brellix::logging {

// Collects the parts of one event-log record (up to 32 insertion strings and optional raw data)
// and remembers recently written records so that repeats can be dropped. `Logging` writes the
// record under a named event source.
//
// Threads: one writer object may be used by several threads. Each thread builds its own record
// (its adds, `setBinaryData` and then `report`), so the strings of two threads never mix and a
// record always belongs to the thread that reports it. Records are written one at a time. A
// thread that starts a record and never reports it (an exception, an early return) blocks no
// other thread; its strings stay pending for its own next record unless it calls
// `discardRecord`. Each thread keeps its records' memory for its next ones, so a busy writer
// thread builds its records without allocating.
class LoggingBase {
 public:
  // Seconds since 1970; the repeat window is measured with it.
  using Clock = std::function<std::int64_t()>;

  static constexpr std::int16_t kMaxStrings = 32;

  explicit LoggingBase(std::wstring sourceName, std::uint16_t defaultCategory = 0);
  virtual ~LoggingBase();
  LoggingBase(const LoggingBase&) = delete;
  LoggingBase& operator=(const LoggingBase&) = delete;

  // Append one insertion string at the next position of this thread's record; a 33rd and any
  // later string of one record is dropped.
  void addQString(const QString& text);
  // Text from outside (a syslog sender's bytes): UTF-8 is kept as it is, and so is every byte
  // that is not part of well-formed UTF-8 (a Latin-1 device's letters, binary garbage), so the
  // record holds exactly what was received. Readers show such bytes as "\xNN".
  void addUtf8(std::string_view text);
  void addString(const char* text);  // local 8-bit text
  void addErrorText(std::uint32_t code);
  void addNumber(std::uint32_t number);

  // Store a string at `index` (1 to 32), replacing one already there; the next append goes to
  // index + 1. Index -1 appends; any other index is ignored.
  void setWString(std::int16_t index, const std::wstring& text);
  void setString(std::int16_t index, const char* text);
  void setString(std::int16_t index, const std::string& text);

  // Raw data of this thread's record (a copy of `length` bytes).
  void setBinaryData(const void* bytes, std::uint32_t length);
  // When what this thread's record tells of happened (seconds since 1970); without it, the
  // record carries the time it is written.
  void setTimeGenerated(std::int64_t secondsSince1970);
  // The identity this thread's record got when it was first kept outside the log (a buffer
  // file), so that the log stores it once however often it is written.
  void setRecordIdentity(const platform::eventlog::RecordIdentity& identity);

  // Drops this thread's unfinished record.
  void discardRecord();

  // Writes this thread's record and consumes it. True when the record was written or dropped as
  // a repeat of one written less than `suppressSeconds` ago (same event ID and strings). The
  // short form uses the writer's default category.
  bool report(std::uint32_t eventId, ReportType type, std::int32_t suppressSeconds) {
    return report(defaultCategory_, eventId, type, suppressSeconds);
  }
  virtual bool report(std::uint16_t category, std::uint32_t eventId, ReportType type,
                      std::int32_t suppressSeconds) = 0;
  // The store's event type of a report type; a number cast past the named types gives warning.
  virtual std::uint16_t toEventType(ReportType type) = 0;
  virtual std::wstring errorText(std::uint32_t code) = 0;
  virtual bool openSource() = 0;
  virtual void closeSource() = 0;

  // True when any event log already holds a registration of the source.
  bool isSourceRegistered();
  // Registers the source under the "Application" log with its message and category files and
  // publishes the message table this program carries for it; true when the source key existed
  // or was created.
  bool registerSource(const std::wstring& messageFile, const std::wstring& categoryFile);

  const std::wstring& sourceName() const { return sourceName_; }
  std::uint16_t defaultCategory() const { return defaultCategory_; }

  // Replaces the clock of the repeat window (tests).
  void setClock(Clock clock);
  // Number of (event ID, strings) pairs whose repeat window is still remembered.
  std::size_t repeatEntries() const;

 protected:
  // One thread's record under construction; strings are kept as the UTF-8 they are written in.
  struct Record {
    // Position p in slot p - 1, up to the highest position given (`size`); the slots below it
    // that no call gave are empty and are not in `given` (bit p - 1 for position p). Slots from
    // `size` on hold no text: their memory waits for the next records.
    std::vector<std::string> strings;
    std::size_t size = 0;
    std::uint32_t given = 0;
    std::int16_t nextIndex = 1;
    std::vector<std::uint8_t> data;
    std::int64_t timeGenerated = 0;  // 0: the time of the write
    platform::eventlog::RecordIdentity identity;

    void set(std::int16_t position, std::string_view utf8);
    void set(std::int16_t position, std::string&& utf8);
    // Hands the strings to `out` (at least one: a record without strings carries one empty
    // string), which gets exactly that many; the record keeps `out`'s earlier strings as spare
    // slots, so that their memory serves again.
    void swapStrings(std::vector<std::string>& out);
    // Empties the record and keeps its memory, apart from unusually large buffers.
    void clear();

   private:
    std::string& slot(std::int16_t position);
  };

  // Memory a record (or a report kept for reuse) holds on to for its next texts: larger buffers
  // are freed.
  static constexpr std::size_t kKeptTextCapacity = 4096;
  // Frees the buffers above kKeptTextCapacity, so a rare huge text is not kept for good.
  static void freeLargeBuffers(std::vector<std::string>& strings, std::vector<std::uint8_t>& data);

  // The calling thread's record, made empty when it has none. The reference stays valid until
  // the record is reported or discarded.
  Record& threadRecord();

  // All three under `writeMutex_`.
  void forgetExpired(std::int64_t now);
  bool isRepeat(std::uint32_t eventId, const std::string& repeatText, std::int64_t now);
  void rememberRepeat(std::uint32_t eventId, const std::string& repeatText, std::int64_t now,
                      std::int32_t suppressSeconds);
  std::int64_t now() const;

  // The repeat text: every string followed by ":", in ascending position.
  static std::string repeatText(const Record& record);

  // Guards the repeat table (and what a subclass keeps with it); never held across a store write.
  mutable std::mutex writeMutex_;

 private:
  // A record of the thread's storage: the writer it belongs to, or none (serial 0) when it is
  // free for the next writer that starts one.
  struct RecordSlot {
    std::uint64_t serial = 0;
    Record record;
  };
  // The calling thread's records, one per writer with a record open; a deque, so that adding a
  // slot moves none of the others.
  static std::deque<RecordSlot>& threadRecords();
  template <typename Text>
  void append(Text&& utf8);
  template <typename Text>
  void place(std::int16_t index, Text&& utf8);

  using RepeatKey = std::pair<std::uint32_t, std::string>;

  const std::wstring sourceName_;
  const std::uint16_t defaultCategory_;
  const std::uint64_t serial_;  // tells this writer's records apart in each thread's storage

  Clock clock_;  // set before use, read under writeMutex_
  // Guarded by writeMutex_: expiry time per (event ID, repeat text), and the same entries
  // ordered by expiry so that expired ones are forgotten cheaply.
  std::map<RepeatKey, std::int64_t> repeats_;
  std::multimap<std::int64_t, RepeatKey> repeatsByExpiry_;
};

}  // namespace brellix::logging
