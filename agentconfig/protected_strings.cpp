/*
 * Encrypts and decrypts short texts with the keys of the credential store folder, and offers
 * Base64 and SHA-256 helpers. protectString() stores a text together with a terminating zero, and
 * decryptData() cuts the text at that zero again. The other decrypting functions are built on
 * decryptData() and differ in how they hand over text and errors. Buffers holding plain text are
 * wiped once their content has been passed on.
 */
#include "agentconfig/protected_strings.h"

#include <cryptopp/base64.h>
#include <cryptopp/filters.h>
#include <cryptopp/sha.h>

#include <cstring>
#include <filesystem>

#include "foundation/paths.h"
#include "foundation/string_utilities.h"
#include "platform/credentials/data_protector.h"

namespace brellix {
namespace {

// The per-user keys live beside the product folder, not in its "secure" folder: that one is
// private to its owner, and every account that stores passwords needs a key folder of its own.
std::filesystem::path secureFolder() { return paths::credentialStoreFolder(); }

void setError(std::string* errorText, const std::string& text) {
  if (errorText != nullptr) *errorText = text;
}

}  // namespace

DecryptedString::~DecryptedString() { wipeString(text); }

// The old text is wiped before the copy, since a plain assignment could free its buffer or leave
// its tail in memory. The self-check is needed because wiping would otherwise destroy the source.
DecryptedString& DecryptedString::operator=(const DecryptedString& other) {
  if (this != &other) {
    wipeString(text);
    text = other.text;
    ok = other.ok;
    error = other.error;
    errorText = other.errorText;
  }
  return *this;
}

// Goes through operator=, which wipes the text, and also resets the flag and error fields to their
// defaults.
void DecryptedString::wipe() { *this = DecryptedString(); }

std::uint32_t protectString(std::string_view text, std::vector<std::uint8_t>& blob,
                            std::string* errorText) {
  std::string withZero;
  // Reserving the full size first avoids a reallocation, which would leave a copy of the text in
  // freed memory.
  withZero.reserve(text.size() + 1);
  withZero.append(text);
  withZero.push_back('\0');
  auto result = platform::credentials::DataProtector(secureFolder()).protect(withZero);
  // Done before the result is checked, so that the failure path wipes the copy too. On failure
  // blob keeps its old content.
  wipeString(withZero);
  if (!result) {
    setError(errorText, result.status().message());
    return result.status().code();
  }
  blob = std::move(result.value());
  return 0;
}

std::uint32_t unprotectData(const std::uint8_t* data, std::size_t size, char* out,
                            std::size_t outSize, std::string* errorText) {
  // Emptied first, so the caller has a terminated string after a failure as well.
  if (out != nullptr && outSize > 0) out[0] = '\0';
  DecryptedString plain = decryptData(data, size);
  if (!plain.ok) {
    setError(errorText, plain.errorText);
    return plain.error;
  }
  if (out != nullptr && outSize > 0) {
    // Longer text is cut to fit and the result is still 0: 10 characters into a buffer of 8 give 7
    // and the zero.
    const std::size_t n = std::min(plain.text.size(), outSize - 1);
    std::memcpy(out, plain.text.data(), n);
    out[n] = '\0';
  }
  return 0;
}

DecryptedString decryptData(const std::uint8_t* data, std::size_t size) {
  DecryptedString result;
  std::string plain;
  platform::Status s = platform::credentials::DataProtector(secureFolder())
                           .unprotect(std::span<const std::uint8_t>(data, size), plain);
  if (!s) {
    result.error = s.code();
    result.errorText = s.message();
    return result;
  }
  // The blob holds the text with its terminating zero.
  const std::size_t end = plain.find('\0');
  result.text.reserve(plain.size());
  // Without a zero the whole content is taken.
  result.text.assign(plain, 0, end == std::string::npos ? plain.size() : end);
  wipeString(plain);
  result.ok = true;
  return result;
}

// Returns an empty string both for a failure and for an empty text; use decryptData() where the
// difference matters.
std::string decryptDataToString(const std::uint8_t* data, std::size_t size) {
  DecryptedString plain = decryptData(data, size);
  return plain.ok ? std::string(plain.text) : std::string();
}

std::string base64Decode(std::string_view text) {
  std::string out;
  // The source pumps all its input within the constructor, so out is complete on the next line.
  // Each Crypto++ filter owns the one attached to it, hence no delete.
  CryptoPP::StringSource source(reinterpret_cast<const CryptoPP::byte*>(text.data()), text.size(),
                                true, new CryptoPP::Base64Decoder(new CryptoPP::StringSink(out)));
  return out;
}

std::vector<std::uint8_t> sha256Digest(const std::vector<std::uint8_t>& bytes) {
  std::vector<std::uint8_t> digest(CryptoPP::SHA256::DIGESTSIZE);
  CryptoPP::SHA256().CalculateDigest(digest.data(), bytes.data(), bytes.size());
  return digest;
}

// The result is 32 raw bytes, not hex text, and may contain zeros, so its size() must be used.
std::string sha256OfString(std::string_view text) {
  std::string digest(CryptoPP::SHA256::DIGESTSIZE, '\0');
  CryptoPP::SHA256().CalculateDigest(reinterpret_cast<CryptoPP::byte*>(digest.data()),
                                     reinterpret_cast<const CryptoPP::byte*>(text.data()),
                                     text.size());
  return digest;
}

std::string base64EncodeLines(std::string_view text) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // 58 bytes need 80 characters and one line break, 82 in all.
  out.reserve((text.size() + 2) / 3 * 4 + text.size() / 57 * 2);
  for (std::size_t i = 0; i < text.size(); i += 3) {
    // 57 bytes make a line of 76 characters. As 57 is a multiple of 3, i always meets the line
    // boundary; the last line gets no break.
    if (i > 0 && i % 57 == 0) out += "\r\n";
    const std::size_t n = std::min<std::size_t>(3, text.size() - i);
    // The cast to an unsigned byte keeps values from 0x80 up from spreading their sign into the
    // other bits. The single byte "M" (0x4D) gives the indexes 19 and 16 and two pads: "TQ==".
    std::uint32_t group = static_cast<std::uint8_t>(text[i]) << 16;
    if (n > 1) group |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(text[i + 1])) << 8;
    if (n > 2) group |= static_cast<std::uint8_t>(text[i + 2]);
    out += kAlphabet[group >> 18 & 0x3F];
    out += kAlphabet[group >> 12 & 0x3F];
    out += n > 1 ? kAlphabet[group >> 6 & 0x3F] : '=';
    out += n > 2 ? kAlphabet[group & 0x3F] : '=';
  }
  return out;
}

}  // namespace brellix
