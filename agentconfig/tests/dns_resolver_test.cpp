/*
 * Checks forward and reverse lookups of DnsResolver and the caching of reverse answers in
 * DnsNameCache. The tests that look something up run in two passes: the normal run prepares a
 * network namespace and starts the same test again inside it, and only that child run reaches the
 * assertions. The outer run just checks the child's exit code. The last test replaces the list of
 * broadcast addresses and needs no namespace.
 */
#include "agentconfig/dns_resolver.h"

#include <gtest/gtest.h>

#include <string>

#include "testsupport/net_namespace.h"

namespace brellix::network {
namespace {

// Every lookup runs inside a namespace that resolves from its own hosts file only, so no
// query leaves the machine.
const char* const kHosts =
    "127.0.0.1 localhost\n"
    "10.200.7.2 hostb.test hostb\n"
    "10.200.1.255 wide-host.test\n"
    "10.200.9.3 late-name.test\n"
    "fd00::5 v6only.test\n"
    "203.0.113.9 evil<script>\n";

// A bridge in the namespace carries 10.200.0.1/16, whose broadcast is 10.200.255.255.
testsupport::CommandResult runInResolverNamespace(const std::string& test) {
  // The hosts file and the bridge must be in place before runSelf starts the child, which reads
  // both. "brd +" makes ip work out the broadcast address from the prefix; without it the address
  // would carry none.
  testsupport::NetNamespace ns;
  ns.useOwnHostsFile(kHosts);
  const std::string bridge = testsupport::uniqueNetName("br");
  ns.exec({"ip", "link", "add", bridge, "type", "bridge"});
  ns.exec({"ip", "addr", "add", "10.200.0.1/16", "brd", "+", "dev", bridge});
  ns.exec({"ip", "link", "set", bridge, "up"});
  return ns.runSelf(test);
}

// A macro and not a function, because GTEST_SKIP returns from the function it stands in and must
// leave the test itself. The argument has to be the full name of the calling test, suite and name,
// since the child is started with it; after renaming a test, change the string as well.
#define RUN_IN_RESOLVER_NAMESPACE(test)                             \
  do {                                                              \
    if (auto why = testsupport::namespaceSupport(); !why.empty()) { \
      GTEST_SKIP() << why;                                          \
    }                                                               \
    auto child = runInResolverNamespace(test);                      \
    EXPECT_EQ(child.exitCode, 0) << child.output;                   \
  } while (false)

TEST(DnsResolver, ResolvesForwardAndReverseFromTheHostsFile) {
  // The child branch has to return before the macro below, or the child would try to start a child
  // of its own.
  if (testsupport::isNamespaceChild()) {
    DnsResolver resolver;
    EXPECT_EQ(resolver.getAddressByName("hostb.test"), "10.200.7.2");
    EXPECT_EQ(resolver.getAddressByName("hostb"), "10.200.7.2");
    EXPECT_EQ(resolver.getAddressByName("10.1.2.3"), "10.1.2.3") << "numeric text resolves";
    EXPECT_EQ(resolver.getErrorText(), "");

    // The reverse lookup gives the first name of the hosts line, not the alias hostb.
    EXPECT_EQ(resolver.lookupNameByAddress("10.200.7.2"), "hostb.test");
    // When no name is found the address text comes back unchanged, so the caller still has
    // something to show.
    EXPECT_EQ(resolver.lookupNameByAddress("10.200.9.9"), "10.200.9.9") << "no name";
    EXPECT_EQ(resolver.lookupNameByAddress("not an address"), "not an address");
    EXPECT_EQ(resolver.lookupNameByAddress("203.0.113.9"), "203.0.113.9")
        << "a name with markup is not taken";
    return;
  }
  RUN_IN_RESOLVER_NAMESPACE("DnsResolver.ResolvesForwardAndReverseFromTheHostsFile");
}

TEST(DnsResolver, FailedForwardLookupsLeaveTheirReason) {
  if (testsupport::isNamespaceChild()) {
    DnsResolver resolver;
    // An empty result alone does not mean an error: this name exists but has no IPv4 address. Only
    // the error text tells the two cases apart.
    EXPECT_EQ(resolver.getAddressByName("v6only.test"), "");
    EXPECT_EQ(resolver.getErrorText(), "") << "an IPv6-only name is no error";

    // The top-level domain .invalid is reserved and does not resolve.
    EXPECT_EQ(resolver.getAddressByName("nohost.invalid"), "");
    std::string reason = resolver.getErrorText();
    EXPECT_FALSE(reason.empty());

    // A later success does not clear the reason.
    EXPECT_EQ(resolver.getAddressByName("hostb.test"), "10.200.7.2");
    EXPECT_EQ(resolver.getErrorText(), reason);

    DnsResolver other(true);
    EXPECT_TRUE(other.getSkipKitInitialisation());
    // DNS allows 63 characters per label and 253 per name, so 300 letters without a dot break both
    // limits.
    EXPECT_EQ(other.getAddressByName(std::string(300, 'a')), "");
    EXPECT_FALSE(other.getErrorText().empty());
    return;
  }
  RUN_IN_RESOLVER_NAMESPACE("DnsResolver.FailedForwardLookupsLeaveTheirReason");
}

TEST(DnsNameCache, SecondLookupComesFromTheCache) {
  if (testsupport::isNamespaceChild()) {
    DnsNameCache cache;
    struct Case {
      const char* address;
      const char* name;
    } cases[] = {{"10.200.7.2", "hostb.test"},
                 {"10.200.9.9", "10.200.9.9"},  // no name: the address, cached too
                 {"203.0.113.9", "203.0.113.9"}};
    std::uint64_t lookups = 0;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.address);
      EXPECT_EQ(DnsResolver::getNameByAddress(cache, c.address), c.name);
      // The expected count goes up by one per address before the comparison, giving 1, 2 and 3;
      // the second call for the same address must leave it there.
      EXPECT_EQ(cache.lookupCount(), ++lookups);
      EXPECT_EQ(DnsResolver::getNameByAddress(cache, c.address), c.name);
      EXPECT_EQ(cache.lookupCount(), lookups) << "served from the cache";
    }
    EXPECT_EQ(cache.size(), 3u);
    return;
  }
  RUN_IN_RESOLVER_NAMESPACE("DnsNameCache.SecondLookupComesFromTheCache");
}

