#include "servicecore/secret_string.h"

#include <utility>

#include "platform/wipe.h"
namespace brellix {

SecretString::SecretString(std::string_view text) : text_(text) {}

SecretString::SecretString(const SecretString& other) : text_(other.text_) {}

SecretString::SecretString(SecretString&& other) noexcept : text_(std::move(other.text_)) {
  // A short text is copied out of the source's inline buffer rather than stolen.
  other.wipe();
}

SecretString& SecretString::operator=(const SecretString& other) {
  if (this != &other) assignWiped(other.view());
  return *this;
}

SecretString& SecretString::operator=(SecretString&& other) {
  if (this == &other) return *this;
  if (text_.get_allocator() == other.text_.get_allocator()) {
    wipe();
    text_.swap(other.text_);
    other.wipe();
  } else {
    assignWiped(other.view());
    other.wipe();
  }
  return *this;
}

SecretString& SecretString::operator=(std::string_view text) {
  assignWiped(text);
  return *this;
}

SecretString::~SecretString() { wipe(); }

void SecretString::wipe() noexcept {
  // Growing to the capacity never reallocates and makes the whole buffer writable, including
  // bytes of an earlier, longer secret beyond the current end.
  text_.resize(text_.capacity());
  platform::wipeChars(text_.data(), text_.size(), ' ');
  text_.clear();
}

void SecretString::assignWiped(std::string_view text) {
  // Built aside first: `text` may point into our own buffer.
  std::pmr::string fresh(text, text_.get_allocator());
  wipe();
  text_.swap(fresh);
}

}  // namespace brellix
