#include "agentconfig/variables.h"

namespace {

constexpr std::size_t kMaxTokenLength = 63;

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The token at `pos`: its first character and the run of letters after it, at most 63 long.
std::string tokenAt(const std::string& text, std::size_t pos) {
  std::size_t end = pos + 1;
  while (end < text.size() && isAsciiLetter(text[end])) ++end;
  return text.substr(pos, std::min(end - pos, kMaxTokenLength));
}

}  // namespace

void replaceVariable(const std::string& value, const std::string& name, std::string& text,
                     std::size_t size) {
  if (name.empty()) return;
  const bool tokenMode = name.find('$') != std::string::npos;
  std::string work = text;
  std::size_t pos = 0;
  while ((pos = work.find(name, pos)) != std::string::npos) {
    if (tokenMode && tokenAt(work, pos) != name) {
      pos += 1;
      continue;
    }
    if (work.size() - name.size() + value.size() >= size) return;
    work.replace(pos, name.size(), value);
    // Continue behind the inserted value, so a value that contains the name is not expanded
    // again and again.
    pos += value.size();
  }
  text = std::move(work);
}
