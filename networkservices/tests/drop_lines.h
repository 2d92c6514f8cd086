#pragma once

#include <cstddef>
#include <regex>
#include <string>
#include <vector>

namespace testsupport {

// What a receiver's log lines say of its socket's drops: the lines "The UDP socket dropped N
// <datagrams>: ..." and the datagrams they count together.
struct DropLines {
  std::size_t count = 0;
  std::size_t dropped = 0;
};

inline DropLines dropLines(const std::vector<std::string>& lines, const std::string& datagrams) {
  const std::regex line("The UDP socket dropped ([0-9]+) " + datagrams + ": .*");
  DropLines found;
  std::smatch match;
  for (const std::string& text : lines) {
    if (!std::regex_match(text, match, line)) continue;
    ++found.count;
    found.dropped += std::stoul(match[1].str());
  }
  return found;
}

}  // namespace testsupport
