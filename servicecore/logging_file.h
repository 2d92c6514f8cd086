#pragma once

#include <QString>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "servicecore/logging_worker_thread.h"
#include "servicecore/repeated_lines.h"
#include "servicecore/rotating_file.h"

namespace brellix::logging {

// One line of the text log: "[YYYY.MM.DD hh:mm:ss]" in local time, "[component]" unless the
// component is empty, a blank, the text and a line feed.
std::string formatLogLine(std::string_view component, std::string_view text);

// The diagnostic text log of a service. Every component writes its lines through it with a level
// (1 for failures and banners up to 4 for the most detailed lines); a line is kept when its level
// is at most the maximum level. The maximum level is never below 0, so a line of level 0 (what is
// said at every level, such as refusals and losses) is always kept. Lines go to a pair of files
// used in turn ("_1" and "_2") when file output is on, written by the writer thread, and to
// standard output when console output is on. Callers never wait for file input/output.
//
// Each service has one. The service configures it (limit, outputs, level, path, header), starts
// the writer with `writer().start()` and calls `logSessionStart`. Destroying it writes the end
// banner, ends the writer thread and writes what is still queued.
//
// Threads: the log functions may be called from any thread; configure the object before other
// threads use it (the level and output flags may change at any time).
class LoggingFile {
 public:
  LoggingFile();
  ~LoggingFile();
  LoggingFile(const LoggingFile&) = delete;
  LoggingFile& operator=(const LoggingFile&) = delete;

  // Sets up the file pair from the base path (a Windows-form path; a trailing ".log" is left
  // out): base + "_1.log" and base + "_2.log". Uses the size limit in force.
  void setLogFile(const std::string& basePath);
  void setLogFile(const char* basePath);
  void setLogFile(const QString& basePath);

  void setSizeLimit(std::int32_t megabytes);
  // A level below 0 is taken as 0.
  void setMaximumLevel(std::int32_t level);
  void setFileOutput(bool isOn);
  void setConsoleOutput(bool isOn);
  // The text the writer puts into each file it switches to.
  void setHeader(const QString& header);

  // Turns console output on when neither output is on.
  void enableDefaultOutput();

  // From now on a line with a component that repeats within `window` is written once and then
  // counted (see RepeatedLines); lines without a component are written as they come. The
  // counts still held go out when the log ends.
  void collapseRepeats(std::chrono::seconds window);

  bool isLevelEnabled(std::int32_t level) const;
  std::int32_t maximumLevel() const { return maximumLevel_; }
  bool isFileOutput() const { return isFileOutput_; }
  bool isConsoleOutput() const { return isConsoleOutput_; }

  void log(std::string_view component, std::int32_t level, std::string_view text);
  // The same for a line that must be in the file before the caller goes on (a loss said):
  // written now and synced, never dropped for a full queue or taken as a repeat; false when the
  // file or its disk did not take it. A line below the level, or without file output, counts as
  // said.
  bool logNow(std::string_view component, std::int32_t level, std::string_view text);
  void logQString(const QString& component, std::int32_t level, const QString& text);
  void logText(std::int32_t level, std::string_view text);
  // text + ": " + detail
  void logDetail(std::string_view component, std::int32_t level, std::string_view text,
                 std::string_view detail);
  // text + ": " + the number
  void logNumber(std::string_view component, std::int32_t level, std::string_view text,
                 std::int32_t number);
  void logNumber64(std::int32_t level, std::string_view text, std::int64_t number);

  // The start banner: a line of 58 "=", "Session Log Start", the computer's fully qualified
  // name in lower case and 58 "=" again, at level 1.
  void logSessionStart();

  // Writes the lines queued so far to the file now (not synced: a kill cannot take them, a power
  // loss may), for a line that must be there before the caller goes on. Any thread.
  void flush() { writer_.writeQueued(); }

  LoggingWorkerThread& writer() { return writer_; }
  // Whether a line stamped at `since` (to the second) or later in either file of the pair holds
  // `text` as this file writes it: for a line a process may have written just before it was
  // killed. Reads the files; any thread.
  bool holdsLine(std::string_view text, std::chrono::system_clock::time_point since) const;
  // Path of the file in use; empty until setLogFile.
  std::string currentFile() const { return file_.currentPath(); }
  // Why the log has no file, with file output on: its folder could not be made or its file
  // opened (as said on standard error). Empty while it has one.
  std::string fileRefusal() const { return isFileOutput_ ? file_.refusal() : std::string(); }

 private:
  // Queues and prints an already formatted line as the output flags say.
  void writeConsole(const std::string& line) const;
  void enqueueLine(std::string line);

  RotatingFile file_;  // before writer_, which writes it until it is destroyed
  std::atomic<std::int32_t> sizeLimitMegabytes_{25};
  std::atomic<std::int32_t> maximumLevel_{2};
  std::atomic<bool> isFileOutput_{false};
  std::atomic<bool> isConsoleOutput_{false};
  std::atomic<bool> isCollapsingRepeats_{false};
  std::mutex repeatsMutex_;
  std::unique_ptr<RepeatedLines> repeats_;  // guarded by repeatsMutex_
  LoggingWorkerThread writer_;
};

}  // namespace brellix::logging
