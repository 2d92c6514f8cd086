#pragma once

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace bench {

// The whole of `text` as a decimal number from `low` to `high`; `name` is the option it came
// with, for the message.
inline long number(const char* text, const char* name, long low, long high) {
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < low || value > high) {
    throw std::invalid_argument(std::string(name) + " must be a number from " +
                                std::to_string(low) + " to " + std::to_string(high));
  }
  return value;
}

}  // namespace bench
