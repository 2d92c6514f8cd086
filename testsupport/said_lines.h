#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace testsupport {

// What a writer says through a line callback (a failure log), from any of its threads.
class SaidLines {
 public:
  SaidLines() = default;
  SaidLines(const SaidLines&) = delete;
  SaidLines& operator=(const SaidLines&) = delete;

  // The callback; it must not outlive the object.
  std::function<void(const std::string&)> sink() {
    return [this](const std::string& line) {
      std::scoped_lock lock(mutex_);
      lines_.push_back(line);
    };
  }
  std::vector<std::string> lines() const {
    std::scoped_lock lock(mutex_);
    return lines_;
  }
  // Every line, each ended by a line feed.
  std::string text() const {
    std::string all;
    for (const std::string& line : lines()) all += line + "\n";
    return all;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;  // guarded by mutex_
};

}  // namespace testsupport