// A broadcast is recognised by the prefix of the local network and not by an ending of .255, which
// in a /16 can belong to an ordinary host.
TEST(DnsNameCache, OnlyLocalBroadcastsSkipTheLookup) {
  if (testsupport::isNamespaceChild()) {
    DnsNameCache cache;
    // 10.200.1.255 is an ordinary host of the /16 and has a name.
    EXPECT_EQ(DnsResolver::getNameByAddress(cache, "10.200.1.255"), "wide-host.test");
    EXPECT_EQ(cache.lookupCount(), 1u);
    // The /16's broadcast and the limited broadcast are neither looked up nor cached.
    EXPECT_EQ(DnsResolver::getNameByAddress(cache, "10.200.255.255"), "10.200.255.255");
    EXPECT_EQ(DnsResolver::getNameByAddress(cache, "255.255.255.255"), "255.255.255.255");
    EXPECT_EQ(cache.lookupCount(), 1u);
    EXPECT_EQ(cache.size(), 1u);
    return;
  }
  RUN_IN_RESOLVER_NAMESPACE("DnsNameCache.OnlyLocalBroadcastsSkipTheLookup");
}

TEST(DnsNameCache, AnswersExpireAndTheOldestMakeRoom) {
  if (testsupport::isNamespaceChild()) {
    auto now = DnsNameCache::Clock::now();
    DnsNameCache::Options options;
    options.timeToLive = std::chrono::seconds(3600);
    options.failureTimeToLive = std::chrono::seconds(60);
    options.maxEntries = 2;
    // The clock reads the local variable by reference, so adding to now moves the cache's time
    // without any waiting. The variable must outlive the cache.
    options.clock = [&] { return now; };
    DnsNameCache cache(options);

    EXPECT_EQ(DnsResolver::getNameByAddress(cache, "10.200.7.2"), "hostb.test");
    EXPECT_EQ(DnsResolver::getNameByAddress(cache, "10.200.9.9"), "10.200.9.9");
    EXPECT_EQ(cache.lookupCount(), 2u);

    // The failed lookup is asked again after its shorter time-to-live, the name is not.
    now += std::chrono::seconds(61);
    EXPECT_EQ(DnsResolver::getNameByAddress(cache, "10.200.7.2"), "hostb.test");
    EXPECT_EQ(cache.lookupCount(), 2u);
    EXPECT_EQ(DnsResolver::getNameByAddress(cache, "10.200.9.9"), "10.200.9.9");
    EXPECT_EQ(cache.lookupCount(), 3u);

    // A third address pushes out the oldest entry (10.200.7.2).
    EXPECT_EQ(DnsResolver::getNameByAddress(cache, "10.200.9.3"), "late-name.test");
    EXPECT_EQ(cache.size(), 2u);
    EXPECT_EQ(DnsResolver::getNameByAddress(cache, "10.200.9.9"), "10.200.9.9");
    EXPECT_EQ(cache.lookupCount(), 4u);
    // Looked up again because it was pushed out, not because it expired: at 61 seconds it was well
    // within its 3600.
    EXPECT_EQ(DnsResolver::getNameByAddress(cache, "10.200.7.2"), "hostb.test");
    EXPECT_EQ(cache.lookupCount(), 5u);

    // The name was last stored at 61 seconds and is now 3601 seconds old, one more than its
    // time-to-live.
    now += std::chrono::seconds(3601);
    EXPECT_EQ(DnsResolver::getNameByAddress(cache, "10.200.7.2"), "hostb.test");
    EXPECT_EQ(cache.lookupCount(), 6u);
    return;
  }
  RUN_IN_RESOLVER_NAMESPACE("DnsNameCache.AnswersExpireAndTheOldestMakeRoom");
}

// Needs no lookup at all, so it runs anywhere.
TEST(DnsNameCache, BroadcastAndEmptyAddressesAreNeitherLookedUpNorCached) {
  DnsNameCache::Options options;
  // Supplies the broadcast list directly, so the result does not depend on the interfaces of the
  // machine running the test.
  options.localBroadcasts = [] { return std::vector<std::string>{"192.168.1.255"}; };
  DnsNameCache cache(options);
  for (const char* address : {"192.168.1.255", "255.255.255.255"}) {
    SCOPED_TRACE(address);
    EXPECT_EQ(DnsResolver::getNameByAddress(cache, address), address);
  }
  EXPECT_EQ(DnsResolver::getNameByAddress(cache, ""), "");
  EXPECT_EQ(cache.lookupCount(), 0u);
  EXPECT_EQ(cache.size(), 0u);
}

}  // namespace
}  // namespace brellix::network
