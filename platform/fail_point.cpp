#include "platform/fail_point.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <string>

// CORVANE_FAIL_POINTS_BUILT comes from the build (the CMake option CORVANE_FAIL_POINTS): only
// the tests' builds read the setting at all.
#ifndef CORVANE_FAIL_POINTS_BUILT
#define CORVANE_FAIL_POINTS_BUILT 0
#endif

namespace platform {

#if CORVANE_FAIL_POINTS_BUILT

namespace {

constexpr const char* kVariable = "CORVANE_FAIL_POINTS";

enum class Action { Kill, Enospc, Eio, Hold };

struct Point {
  std::string name;
  Action action = Action::Kill;
  std::uint64_t first = 1;
  std::uint64_t last = UINT64_MAX;
  std::atomic<std::uint64_t> hits{0};
};

// Written to standard error with write(2): a hit may come from any thread and before any logger.
void say(std::string_view text) {
  std::string line = std::string("fail point: ") + std::string(text) + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());  // Nothing more to do if it fails.
}

bool parseNumber(std::string_view text, std::uint64_t& value) {
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  return ec == std::errc() && ptr == end && value > 0;
}

bool parseOne(std::string_view item, Point& point) {
  const auto equals = item.find('=');
  if (equals == std::string_view::npos || equals == 0) return false;
  point.name = std::string(item.substr(0, equals));
  std::string_view rest = item.substr(equals + 1);
  std::string_view range;
  if (const auto at = rest.find('@'); at != std::string_view::npos) {
    range = rest.substr(at + 1);
    rest = rest.substr(0, at);
  }
  if (rest == "kill") {
    point.action = Action::Kill;
  } else if (rest == "enospc") {
    point.action = Action::Enospc;
  } else if (rest == "eio") {
    point.action = Action::Eio;
  } else if (rest == "hold") {
    point.action = Action::Hold;
  } else {
    return false;
  }
  if (range.empty()) return true;
  const auto dash = range.find('-');
  if (!parseNumber(range.substr(0, dash), point.first)) return false;
  if (dash == std::string_view::npos) return true;
  return parseNumber(range.substr(dash + 1), point.last) && point.last >= point.first;
}

// Built once and never freed: hits may come from threads that outlive static destruction. A
// deque, since a Point's counter cannot move.
std::deque<Point>* parsePoints() {
  const char* setting = std::getenv(kVariable);
  if (setting == nullptr || *setting == '\0') return nullptr;
  auto* points = new std::deque<Point>();
  std::string_view text = setting;
  while (!text.empty()) {
    const auto comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    if (item.empty()) continue;
    points->emplace_back();
    if (!parseOne(item, points->back())) {
      say(std::string(kVariable) + ": \"" + std::string(item) +
          "\" is not NAME=kill|enospc|eio|hold[@FIRST[-LAST]]; no fail point is armed");
      delete points;
      return nullptr;
    }
  }
  return points;
}

std::deque<Point>* armedPoints() {
  static std::deque<Point>* const points = parsePoints();
  return points;
}

// Whether the next hit of `point` fires.
bool fires(Point& point) {
  const std::uint64_t hit = point.hits.fetch_add(1, std::memory_order_relaxed) + 1;
  return hit >= point.first && hit <= point.last;
}

}  // namespace

bool failPointHolds(std::string_view name) noexcept {
  std::deque<Point>* points = armedPoints();
  if (points == nullptr) return false;
  for (Point& point : *points) {
    if (point.name != name || point.action != Action::Hold || !fires(point)) continue;
    say(std::string(name) + ": hold");
    return true;
  }
  return false;
}

int failPointHit(std::string_view name) noexcept {
  std::deque<Point>* points = armedPoints();
  if (points == nullptr) return 0;
  for (Point& point : *points) {
    if (point.name != name || point.action == Action::Hold) continue;
    if (!fires(point)) return 0;
    switch (point.action) {
      case Action::Kill:
        say(std::string(name) + ": kill");
        ::kill(::getpid(), SIGKILL);
        ::_exit(137);  // Not reached: SIGKILL cannot be caught.
      case Action::Enospc:
        say(std::string(name) + ": ENOSPC");
        return ENOSPC;
      case Action::Eio:
        say(std::string(name) + ": EIO");
        return EIO;
      case Action::Hold:
        break;  // passed over above
    }
  }
  return 0;
}

#else

int failPointHit(std::string_view name) noexcept {
  (void)name;  // compiled out: the environment is never read
  return 0;
}

bool failPointHolds(std::string_view name) noexcept {
  (void)name;  // compiled out: the environment is never read
  return false;
}

#endif

bool failPointsBuilt() noexcept { return CORVANE_FAIL_POINTS_BUILT != 0; }

}  // namespace platform
