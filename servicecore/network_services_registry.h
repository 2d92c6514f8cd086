#pragma once

#include <cstdint>
#include <string>

#include "foundation/registry.h"
#include "platform/status.h"

namespace brellix::logging {

// The registry wrapper as the network services build it: CRegistry with three wide-character
// writers for the registration of their event source. Each empties the error texts first and,
// on failure, keeps the error's text in the wide error text (at most 511 characters) as well as
// in CRegistry's own. One thread uses an object at a time.
class NetworkServicesRegistry : public CRegistry {
 public:
  using CRegistry::CRegistry;

  // Opens `subkey`, creating it when missing; non-zero when it existed or was created.
  int CreateKeyW(const std::wstring& subkey);
  // Writes `text` as REG_SZ into the existing `subkey`.
  int SetStringValueW(const std::wstring& subkey, const std::wstring& name,
                      const std::wstring& text);
  // Writes "CategoryCount" as REG_DWORD 3 into the existing `subkey`.
  int SetCategoryCount(const std::wstring& subkey);

  const std::wstring& GetLastErrorTextW() const { return lastErrorTextW_; }

 private:
  void clearErrors();
  void setErrors(const platform::Status& status);

  std::wstring lastErrorTextW_;
};

}  // namespace brellix::logging
