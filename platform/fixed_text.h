#pragma once

// A text fixed when the program is built: made only from a string literal (the constructor is
// consteval), never from what a peer sent. Counts and limits that must not grow with what a
// client chooses (a log's repeat counts, a summary of refusals) take their keys as FixedText, so
// that a client's lengths, names and field texts can only go into the line, never into the key.

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

class FixedText {
 public:
  template <std::size_t N>
  consteval FixedText(const char (&text)[N]) : text_(text, N - 1) {}  // NOLINT: implicit

  constexpr std::string_view view() const { return text_; }
  std::string str() const { return std::string(text_); }

  friend constexpr bool operator==(FixedText a, FixedText b) { return a.text_ == b.text_; }
  friend constexpr auto operator<=>(FixedText a, FixedText b) { return a.text_ <=> b.text_; }

 private:
  std::string_view text_;
};

}  // namespace platform
