#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brellix {

// The result of unprotecting a stored secret. The text is wiped when the record goes; copies
// taken with getText are the caller's to wipe.
struct DecryptedString {
  DecryptedString() = default;
  DecryptedString(const DecryptedString& other) = default;
  // Wipes the text it replaces: a plain string assignment would leave the old bytes behind.
  DecryptedString& operator=(const DecryptedString& other);
  ~DecryptedString();

  const std::string& getText() const { return text; }
  // Wipes the text and forgets the outcome, leaving an empty record.
  void wipe();

  std::string text;
  bool ok = false;
  std::uint32_t error = 0;  // Win32 number of the failure, 0 on success
  std::string errorText;    // what failed and why; empty on success
};

// Protects `text` and its terminating zero for the calling user. Returns 0 and the blob, or the
// Win32 number of the failure (`errorText` says why when given).
std::uint32_t protectString(std::string_view text, std::vector<std::uint8_t>& blob,
                            std::string* errorText = nullptr);

// Unprotects a blob made by protectString into `out` (at most outSize - 1 characters, always
// terminated; the text ends at its first zero). Returns 0 or the Win32 number of the failure.
std::uint32_t unprotectData(const std::uint8_t* data, std::size_t size, char* out,
                            std::size_t outSize, std::string* errorText = nullptr);

// Unprotects a blob into a text sized from the data (the text ends at its first zero).
DecryptedString decryptData(const std::uint8_t* data, std::size_t size);

// The text of decryptData; empty when the blob cannot be unprotected.
std::string decryptDataToString(const std::uint8_t* data, std::size_t size);

// Decodes Base64 (characters outside the alphabet are skipped); empty when nothing decodes.
std::string base64Decode(std::string_view text);

// SHA-256 of the bytes (32 bytes), and of a text's characters as 32 raw bytes in a string.
std::vector<std::uint8_t> sha256Digest(const std::vector<std::uint8_t>& bytes);
std::string sha256OfString(std::string_view text);

// Base64 of the text's characters with a CR LF before every group that starts at a positive
// multiple of 57 input characters, so lines hold 76 characters. Any length is encoded.
std::string base64EncodeLines(std::string_view text);

}  // namespace brellix
