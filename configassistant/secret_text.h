#pragma once

#include <QString>
#include <string>

namespace brellix::wizard {

// A password or a connection string holding one, kept as UTF-8 in a buffer of its own that is
// overwritten when the text is replaced, moved from or destroyed. Convert it once from the
// widget's QString and hand the UTF-8 bytes to the shared library; a QString made from it with
// toQString is the caller's to wipe (qt::secureClear). GUI thread only, like its owners.
class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(const QString& text);
  explicit SecretText(std::string utf8);
  SecretText(const SecretText& other);
  SecretText(SecretText&& other) noexcept;
  SecretText& operator=(const SecretText& other);
  SecretText& operator=(SecretText&& other) noexcept;
  ~SecretText();

  bool isEmpty() const { return text_.empty(); }
  const std::string& utf8() const { return text_; }
  QString toQString() const { return QString::fromUtf8(text_.data(), int(text_.size())); }
  // Overwrites the whole buffer, its spare capacity included, then empties the text.
  void wipe() noexcept;

  friend bool operator==(const SecretText& a, const SecretText& b) { return a.text_ == b.text_; }

 private:
  std::string text_;
};

}  // namespace brellix::wizard
