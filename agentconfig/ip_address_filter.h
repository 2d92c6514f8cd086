#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/status.h"

namespace brellix::ipaddressfilter {

// Decides whether an IPv4 address is allowed: with the allow-all flag set every address is;
// otherwise an address must lie in at least one included network and in no excluded one (so
// exclusions alone allow nothing). A new filter allows all until the first include is added.
//
// Networks are given as "a.b.c.d" (one host) or "a.b.c.d/n" with a prefix length n from 1 to 32,
// or as an address and a prefix length. An entry that is not exactly that is rejected with error
// 87 and a text naming it; the lists stay as they were. Blanks around the whole entry are
// ignored. Adding never merges or removes duplicates; entries keep their order.
//
// No lock: the owner fills it while configuring and serialises any later change with the
// threads that ask it.
class IpAddressFilterImpl {
 public:
  IpAddressFilterImpl();
  virtual ~IpAddressFilterImpl();

  // Empties both lists; the allow-all flag is unchanged.
  virtual void clear();
  // Sets the allow-all flag and empties both lists.
  virtual void allowAll();
  virtual void disableAllowAll();
  // Clear the allow-all flag, also when the entry is then rejected: a caller that meant to
  // restrict the filter never ends up with one that allows everything.
  virtual platform::Status addInclude(std::string_view network);
  virtual platform::Status addInclude(std::string_view address, std::int16_t prefixLength);
  // Leave the allow-all flag alone.
  virtual platform::Status addExclude(std::string_view network);
  virtual platform::Status addExclude(std::string_view address, std::int16_t prefixLength);
  // The text forms go through the number form. A text that is not a dotted IPv4 address (see
  // network::ipv4StringToInt) is never allowed.
  virtual bool isAllowed(const std::string& address) const;
  virtual bool isAllowed(const char* address) const;
  // `address` has the first octet in its most significant byte.
  virtual bool isAllowed(std::uint32_t address) const;

  bool isAllowAll() const { return allowAll_; }

 private:
  struct NetworkEntry {
    std::uint32_t address;
    std::uint32_t mask;
    std::uint32_t network;
  };

  static platform::Result<NetworkEntry> parseNetwork(std::string_view text);
  static platform::Result<NetworkEntry> makeEntry(std::string_view address, int prefixLength);
  static bool contains(const std::vector<NetworkEntry>& list, std::uint32_t address);

  bool allowAll_ = true;
  std::vector<NetworkEntry> includes_;
  std::vector<NetworkEntry> excludes_;
};

// Shared owner of one filter on the heap; copies share it, and it is destroyed when the last
// holder lets go.
class IpAddressFilter {
 public:
  IpAddressFilter() : impl_(std::make_shared<IpAddressFilterImpl>()) {}

  IpAddressFilterImpl* operator->() const { return impl_.get(); }
  IpAddressFilterImpl& operator*() const { return *impl_; }
  const std::shared_ptr<IpAddressFilterImpl>& get() const { return impl_; }

 private:
  std::shared_ptr<IpAddressFilterImpl> impl_;
};

}  // namespace brellix::ipaddressfilter
