#pragma once

// What root gets from a word a tool showed when root pastes it into a command: bash reads the
// word as root's shell would, and prints each argument it made of it. A word that is a name
// stands for that name alone: one argument, nothing run (a substitution would write to standard
// error).

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "testsupport/child_process.h"

namespace testsupport {

struct PastedWord {
  std::vector<std::string> arguments;
  std::string err;  // what it ran wrote here
  int exitCode = -1;

  // The one argument it stands for; what it ran, or its other arguments, make this differ.
  std::string single() const {
    if (arguments.size() != 1 || !err.empty() || exitCode != 0) {
      std::string all = "[" + std::to_string(arguments.size()) + " arguments, exit " +
                        std::to_string(exitCode) + ", stderr \"" + err + "\"]";
      for (const std::string& argument : arguments) all += " <" + argument + ">";
      return all;
    }
    return arguments[0];
  }
};

inline PastedWord pasteWord(const std::string& word) {
  const auto result = ChildProcess::run({"/bin/bash", "-c", "printf '%s\\0' " + word});
  PastedWord pasted;
  pasted.err = result.err;
  pasted.exitCode = result.exitCode;
  for (std::size_t at = 0; at < result.out.size();) {
    const std::size_t end = std::min(result.out.find('\0', at), result.out.size());
    pasted.arguments.push_back(result.out.substr(at, end - at));
    at = end + 1;
  }
  return pasted;
}

// The shell word that begins at `at` in `text`: up to the first blank or line end outside
// quotes, without a "," "." or ":" that ends the sentence around it.
inline std::string shellWordAt(const std::string& text, std::size_t at) {
  std::size_t i = at;
  while (i < text.size() && text[i] != ' ' && text[i] != '\r' && text[i] != '\n') {
    if (text[i] == '\'') {
      i = std::min(text.find('\'', i + 1), text.size()) + 1;
    } else if (text.compare(i, 2, "$'") == 0) {
      for (i += 2; i < text.size() && text[i] != '\''; ++i) {
        if (text[i] == '\\') ++i;
      }
      ++i;
    } else {
      i += text[i] == '\\' ? 2 : 1;
    }
  }
  std::string word = text.substr(at, std::min(i, text.size()) - at);
  if (!word.empty() && std::string_view(",.:").find(word.back()) != std::string_view::npos) {
    word.pop_back();
  }
  return word;
}

// The word after the first `before` in `text`; empty when `before` is not there.
inline std::string wordAfter(const std::string& text, const std::string& before) {
  const auto at = text.find(before);
  return at == std::string::npos ? std::string() : shellWordAt(text, at + before.size());
}

}  // namespace testsupport
