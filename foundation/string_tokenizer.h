#pragma once

#include <string>

namespace brellix {

// Splits a text at a delimiter string (a whole string, not a set of characters), forwards or
// backwards. A delimiter directly preceded by the escape character belongs to the token, and the
// escape is removed from it. Leading delimiters (trailing ones, backwards) are skipped at
// construction; with skipRepeated a run of delimiters separates like one.
//
//   StringTokenizer t("a.b..c", ".", false, '\\', true);
//   while (t.next()) use(t.token());   // a, b, c
//
// next() returns false for an empty token, so a loop like the one above stops at the first empty
// token. One object is used by one thread.
class StringTokenizer {
 public:
  StringTokenizer(std::string text, std::string delimiter, bool backwards = false,
                  char escapeCharacter = '\\', bool skipRepeated = true);

  // Takes the next token; true when it is not empty.
  bool next();

  const std::string& token() const { return token_; }
  // How many next() calls found the text not yet used up.
  int count() const { return count_; }

 private:
  bool nextForwards();
  bool nextBackwards();
  bool delimiterEndsAt(long index) const;
  void unescape();

  std::string token_;
  std::string text_;
  std::string delimiter_;
  long position_ = -1;
  long nextDelimiter_ = -1;
  char escapeCharacter_;
  bool skipRepeated_;
  bool backwards_;
  int count_ = 0;
};

}  // namespace brellix
