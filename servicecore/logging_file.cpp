#include "servicecore/logging_file.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <system_error>

#include "foundation/paths.h"
#include "foundation/string_helpers.h"
#include "foundation/string_utilities.h"
#include "platform/private_folder.h"

namespace brellix::logging {
namespace {

constexpr std::int64_t kBytesPerMegabyte = 1048576;
// Not a static string: the services' log is a static object whose destructor may run after
// this file's statics are gone.
std::string bannerRule() { return std::string(58, '='); }

// The computer's fully qualified name as the resolver knows it, in lower case.
std::string fullyQualifiedName() {
  std::string name = brellix::getHostName(true);
  return name.empty() ? "localhost" : name;
}

}  // namespace

std::string formatLogLine(std::string_view component, std::string_view text) {
  // The clock a caller takes its times from: time() reads a coarser one, which can still give
  // the second before one the caller read just now (holdsLine then missed a line said).
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char stamp[64];
  std::snprintf(stamp, sizeof(stamp), "[%d.%02d.%02d %02d:%02d:%02d]", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string line = stamp;
  line.reserve(line.size() + component.size() + text.size() + 4);
  // Lines carry names and texts received from outside: one line per call, whatever they hold.
  if (!component.empty()) {
    line += '[';
    line += escapeControlBytes(component);
    line += ']';
  }
  line += ' ';
  line += escapeControlBytes(text);
  line += '\n';
  return line;
}

bool LoggingFile::holdsLine(std::string_view text,
                            std::chrono::system_clock::time_point since) const {
  const std::string wanted = escapeControlBytes(text);
  const std::time_t from = std::chrono::system_clock::to_time_t(since);
  for (const std::string& path : file_.paths()) {
    if (path.empty()) continue;
    std::ifstream in(path, std::ios::binary);
    for (std::string line; std::getline(in, line);) {
      if (line.find(wanted) == std::string::npos) continue;
      std::tm stamp{};
      if (std::sscanf(line.c_str(), "[%d.%d.%d %d:%d:%d]", &stamp.tm_year, &stamp.tm_mon,
                      &stamp.tm_mday, &stamp.tm_hour, &stamp.tm_min, &stamp.tm_sec) != 6) {
        continue;
      }
      stamp.tm_year -= 1900;
      stamp.tm_mon -= 1;
      stamp.tm_isdst = -1;
      if (std::mktime(&stamp) >= from) return true;
    }
  }
  return false;
}

LoggingFile::LoggingFile() : writer_(file_) {}

LoggingFile::~LoggingFile() {
  if (isCollapsingRepeats_) {
    std::vector<RepeatedLines::Line> countLines;
    {
      std::scoped_lock lock(repeatsMutex_);
      repeats_->takeEnded(countLines, true);
    }
    for (const auto& [component, text] : countLines) enqueueLine(formatLogLine(component, text));
  }
  // The end banner bypasses the level test and carries no time stamp.
  for (const std::string& text : {bannerRule(), std::string("Session Log End"), bannerRule()}) {
    enqueueLine(text + "\n");
  }
  // writer_ is destroyed next: it ends its thread and writes what is left, then file_ closes.
}

void LoggingFile::setLogFile(const std::string& basePath) {
  std::string base = basePath;
  if (base.size() > 3 && base.ends_with(".log")) base.resize(base.size() - 4);
  std::string first = paths::toNativePath(base + "_1" + ".log");
  std::string second = paths::toNativePath(base + "_2" + ".log");

  // On a fresh machine root the log folder may be missing; an open that then fails drops the
  // lines, as the log reports nothing about itself. Made as the file's open checks it: from "/"
  // without following a link.
  std::filesystem::path folder = std::filesystem::path(first).parent_path();
  if (!folder.empty()) {
    // The log cannot say it itself: standard error is what the service manager keeps.
    if (platform::Status made = platform::ensurePrivateFolder(folder, 0755); !made) {
      std::cerr << "text log: " << made.toString() << std::endl;
    }
  }

  file_.setFiles(std::move(first), std::move(second),
                 static_cast<std::int64_t>(sizeLimitMegabytes_) * kBytesPerMegabyte);
}

void LoggingFile::setLogFile(const char* basePath) {
  setLogFile(std::string(basePath == nullptr ? "" : basePath));
}

void LoggingFile::setLogFile(const QString& basePath) {
  setLogFile(basePath.toUtf8().toStdString());
}

void LoggingFile::setSizeLimit(std::int32_t megabytes) { sizeLimitMegabytes_ = megabytes; }
void LoggingFile::setMaximumLevel(std::int32_t level) { maximumLevel_ = std::max(level, 0); }
void LoggingFile::setFileOutput(bool isOn) { isFileOutput_ = isOn; }
void LoggingFile::setConsoleOutput(bool isOn) { isConsoleOutput_ = isOn; }

void LoggingFile::setHeader(const QString& header) {
  writer_.setHeader(header.toUtf8().toStdString());
}

void LoggingFile::enableDefaultOutput() {
  if (!isFileOutput_ && !isConsoleOutput_) isConsoleOutput_ = true;
}

bool LoggingFile::isLevelEnabled(std::int32_t level) const { return maximumLevel_ >= level; }

void LoggingFile::writeConsole(const std::string& line) const {
  if (!isConsoleOutput_) return;
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void LoggingFile::enqueueLine(std::string line) {
  writeConsole(line);
  // A full queue drops the line; the writer counts it and says so in the file.
  if (isFileOutput_) (void)writer_.enqueue(std::move(line));
}

void LoggingFile::collapseRepeats(std::chrono::seconds window) {
  std::scoped_lock lock(repeatsMutex_);
  repeats_ = std::make_unique<RepeatedLines>(window);
  isCollapsingRepeats_ = true;
}

void LoggingFile::log(std::string_view component, std::int32_t level, std::string_view text) {
  if (level > maximumLevel_) return;
  if (isCollapsingRepeats_) {
    std::vector<RepeatedLines::Line> countLines;
    bool isWritten = true;
    {
      std::scoped_lock lock(repeatsMutex_);
      repeats_->takeEnded(countLines);
      if (!component.empty()) isWritten = repeats_->admit(component, text, countLines);
    }
    // Queued outside the lock: the console output may block.
    for (const auto& [countComponent, countText] : countLines) {
      enqueueLine(formatLogLine(countComponent, countText));
    }
    if (!isWritten) return;
  }
  enqueueLine(formatLogLine(component, text));
}

bool LoggingFile::logNow(std::string_view component, std::int32_t level, std::string_view text) {
  if (level > maximumLevel_) return true;
  std::string line = formatLogLine(component, text);
  writeConsole(line);
  return !isFileOutput_ || writer_.writeNow(std::move(line));
}

void LoggingFile::logQString(const QString& component, std::int32_t level, const QString& text) {
  if (level > maximumLevel_) return;
  log(component.toUtf8().toStdString(), level, text.toUtf8().toStdString());
}

void LoggingFile::logText(std::int32_t level, std::string_view text) { log({}, level, text); }

void LoggingFile::logDetail(std::string_view component, std::int32_t level, std::string_view text,
                            std::string_view detail) {
  if (level > maximumLevel_) return;
  std::string line(text);
  line += ": ";
  line += detail;
  log(component, level, line);
}

void LoggingFile::logNumber(std::string_view component, std::int32_t level, std::string_view text,
                            std::int32_t number) {
  if (level > maximumLevel_) return;
  logDetail(component, level, text, std::to_string(number));
}

void LoggingFile::logNumber64(std::int32_t level, std::string_view text, std::int64_t number) {
  if (level > maximumLevel_) return;
  logDetail({}, level, text, std::to_string(number));
}

void LoggingFile::logSessionStart() {
  log({}, 1, bannerRule());
  log({}, 1, "Session Log Start");
  log({}, 1, fullyQualifiedName());
  log({}, 1, bannerRule());
}

}  // namespace brellix::logging
