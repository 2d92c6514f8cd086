#include "servicecore/network_services_settings.h"

#include <arpa/inet.h>

#include "foundation/string_helpers.h"

namespace brellix::corvane::configuration {
namespace {

std::string lowered(const QString& text) {
  std::string bytes = text.toStdString();
  toLowerInPlace(bytes);
  return bytes;
}

}  // namespace

void FilterList::setPatterns(const QStringList& list) {
  patterns = list;
  loweredPatterns.clear();
  for (const QString& pattern : list) loweredPatterns.push_back(lowered(pattern));
}

void FilterList::addPattern(const QString& pattern) {
  patterns.append(pattern);
  loweredPatterns.push_back(lowered(pattern));
}

bool FilterList::matchesAnyPattern(std::string_view text) const {
  if (loweredPatterns.empty()) return false;
  std::string subject(text);
  return matchesAnyPatternLowering(subject);
}

bool FilterList::matchesAnyPatternLowering(std::string& text) const {
  if (loweredPatterns.empty()) return false;
  toLowerInPlace(text);
  for (const std::string& pattern : loweredPatterns) {
    if (wildcardMatch(text, pattern)) return true;
  }
  return false;
}

bool parseIpNetwork(const QString& text, IpNetwork& network) {
  const QStringList parts = text.split(QLatin1Char('/'));
  if (parts.size() > 2) return false;
  in_addr address{};
  const std::string addressText = parts[0].toStdString();
  if (::inet_pton(AF_INET, addressText.c_str(), &address) != 1) return false;
  std::uint16_t prefix = 32;
  if (parts.size() == 2) {
    const QString& prefixText = parts[1];
    if (prefixText.isEmpty() || prefixText.size() > 2) return false;
    for (QChar c : prefixText) {
      if (c < QLatin1Char('0') || c > QLatin1Char('9')) return false;
    }
    prefix = static_cast<std::uint16_t>(prefixText.toUShort());
    if (prefix < 1 || prefix > 32) return false;
  }
  network.address = parts[0];
  network.prefixLength = prefix;
  return true;
}

}  // namespace brellix::corvane::configuration
