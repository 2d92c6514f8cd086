/*
 * Tests the adapter listing and its text helpers. The formatting, counter path and loopback tests
 * run in the current network, whatever adapters it has. The namespace test runs its body twice:
 * the parent builds two namespaces joined by veth pairs, then starts this program again inside one
 * of them, and that child does the checks. Names, index and speed travel from parent to child
 * through environment variables, and the child's exit code and output bring its failures back.
 */
#include "agentconfig/network_interfaces.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "testsupport/net_namespace.h"

namespace brellix::network {
namespace {

// Maps an unset variable to an empty string, because building a std::string from a null pointer is
// undefined behaviour. In the child a missing variable therefore shows up as a failed lookup or
// comparison.
std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// The pointer goes into the caller's vector, so it holds only while that vector lives and is not
// resized. Null means no adapter has this name.
const NetworkAdapter* findAdapter(const std::vector<NetworkAdapter>& adapters,
                                  const std::string& name) {
  auto it = std::find_if(adapters.begin(), adapters.end(),
                         [&](const NetworkAdapter& a) { return a.adapterName == name; });
  return it == adapters.end() ? nullptr : &*it;
}

TEST(NetworkAddressText, FormatsMacAndIpv4Bytes) {
  // Bytes below 0x10 keep their leading zero in a MAC address, so 0x01 becomes "01". IPv4 bytes
  // are written in decimal without padding: 0xC0 is 192 and 0x0A is 10.
  const std::uint8_t mac[] = {0x00, 0x0C, 0x29, 0xAB, 0x01, 0xFF};
  EXPECT_EQ(macAddressToString(mac), "00-0C-29-AB-01-FF");
  const std::uint8_t address[] = {0xC0, 0xA8, 0x01, 0x0A};
  EXPECT_EQ(ipv4ToString(address), "192.168.1.10");
  const std::uint8_t broadcast[] = {255, 255, 255, 255};
  EXPECT_EQ(ipv4ToString(broadcast), "255.255.255.255");
  // Parentheses become square brackets, while "/" and "#" become underscores. The LEASED adapter
  // below depends on this mapping for its bandwidth.
  EXPECT_EQ(toPdhInstanceName("Intel(R) PRO/1000 #2"), "Intel[R] PRO_1000 _2");
}

TEST(NetworkInterfaces, CounterPathIsTheNetworkInterfaceBandwidth) {
  NetworkInterfaces interfaces;
  EXPECT_EQ(interfaces.getBandwidthCounterPath(), "\\Network Interface(*)\\Current Bandwidth");
}

TEST(NetworkInterfaces, ListsNoLoopbackAdapter) {
  NetworkInterfaces interfaces;
  auto adapters = interfaces.getInterfaces(false);
  EXPECT_EQ(findAdapter(adapters, "lo"), nullptr);
  // Starting at 1 compares neighbours and passes trivially for an empty or one-element list. The
  // strict comparison also rules out a duplicate index.
  for (std::size_t i = 1; i < adapters.size(); ++i) {
    EXPECT_LT(adapters[i - 1].index, adapters[i].index) << "adapters come in index order";
  }
}

// The namespace holds:
//   STATIC  veth, MAC 02:00:00:00:00:01, 10.200.1.1/24 and 10.200.2.1/24, peer up
//   LEASED  veth named with "(" and "#", 10.200.3.1/24 with a lease time plus 10.200.4.1/24
//   UNPLUG  veth whose peer is down, 10.200.5.1/24
//   TUN     tun device without hardware address or IPv4 address
TEST(NetworkInterfaces, ListsAdaptersOfANamespace) {
  // The child has to branch off before any setup, or the second run would build namespaces of its
  // own and start yet another child.
  if (testsupport::isNamespaceChild()) {
    NetworkInterfaces interfaces;
    auto adapters = interfaces.getInterfaces(false);
    // Four adapters are the three veth ends and the tun device; the namespace's own loopback must
    // not be counted.
    ASSERT_EQ(adapters.size(), 4u) << interfaces.getErrorText();

    const NetworkAdapter* fixed = findAdapter(adapters, env("STATIC"));
    ASSERT_NE(fixed, nullptr);
    EXPECT_EQ(fixed->description, env("STATIC"));
    EXPECT_EQ(fixed->macAddress, "02-00-00-00-00-01");
    EXPECT_EQ(fixed->address, "10.200.1.1");
    EXPECT_EQ(fixed->furtherAddresses, std::vector<std::string>{"10.200.2.1"});
    EXPECT_FALSE(fixed->dhcpEnabled);
    EXPECT_EQ(std::to_string(fixed->index), env("STATIC_INDEX"));
    // The file gives Mbit/s and the adapter kbit/s, so a speed of 10000 has to come out as
    // 10000000.
    EXPECT_EQ(fixed->bandwidth, std::stoi(env("STATIC_MBITS")) * 1000)
        << "kbit/s from /sys/class/net/*/speed";
    EXPECT_TRUE(fixed->connected);

    const NetworkAdapter* leased = findAdapter(adapters, env("LEASED"));
    ASSERT_NE(leased, nullptr);
    EXPECT_TRUE(leased->dhcpEnabled);
    EXPECT_EQ(leased->address, "10.200.3.1");
    EXPECT_TRUE(leased->furtherAddresses.empty()) << "adapters with DHCP list one address";
    EXPECT_GT(leased->bandwidth, 0)
        << "found under its instance name " << toPdhInstanceName(env("LEASED"));
    // Six bytes of two digits plus five dashes make 17 characters. The value is not compared
    // because this pair is created without a fixed MAC.
    EXPECT_EQ(leased->macAddress.size(), 17u);

    const NetworkAdapter* tun = findAdapter(adapters, env("TUN"));
    ASSERT_NE(tun, nullptr);
    EXPECT_EQ(tun->macAddress, "") << "no hardware address";
    EXPECT_EQ(tun->address, "0.0.0.0");
    EXPECT_EQ(tun->bandwidth, 0);

    // Without connection information the unplugged adapter counts as connected.
    const NetworkAdapter* unplugged = findAdapter(adapters, env("UNPLUG"));
    ASSERT_NE(unplugged, nullptr);
    EXPECT_TRUE(unplugged->connected);

    // The same namespace is listed again, now with connection information. Both pointers are
    // looked up anew, since the earlier ones refer to the first list.
    auto withConnections = interfaces.getInterfaces(true);
    ASSERT_EQ(withConnections.size(), 4u);
    unplugged = findAdapter(withConnections, env("UNPLUG"));
    ASSERT_NE(unplugged, nullptr);
    EXPECT_FALSE(unplugged->connected);
    EXPECT_EQ(unplugged->bandwidth, 0) << "no bandwidth for an adapter that is not connected";
    fixed = findAdapter(withConnections, env("STATIC"));
    ASSERT_NE(fixed, nullptr);
    EXPECT_TRUE(fixed->connected);
    EXPECT_GT(fixed->bandwidth, 0);
    EXPECT_EQ(interfaces.getConnections().size(), 4u);
    return;
  }
  if (auto why = testsupport::namespaceSupport(); !why.empty()) GTEST_SKIP() << why;

  testsupport::NetNamespace host;
  testsupport::NetNamespace peer;
  const std::string fixedName = testsupport::uniqueNetName("s");
  // The process id is cut to five digits, so the name has at most ten characters and stays below
  // the 15 that Linux allows for an interface.
  const std::string leasedName = "w(1)#" + std::to_string(::getpid() % 100000);
  const std::string unpluggedName = testsupport::uniqueNetName("u");
  const std::string tunName = testsupport::uniqueNetName("t");

  testsupport::addVethPair(host, fixedName, peer, "p1", "02:00:00:00:00:01");
  host.exec({"ip", "addr", "add", "10.200.1.1/24", "dev", fixedName});
  host.exec({"ip", "addr", "add", "10.200.2.1/24", "dev", fixedName});

  testsupport::addVethPair(host, leasedName, peer, "p2");
  // The limited lifetime is what sets this address apart from the static ones, and the adapter is
  // expected to report DHCP because of it. The second address, added without a lifetime, must then
  // stay out of the list.
  host.exec({"ip", "addr", "add", "10.200.3.1/24", "dev", leasedName, "valid_lft", "600",
             "preferred_lft", "600"});
  host.exec({"ip", "addr", "add", "10.200.4.1/24", "dev", leasedName});

  testsupport::addVethPair(host, unpluggedName, peer, "p3");
  host.exec({"ip", "addr", "add", "10.200.5.1/24", "dev", unpluggedName});
  // The downed peer takes the carrier from the adapter under test while that adapter itself stays
  // up with its address.
  peer.exec({"ip", "link", "set", "p3", "down"});

  host.exec({"ip", "tuntap", "add", tunName, "mode", "tun"});

  // Read inside the namespace before the child starts, so the child compares with what the kernel
  // reports there.
  auto index = host.tryExec({"cat", "/sys/class/net/" + fixedName + "/ifindex"});
  auto speed = host.tryExec({"cat", "/sys/class/net/" + fixedName + "/speed"});
  ASSERT_EQ(index.exitCode, 0) << index.output;
  ASSERT_EQ(speed.exitCode, 0) << speed.output;
  // Cuts at the first line break, because the child compares the index as text. Without a line
  // break find_first_of gives npos and the whole string is kept.
  auto trim = [](std::string s) { return s.substr(0, s.find_first_of("\r\n")); };

  auto child = host.runSelf(
      "NetworkInterfaces.ListsAdaptersOfANamespace",
      {"STATIC=" + fixedName, "LEASED=" + leasedName, "UNPLUG=" + unpluggedName, "TUN=" + tunName,
       "STATIC_INDEX=" + trim(index.output), "STATIC_MBITS=" + trim(speed.output)});
  EXPECT_EQ(child.exitCode, 0) << child.output;
}

}  // namespace
}  // namespace brellix::network
