/*
 * Turns textual IPv4 networks into address-and-mask entries and tests addresses against an include
 * list and an exclude list. Both ways of adding a network end in makeEntry, which checks the
 * prefix length and computes the mask, so a list gains an entry only after parsing has succeeded.
 * Queries reduce a text address to a number and then scan the lists linearly, unless the allow-all
 * flag settles the answer first.
 */
#include "agentconfig/ip_address_filter.h"

#include "agentconfig/ipv4_helpers.h"

namespace brellix::ipaddressfilter {
namespace {

// The result is a view into the caller's text, so it is valid only as long as that text; input of
// nothing but blanks gives an empty view.
std::string_view trimBlanks(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

platform::Status invalid(std::string_view entry, std::string_view reason) {
  return platform::Status::error(
      platform::win32::kInvalidParameter,
      "invalid IPv4 network \"" + std::string(entry) + "\": " + std::string(reason));
}

}  // namespace

IpAddressFilterImpl::IpAddressFilterImpl() { allowAll(); }

IpAddressFilterImpl::~IpAddressFilterImpl() = default;

void IpAddressFilterImpl::clear() {
  includes_.clear();
  excludes_.clear();
}

void IpAddressFilterImpl::allowAll() {
  allowAll_ = true;
  clear();
}

void IpAddressFilterImpl::disableAllowAll() { allowAll_ = false; }

platform::Status IpAddressFilterImpl::addInclude(std::string_view network) {
  // If the first include is rejected, the include list stays empty with the flag off, so every
  // address is refused until a valid include is added.
  allowAll_ = false;
  auto entry = parseNetwork(network);
  if (!entry) return entry.status();
  includes_.push_back(*entry);
  return platform::Status::ok();
}

platform::Status IpAddressFilterImpl::addInclude(std::string_view address,
                                                 std::int16_t prefixLength) {
  allowAll_ = false;
  auto entry = makeEntry(trimBlanks(address), prefixLength);
  if (!entry) return entry.status();
  includes_.push_back(*entry);
  return platform::Status::ok();
}

// Exclusions added while the allow-all flag is set have no effect yet, but they are kept and apply
// once an include clears the flag.
platform::Status IpAddressFilterImpl::addExclude(std::string_view network) {
  auto entry = parseNetwork(network);
  if (!entry) return entry.status();
  excludes_.push_back(*entry);
  return platform::Status::ok();
}

platform::Status IpAddressFilterImpl::addExclude(std::string_view address,
                                                 std::int16_t prefixLength) {
  auto entry = makeEntry(trimBlanks(address), prefixLength);
  if (!entry) return entry.status();
  excludes_.push_back(*entry);
  return platform::Status::ok();
}

bool IpAddressFilterImpl::isAllowed(const std::string& address) const {
  // The text is parsed before the flag is consulted, so malformed text is refused even when all
  // addresses are allowed.
  const auto number = network::ipv4StringToInt(address);
  return number.has_value() && isAllowed(*number);
}

bool IpAddressFilterImpl::isAllowed(const char* address) const {
  const auto number = address ? network::ipv4StringToInt(address) : std::nullopt;
  return number.has_value() && isAllowed(*number);
}

bool IpAddressFilterImpl::isAllowed(std::uint32_t address) const {
  if (allowAll_) return true;
  if (!contains(includes_, address)) return false;
  return !contains(excludes_, address);
}

platform::Result<IpAddressFilterImpl::NetworkEntry> IpAddressFilterImpl::parseNetwork(
    std::string_view text) {
  const std::string_view entry = trimBlanks(text);
  const auto slash = entry.find('/');
  if (slash == std::string_view::npos) return makeEntry(entry, 32);

  const std::string_view prefix = entry.substr(slash + 1);
  int prefixLength = 0;
  for (char c : prefix) {
    // Testing the running value before each further digit keeps a long digit string from
    // overflowing: "/330" stops at the last digit, with 33 already reached.
    if (c < '0' || c > '9' || prefixLength > 32) {
      prefixLength = -1;
      break;
    }
    prefixLength = prefixLength * 10 + (c - '0');
  }
  if (prefix.empty() || prefixLength < 1 || prefixLength > 32) {
    return invalid(text, "the prefix length after \"/\" must be a number from 1 to 32");
  }
  auto result = makeEntry(entry.substr(0, slash), prefixLength);
  // The prefix length has passed its check, so only the address can have failed; the new error
  // quotes the whole entry instead of just the part before the slash.
  if (!result)
    return invalid(text, "the address must be four numbers from 0 to 255 joined by dots");
  return result;
}

platform::Result<IpAddressFilterImpl::NetworkEntry> IpAddressFilterImpl::makeEntry(
    std::string_view address, int prefixLength) {
  if (prefixLength < 1 || prefixLength > 32) {
    return invalid(std::string(address) + "/" + std::to_string(prefixLength),
                   "the prefix length must be a number from 1 to 32");
  }
  const auto number = network::ipv4StringToInt(address);
  if (!number) {
    return invalid(address, "the address must be four numbers from 0 to 255 joined by dots");
  }
  // For /24 the shift leaves 0xFF, and its complement is 0xFFFFFF00. A length of 32 is handled
  // apart because shifting a 32-bit value by 32 is undefined.
  const std::uint32_t mask =
      prefixLength == 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> static_cast<unsigned>(prefixLength));
  return NetworkEntry{*number, mask, *number & mask};
}

bool IpAddressFilterImpl::contains(const std::vector<NetworkEntry>& list, std::uint32_t address) {
  for (const auto& entry : list) {
    if ((address & entry.mask) == entry.network) return true;
  }
  return false;
}

}  // namespace brellix::ipaddressfilter
