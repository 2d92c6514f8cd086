/*
 * Tests which IPv4 addresses the filter lets through for given include and exclude networks. A new
 * filter allows everything; the first call to addInclude ends that, and from then on an address
 * must match an include and no exclude. Malformed entries must come back as kInvalidParameter
 * without changing the lists. The text forms of isAllowed parse the address and pass it to the
 * virtual number form.
 */
#include "agentconfig/ip_address_filter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agentconfig/ipv4_helpers.h"

namespace brellix::ipaddressfilter {
namespace {

// A helper so that a failed add shows its status text. ASSERT returns only from this function, so
// the test itself goes on.
void mustAdd(const platform::Status& status) { ASSERT_TRUE(status.isOk()) << status.toString(); }

TEST(IpAddressFilter, NewFilterAllowsAllUntilTheFirstInclude) {
  IpAddressFilterImpl filter;
  EXPECT_TRUE(filter.isAllowed("10.1.2.3"));
  mustAdd(filter.addInclude("192.168.0.0/16"));
  EXPECT_FALSE(filter.isAllowAll());
  EXPECT_FALSE(filter.isAllowed("10.1.2.3"));
  EXPECT_TRUE(filter.isAllowed("192.168.7.9"));
  EXPECT_TRUE(filter.isAllowed(std::string("192.168.255.255")));
}

TEST(IpAddressFilter, DecisionTable) {
  // One filter setup with addresses on both sides of its limits. The name appears in the trace
  // when a check fails.
  struct Case {
    std::string name;
    std::vector<std::string> includes;
    std::vector<std::string> excludes;
    std::vector<std::string> allowed;
    std::vector<std::string> refused;
  };
  const std::vector<Case> cases = {
      {"include minus exclude",
       {"10.0.0.0/8"},
       {"10.1.0.0/16"},
       {"10.2.0.1", "10.255.0.0"},
       {"10.1.2.3", "10.1.0.0", "11.0.0.1"}},
      {"single host without slash", {"10.1.2.3"}, {}, {"10.1.2.3"}, {"10.1.2.4", "10.1.2.2"}},
      {"twelve-bit prefix",
       {"172.16.0.0/12"},
       {},
       {"172.16.0.0", "172.31.255.255"},
       {"172.32.0.0", "172.15.255.255"}},
      {"host bits of the entry are masked", {"10.1.2.3/8"}, {}, {"10.200.0.1"}, {"11.0.0.0"}},
      {"prefix 1", {"128.0.0.0/1"}, {}, {"200.1.1.1", "128.0.0.0"}, {"127.255.255.255"}},
      {"prefix 32", {"10.0.0.1/32"}, {}, {"10.0.0.1"}, {"10.0.0.0"}},
      {"several includes",
       {"10.0.0.0/24", "10.0.2.0/24"},
       {"10.0.2.128/25"},
       {"10.0.0.9", "10.0.2.1"},
       {"10.0.1.1", "10.0.2.200"}},
      {"blanks around an entry", {" 10.0.0.0/8\t"}, {}, {"10.9.9.9"}, {"9.9.9.9"}},
      {"excluded host", {"0.0.0.0/1"}, {"10.0.0.1"}, {"10.0.0.2"}, {"10.0.0.1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IpAddressFilterImpl filter;
    for (const auto& n : c.includes) mustAdd(filter.addInclude(n));
    for (const auto& n : c.excludes) mustAdd(filter.addExclude(n));
    for (const auto& a : c.allowed) EXPECT_TRUE(filter.isAllowed(a)) << a;
    for (const auto& a : c.refused) EXPECT_FALSE(filter.isAllowed(a)) << a;
  }
}

TEST(IpAddressFilter, MalformedEntriesAreRejectedNeverWidened) {
  // Each entry is one that a lenient parser could turn into some network. Prefix 40 taken modulo
  // 32 would become 8, "/8x" would be read as 8, and "/0" would cover every address.
  const std::vector<std::string> bad = {
      "10.0.0.0/0",   "10.0.0.0/33",     "10.0.0.0/40",   "10.0.0.0/",
      "10.0.0.0/-8",  "10.0.0.0/+8",     "10.0.0.0/8x",   "10.0.0.0/255.255.255.0",
      "10.0.0.0/8/9", "10.1.2.300",      "10.1.2.300/24", "10.1",
      "10.1/16",      "1234.1.1.1/8",    "10.0.0.0 /8",   "",
      "/24",          "host.example/24", "10.0.0.0/ 8",   "10.0.0.0/008x",
  };
  for (const auto& entry : bad) {
    SCOPED_TRACE(entry);
    IpAddressFilterImpl filter;
    // A good include comes first, so allow-all is already off and the checks below show the effect
    // of the lists alone.
    mustAdd(filter.addInclude("192.168.1.0/24"));
    const platform::Status include = filter.addInclude(entry);
    EXPECT_EQ(include.code(), platform::win32::kInvalidParameter);
    EXPECT_NE(include.message().find("invalid IPv4 network"), std::string::npos)
        << include.message();
    const platform::Status exclude = filter.addExclude(entry);
    EXPECT_EQ(exclude.code(), platform::win32::kInvalidParameter);
    // The lists are unchanged: only the good include counts.
    EXPECT_TRUE(filter.isAllowed("192.168.1.7"));
    EXPECT_FALSE(filter.isAllowed("10.1.2.44"));
    EXPECT_FALSE(filter.isAllowed("10.0.0.1"));
  }
}

// The attempt to add an include ends allow-all, whether or not the entry can be parsed. The filter
// is then left with no includes and refuses everything.
TEST(IpAddressFilter, RejectedIncludeStillEndsAllowAll) {
  IpAddressFilterImpl filter;
  EXPECT_FALSE(filter.addInclude("10.1.2.300/24").isOk());
  EXPECT_FALSE(filter.isAllowAll());
  EXPECT_FALSE(filter.isAllowed("10.1.2.3")) << "a bad include must not leave everything allowed";
}

TEST(IpAddressFilter, AddressAndPrefixForm) {
  struct Case {
    std::string address;
    // Signed, so that a negative prefix reaches the check as it is.
    std::int16_t prefix;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"10.0.0.0", 8, true},     {"10.0.0.0", 32, true},   {"10.0.0.0", 1, true},
      {"10.0.0.0", 0, false},    {"10.0.0.0", 33, false},  {"10.0.0.0", -8, false},
      {"10.0.0.300", 24, false}, {"10.0.0.0/8", 8, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address + "/" + std::to_string(c.prefix));
    IpAddressFilterImpl filter;
    const platform::Status status = filter.addInclude(c.address, c.prefix);
    EXPECT_EQ(status.isOk(), c.accepted) << status.toString();
    if (!c.accepted) {
      EXPECT_EQ(status.code(), platform::win32::kInvalidParameter);
    }
    // An exclude goes through the same checks as an include, so the expected result is the same.
    const platform::Status exclude = filter.addExclude(c.address, c.prefix);
    EXPECT_EQ(exclude.isOk(), c.accepted) << exclude.toString();
  }
  IpAddressFilterImpl filter;
  mustAdd(filter.addInclude("10.0.0.0", 8));
  mustAdd(filter.addExclude("10.9.0.0", 16));
  EXPECT_TRUE(filter.isAllowed("10.1.1.1"));
  EXPECT_FALSE(filter.isAllowed("10.9.1.1"));
}

TEST(IpAddressFilter, FlagAndListOperations) {
  IpAddressFilterImpl filter;
  mustAdd(filter.addInclude("10.0.0.0/8"));
  filter.allowAll();
  EXPECT_TRUE(filter.isAllowed("8.8.8.8"));
  filter.disableAllowAll();
  EXPECT_FALSE(filter.isAllowed("10.0.0.1")) << "allowAll forgot the entries";

  mustAdd(filter.addInclude("10.0.0.0/8"));
  // The entries go but allow-all stays off, which leaves a filter that refuses everything, not one
  // in its new state.
  filter.clear();
  EXPECT_FALSE(filter.isAllowAll()) << "clear keeps the flag";
  EXPECT_FALSE(filter.isAllowed("10.0.0.1"));

  IpAddressFilterImpl allowing;
  mustAdd(allowing.addExclude("10.0.0.0/8"));
  EXPECT_TRUE(allowing.isAllowAll());
  EXPECT_TRUE(allowing.isAllowed("10.0.0.1")) << "an exclude leaves allow-all in force";

  IpAddressFilterImpl excludesOnly;
  excludesOnly.disableAllowAll();
  mustAdd(excludesOnly.addExclude("10.0.0.0/8"));
  EXPECT_FALSE(excludesOnly.isAllowed("10.0.0.1"));
  EXPECT_FALSE(excludesOnly.isAllowed("192.168.0.1")) << "exclusions alone allow nothing";
}

TEST(IpAddressFilter, TextThatIsNoAddressIsNeverAllowed) {
  // The filter is still in its allow-all state, so a refusal here shows that text must parse as an
  // address before the flag counts.
  IpAddressFilterImpl filter;
  for (const char* text : {"", "10.1", "10.1.2.300", "not an address", "10.0.0.1,10.0.0.2"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(filter.isAllowed(text));
    EXPECT_FALSE(filter.isAllowed(std::string(text)));
  }
  EXPECT_FALSE(filter.isAllowed(static_cast<const char*>(nullptr)));
}

// A derived filter that overrides the number form changes the text forms too.
class DenyTen : public IpAddressFilterImpl {
 public:
  bool isAllowed(std::uint32_t address) const override { return (address >> 24) != 10; }
  using IpAddressFilterImpl::isAllowed;
};

TEST(IpAddressFilter, TextFormsGoThroughTheNumberForm) {
  DenyTen filter;
  // Called through the base type, the text forms can reach the override only by a virtual call to
  // the number form.
  const IpAddressFilterImpl& base = filter;
  EXPECT_FALSE(base.isAllowed("10.0.0.1"));
  EXPECT_FALSE(base.isAllowed(std::string("10.0.0.1")));
  EXPECT_TRUE(base.isAllowed("11.0.0.1"));
}

TEST(IpAddressFilter, OwnerSharesOneFilter) {
  IpAddressFilter owner;
  // Copying the owner shares the filter instead of duplicating it, so the include added through
  // the copy also ends allow-all for the owner.
  IpAddressFilter copy = owner;
  mustAdd(copy->addInclude("10.0.0.0/8"));
  EXPECT_FALSE(owner->isAllowed("11.0.0.1"));
  // The two references are owner and copy; get() must not add one of its own.
  EXPECT_EQ(owner.get().use_count(), 2);
}

}  // namespace
}  // namespace brellix::ipaddressfilter
