#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "foundation/registry_store.h"
#include "platform/status.h"

// CRegistry: the narrow-character registry wrapper of the heartbeat monitor, the self-support
// utility and the assistant. One object works below one root (HKEY_LOCAL_MACHINE unless another
// is given). Every operation opens what it needs, does its work, closes it again and returns a
// success flag (non-zero on success); on failure the object keeps the text of the Win32 error
// (GetLastErrorText) and its number (GetLastErrorCode). Nothing throws.
//
// Narrow texts are UTF-8; string values (REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ) are converted from
// and to the store's UTF-16 form. Readers open keys for reading only, so a process that may not
// write the store still reads everything; writers report code 5 there.
//
// Where this wrapper is stricter than a plain copy of the stored bytes:
// - string reads into caller buffers always end in a NUL; a value that fits only without its NUL
//   counts as too long (code 234) and leaves the buffer empty;
// - number reads (GetDwordValue, GetWordValue) accept a REG_DWORD or a REG_BINARY of exactly four
//   bytes; a value of another type or size fails with code 13 (longer ones with 234) instead of
//   yielding its first bytes.
//
// An object has no lock: one thread uses it at a time.
class CRegistry {
 public:
  CRegistry();
  explicit CRegistry(brellix::RegistryRoot root);
  virtual ~CRegistry();
  CRegistry(const CRegistry&) = default;
  CRegistry& operator=(const CRegistry&) = default;

  // Platform facts and names.
  int InitMachineNames(char* name, std::uint32_t nameSize, char* fullyQualifiedName,
                       std::uint32_t fullyQualifiedSize);
  void DetectPlatform();
  void ClearBuffers();
  int Is64Bit() const { return is64Bit_; }
  int IsNt4() const { return isNt4_; }
  int IsLocal() const { return local_; }
  const char* GetMachineName() const { return machineName_; }
  const char* GetFullyQualifiedMachineName() const { return fullyQualifiedMachineName_; }
  const char* GetConfiguredLocalName() const { return configuredLocalName_; }
  const char* GetLastErrorText() const { return lastErrorText_; }
  std::uint32_t GetLastErrorCode() const { return lastErrorCode_; }
  // The store's own account of the last failure: what was attempted, on what, and why (a file
  // it may not write, the list of protected keys it did not find and where it looked), where
  // GetLastErrorText holds only the system's text of the code. That text when the store gave
  // none; empty when there was no failure.
  const std::string& GetLastErrorReason() const { return lastErrorReason_; }
  brellix::RegistryRoot GetRootKey() const { return root_; }

  // Readers. `extraAccess` is added to the read access; the 64-bit view flags are accepted and
  // read the one view there is.
  int GetBoolValue(const char* subkey, const char* name, int& out, std::uint32_t extraAccess = 0);
  int GetBoolValue(const brellix::RegistryHandle& key, const char* name, int& out);
  int GetDwordValue(const char* subkey, const char* name, std::uint32_t& out);
  int GetDwordValue(const brellix::RegistryHandle& key, const char* name, std::uint32_t& out);
  // Writes the low 16 bits on success and 0 on failure.
  int GetWordValue(const brellix::RegistryHandle& key, const char* name, std::uint16_t& out);
  int GetStringValue(const char* subkey, const char* name, char* buffer, std::uint32_t bufferSize,
                     std::uint32_t extraAccess = 0);
  int GetStringValue(const brellix::RegistryHandle& key, const char* name, char* buffer,
                     std::uint32_t bufferSize);
  // The text up to its first NUL; `out` untouched on failure. Does not empty the error text first.
  int GetStringValue(const brellix::RegistryHandle& key, const char* name, std::string& out);
  // The number of bytes read from a REG_BINARY value; 0 on failure or another type.
  std::uint32_t GetBinaryValue(const brellix::RegistryHandle& key, const char* name,
                               std::uint8_t* buffer, std::uint32_t bufferSize);
  // `size` is the buffer's size in and the byte count (0 on failure) out.
  int GetBinaryValue(const char* subkey, const char* name, std::uint8_t* buffer,
                     std::uint32_t& size);
  // The texts of a REG_MULTI_SZ value, each followed by a NUL, then one more NUL.
  int GetMultiStringValue(const char* subkey, const char* name, char* buffer, std::uint32_t& size);
  int GetMultiStringValue(const brellix::RegistryHandle& key, const char* name, char* buffer,
                          std::uint32_t bufferSize);
  int KeyExists(const char* subkey);
  // Counts at most 512.
  std::uint32_t CountSubKeys(const char* subkey);

  // Writers; they never create the key they write into (see CreateKey).
  int SetBoolValue(const char* subkey, const char* name, int value);
  int SetDwordValue(const char* subkey, const char* name, std::uint32_t value);
  int SetDwordValue(const brellix::RegistryHandle& key, const char* name, std::uint32_t value);
  int SetStringValue(const char* subkey, const char* name, const char* text, std::uint32_t type);
  int SetStringValue(const char* subkey, const char* name, const char* text);
  int SetStringValue(const brellix::RegistryHandle& key, const char* name, const char* text);
  // `data` holds the texts each followed by a NUL, then one more NUL.
  int SetMultiStringValue(const char* subkey, const char* name, const char* data,
                          std::uint32_t byteCount);
  int SetBinaryValue(const char* subkey, const char* name, const std::uint8_t* data,
                     std::uint32_t byteCount);
  int SetBinaryValue(const brellix::RegistryHandle& key, const char* name, const std::uint8_t* data,
                     std::uint32_t byteCount);
  int CreateKey(const char* subkey);
  int DeleteValue(const char* subkey, const char* name);
  // Deletes the key with everything below it in one step.
  int DeleteKeyTree(const char* subkey);

  // Enumerations; a key that cannot be opened gives an empty list.
  std::vector<std::string> EnumSubKeys(const char* subkey, std::uint32_t maxCount,
                                       std::uint32_t extraAccess);
  // Values of indices 0 to `highestIndex` whose names match `pattern` (any when empty, else
  // wildcardMatch against its lower-case form).
  std::vector<std::pair<std::string, std::uint32_t>> EnumDwordValues(const char* subkey,
                                                                     std::uint32_t highestIndex,
                                                                     const std::string& pattern);
  std::vector<std::pair<std::string, std::string>> EnumStringValues(const char* subkey,
                                                                    std::uint32_t highestIndex,
                                                                    const std::string& pattern);

  // Converts `byteCount` bytes of UTF-16LE text in `buffer` to narrow text in place (at most
  // `bufferSize` bytes).
  void ConvertWideToAnsi(char* buffer, std::uint32_t bufferSize, std::uint32_t byteCount);

 protected:
  // Opens `subkey` below the root, recording the error on failure.
  platform::Result<brellix::RegistryHandle> Open(const char* subkey, std::uint32_t access);
  void SetError(const platform::Status& status);
  void SetErrorText(std::uint32_t code, const std::string& text);
  void ClearError();
  int ReadMultiString(const brellix::RegistryHandle& key, const char* name, char* buffer,
                      std::uint32_t bufferSize, std::uint32_t& written);

  int local_ = 0;
  char machineName_[255];
  char fullyQualifiedMachineName_[255];
  char configuredLocalName_[255];
  char lastErrorText_[512];
  char workBuffer_[1024];
  int is64Bit_ = 0;
  brellix::RegistryRoot root_;
  int isNt4_ = 0;
  std::uint32_t lastErrorCode_ = 0;
  std::string lastErrorReason_;
};
