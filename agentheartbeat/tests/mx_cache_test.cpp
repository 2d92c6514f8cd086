/*
 * Drives MxCache against a local DNS server and a clock moved by hand, checking both the order of
 * the returned hosts and how many queries reached the server. The query counts tell a cached
 * answer from a fresh one, since the returned lists are equal in both cases.
 */
#include "agentheartbeat/mx_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <memory>

#include "agentheartbeat/tests/dnsmasq.h"
#include "testsupport/child_process.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait_for.h"

namespace brellix::corvane::heartbeat {
namespace {

using mailtest::Dnsmasq;

TEST(MxCache, BestExchangersFirstAskedOnceADayWhateverTheLetterCase) {
  Dnsmasq dns;
  std::atomic<std::int64_t> now{1'800'000'000};
  MxCache::Options options;
  options.clock = [&] { return now.load(); };
  options.nameserver = "127.0.0.1";
  options.nameserverPort = dns.port();
  MxCache cache(options);
  const std::vector<std::string> expected = {"mx1.example.test", "mx2.example.test",
                                             "mx3.example.test", "mx4.example.test",
                                             "mx5.example.test", "mx6.example.test"};
  EXPECT_EQ(cache.resolveHosts("ops@example.test"), expected);
  EXPECT_TRUE(dns.waitForQueries("example.test", 1));
  now += 3600;
  EXPECT_EQ(cache.resolveHosts("lead@Example.TEST"), expected);
  EXPECT_EQ(cache.resolveHosts("example.test"), expected);
  // Both spellings are counted, so a second query sent with the caller's letter case would show as
  // 2.
  EXPECT_EQ(dns.queries("example.test") + dns.queries("Example.TEST"), 1u);
  // A day later the domain is asked again.
  now += 86'400;
  // The clock now stands 90,000 s after the first lookup, past the 86,400 s of a day.
  EXPECT_EQ(cache.resolveHosts("ops@example.test"), expected);
  EXPECT_TRUE(dns.waitForQueries("example.test", 2));
  // A domain without exchangers has no entry and is asked every time.
  EXPECT_TRUE(cache.resolveHosts("ops@nothing.test").empty());
  EXPECT_TRUE(cache.resolveHosts("ops@nothing.test").empty());
  EXPECT_TRUE(dns.waitForQueries("nothing.test", 2));
  EXPECT_FALSE(cache.lastError().empty());
}

}  // namespace
}  // namespace brellix::corvane::heartbeat
