/*
 * Decides whether text matches a list of wildcard patterns regardless of case, and parses IPv4
 * networks written as an address with an optional prefix length. Patterns are lowered once when
 * stored and the text once per test, so the comparisons themselves are plain byte comparisons.
 */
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

// Both lowered. Every received message is tested, so a pattern of stars and plain text has each
// run between the stars found by a substring search, the leftmost match first, which decides as
// the glob's backtracking does; a pattern with '?' takes the glob.
bool matchesLowered(std::string_view text, std::string_view pattern) {
  if (pattern.find('?') != std::string_view::npos) return wildcardMatch(text, pattern);
  const std::size_t firstStar = pattern.find('*');
  if (firstStar == std::string_view::npos) return text == pattern;
  const std::string_view head = pattern.substr(0, firstStar);
  // Head and tail are cut off the text in turn so they cannot share characters: "ab*ba" refuses
  // "aba", because only "a" is left after the head.
  if (!text.starts_with(head)) return false;
  text.remove_prefix(head.size());
  const std::size_t lastStar = pattern.rfind('*');
  const std::string_view tail = pattern.substr(lastStar + 1);
  if (!text.ends_with(tail)) return false;
  text.remove_suffix(tail.size());
  // The last star is left out, so "a*b*c" gives "*b" and a single star gives nothing to search.
  // With "axxbyyc" the remaining text is "xxbyy", and "b" is found at 2.
  std::string_view middle = pattern.substr(firstStar, lastStar - firstStar);
  std::size_t from = 0;
  while (!middle.empty()) {
    if (middle.front() == '*') {
      middle.remove_prefix(1);
      continue;
    }
    const std::string_view run = middle.substr(0, middle.find('*'));
    const std::size_t found = text.find(run, from);
    if (found == std::string_view::npos) return false;
    // The next run starts after this one, which keeps the runs in order and apart.
    from = found + run.size();
    middle.remove_prefix(run.size());
  }
  return true;
}

}  // namespace

// Matching reads only loweredPatterns, so both lists must change together.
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

// Lowers the caller's string in place, sparing a copy; with no patterns it stays untouched and
// nothing matches.
bool FilterList::matchesAnyPatternLowering(std::string& text) const {
  if (loweredPatterns.empty()) return false;
  toLowerInPlace(text);
  for (const std::string& pattern : loweredPatterns) {
    if (matchesLowered(text, pattern)) return true;
  }
  return false;
}

bool parseIpNetwork(const QString& text, IpNetwork& network) {
  const QStringList parts = text.split(QLatin1Char('/'));
  if (parts.size() > 2) return false;
  in_addr address{};
  const std::string addressText = parts[0].toStdString();
  if (::inet_pton(AF_INET, addressText.c_str(), &address) != 1) return false;
  // An address without a slash stands for a single host.
  std::uint16_t prefix = 32;
  if (parts.size() == 2) {
    const QString& prefixText = parts[1];
    if (prefixText.isEmpty() || prefixText.size() > 2) return false;
    for (QChar c : prefixText) {
      if (c < QLatin1Char('0') || c > QLatin1Char('9')) return false;
    }
    prefix = static_cast<std::uint16_t>(prefixText.toUShort());
    // Two digits still allow 0 and 33 to 99, refused here; "08" passes as 8.
    if (prefix < 1 || prefix > 32) return false;
  }
  network.address = parts[0];
  network.prefixLength = prefix;
  return true;
}

}  // namespace brellix::corvane::configuration
