#pragma once

#include <cstddef>
#include <memory_resource>
#include <string>
#include <string_view>

namespace brellix {

// A password or other secret held in memory. Every buffer it gives back to the allocator has
// been overwritten with blanks first: on destruction, on reassignment and when it grows, so no
// copy of the secret is left behind in freed memory. It has no stream output on purpose: a secret
// is never logged or printed.
//
// The characters come from the default memory resource current at construction (the plain heap
// unless a test installs another one). Not synchronised: the holder protects it.
class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string_view text);
  explicit SecretString(const char* text) : SecretString(std::string_view(text ? text : "")) {}
  SecretString(const SecretString& other);
  SecretString(SecretString&& other) noexcept;
  SecretString& operator=(const SecretString& other);
  SecretString& operator=(SecretString&& other);
  SecretString& operator=(std::string_view text);
  SecretString& operator=(const char* text) { return *this = std::string_view(text ? text : ""); }
  ~SecretString();

  // Overwrites every byte of the buffer with a blank, then empties the text.
  void wipe() noexcept;

  bool empty() const { return text_.empty(); }
  std::size_t size() const { return text_.size(); }
  std::string_view view() const { return text_; }
  const char* c_str() const { return text_.c_str(); }
  // A plain copy for an interface that needs one; the caller wipes it when done.
  std::string str() const { return std::string(text_); }

  friend bool operator==(const SecretString& a, const SecretString& b) {
    return a.text_ == b.text_;
  }
  friend bool operator==(const SecretString& a, std::string_view b) { return a.view() == b; }

 private:
  void assignWiped(std::string_view text);

  std::pmr::string text_;
};

}  // namespace brellix
