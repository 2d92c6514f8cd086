/*
 * Writes an event source's registry entries through the registry store, converting wide text to
 * UTF-8 on the way and returning 1 or 0. The two value writers only open the subkey, so one that
 * may be missing has to go through CreateKeyW first. Both error texts are emptied at the start of
 * each write, so what they hold afterwards belongs to the latest one.
 */
#include "servicecore/network_services_registry.h"

#include <QString>

#include "foundation/exceptions.h"
#include "foundation/registry_store.h"
#include "platform/registry/encoding.h"

namespace brellix::logging {
namespace {

constexpr std::size_t kMaxErrorTextW = 511;
constexpr std::uint32_t kCategoryCount = 3;

std::string toUtf8(const std::wstring& text) {
  return QString::fromStdWString(text).toUtf8().toStdString();
}

}  // namespace

void NetworkServicesRegistry::clearErrors() {
  ClearError();
  lastErrorTextW_.clear();
}

// A text of 511 characters or fewer is kept whole, since substr stops at its end.
void NetworkServicesRegistry::setErrors(const platform::Status& status) {
  SetError(status);
  lastErrorTextW_ = errorCodeToWideString(status.code()).substr(0, kMaxErrorTextW);
}

int NetworkServicesRegistry::CreateKeyW(const std::wstring& subkey) {
  clearErrors();
  const std::string path = toUtf8(subkey);
  // Any failed open, not just a missing key, falls through to the create, and only the create's
  // status reaches the error texts.
  if (registryStore()->openKey(root_, path, platform::registry::Access::Read)) return 1;
  auto created = registryStore()->createKey(root_, path, platform::registry::Access::Read);
  if (!created) setErrors(created.status());
  return created ? 1 : 0;
}

int NetworkServicesRegistry::SetStringValueW(const std::wstring& subkey, const std::wstring& name,
                                             const std::wstring& text) {
  clearErrors();
  auto key = registryStore()->openKey(root_, toUtf8(subkey), platform::registry::Access::Write);
  if (!key) {
    setErrors(key.status());
    return 0;
  }
  platform::Status status = key->setValue(toUtf8(name), platform::registry::kTypeSz,
                                          platform::registry::encodeString(toUtf8(text)));
  if (!status) setErrors(status);
  return status ? 1 : 0;
}

int NetworkServicesRegistry::SetCategoryCount(const std::wstring& subkey) {
  clearErrors();
  auto key = registryStore()->openKey(root_, toUtf8(subkey), platform::registry::Access::Write);
  if (!key) {
    setErrors(key.status());
    return 0;
  }
  platform::Status status = key->setValue("CategoryCount", platform::registry::kTypeDword,
                                          platform::registry::encodeDword(kCategoryCount));
  if (!status) setErrors(status);
  return status ? 1 : 0;
}

}  // namespace brellix::logging
