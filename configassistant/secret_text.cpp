#include "configassistant/secret_text.h"

#include <QByteArray>
#include <utility>

#include "platform/wipe.h"

namespace brellix::wizard {

SecretText::SecretText(const QString& text) {
  QByteArray bytes = text.toUtf8();
  text_.assign(bytes.constData(), static_cast<std::size_t>(bytes.size()));
  // The array is this function's own (toUtf8 made it), so writing through data() does not copy.
  platform::wipeBytes(bytes.data(), static_cast<std::size_t>(bytes.size()));
}

SecretText::SecretText(std::string utf8) : text_(std::move(utf8)) {}

SecretText::SecretText(const SecretText& other) : text_(other.text_) {}

SecretText::SecretText(SecretText&& other) noexcept : text_(other.text_) { other.wipe(); }

SecretText& SecretText::operator=(const SecretText& other) {
  if (this != &other) {
    wipe();
    text_ = other.text_;
  }
  return *this;
}

SecretText& SecretText::operator=(SecretText&& other) noexcept {
  if (this != &other) {
    wipe();
    text_ = other.text_;
    other.wipe();
  }
  return *this;
}

SecretText::~SecretText() { wipe(); }

void SecretText::wipe() noexcept {
  // The whole capacity: a shorter text assigned earlier leaves the rest of a longer one behind.
  platform::wipeChars(text_.data(), text_.capacity(), '\0');
  text_.clear();
}

}  // namespace brellix::wizard
