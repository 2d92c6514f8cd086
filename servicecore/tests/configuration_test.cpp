/*
 * Checks how registry values become the service's settings, and how a change to them is noticed
 * and acknowledged. A test writes values below the product key, calls read() for a fresh
 * configuration object and compares its getters with the result the reading rules should give.
 * Calling readSettings() again on the same object instead shows which values survive a pass that
 * stops early. The change tests either play the poll themselves on ConfigurationCorvane or let the
 * network services configuration poll, while subscribers acknowledge what they have applied. The
 * last test needs no registry: it compares FilterList with wildcardMatch, one pattern and one text
 * at a time.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/paths.h"
#include "foundation/registry_key.h"
#include "foundation/string_helpers.h"
#include "servicecore/configuration_network_services.h"
#include "servicecore/network_services_settings.h"
#include "servicecore/network_services_timing.h"
#include "servicecore/text_utilities.h"
#include "testsupport/event_records.h"
#include "testsupport/registry_writer.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait_for.h"

namespace brellix::corvane::configuration {
namespace {

constexpr char kProduct[] = "Software\\brellix\\Corvane";
constexpr char kSyslog[] = "Software\\brellix\\Corvane\\syslog";
constexpr char kSnmp[] = "Software\\brellix\\Corvane\\snmp";
constexpr char kArp[] = "Software\\brellix\\Corvane\\arp";

// `sub` may span several levels: key(kSnmp, "users\\a") names the key of one user two levels below
// the snmp key.
std::string key(const char* base, const std::string& sub) { return std::string(base) + "\\" + sub; }

// Gives each test its own root and registry writer, and puts the process-wide root and time
// divisor back afterwards, so that no test depends on the one before it.
class ConfigurationTest : public ::testing::Test {
 protected:
  ConfigurationTest() {
    // The members are constructed before this body runs, so the root is resolved anew with root_
    // in place, and before the first key is created.
    paths::resetCorvaneRoot();
    // The ConfigurationCorvane constructor throws when Targets is missing, so even tests that have
    // nothing to do with actions need this key.
    registry_.createKey(key(kProduct, "Targets"));
  }
  ~ConfigurationTest() override {
    // The divisor outlives the test that set it; without this, a later test would run with the
    // shortened waits.
    timing::setTimeDivisor(0);
    paths::resetCorvaneRoot();
  }

  // The values the syslog reader needs before it reaches the networks and the event log.
  void setSyslogListeners(std::uint32_t isUdpEnabled) {
    registry_.setDword(kSyslog, "daemon_udp", isUdpEnabled);
    registry_.setDword(kSyslog, "port_udp", 514);
    registry_.setDword(kSyslog, "daemon_tcp", 0);
    registry_.setDword(kSyslog, "port_tcp", 514);
    registry_.setDword(kSyslog, "syslog_maxmessages", 0);
    registry_.setDword(kSyslog, "syslog_maxtime", 0);
    registry_.setDword(kSyslog, "syslog_maxtime_interval", 0);
  }

  std::shared_ptr<DataNode> productNode() {
    return RegistryKey().getNode(QString::fromLatin1(kProduct));
  }
  // Each call builds a new object, so a value missing from the registry shows its default. To see
  // a value kept from an earlier pass, call readSettings() on an existing object instead.
  std::unique_ptr<ConfigurationCorvaneNetworkServices> read() {
    auto configuration =
        std::make_unique<ConfigurationCorvaneNetworkServices>(nullptr, productNode());
    configuration->readSettings();
    return configuration;
  }

  // Declared before registry_, so it is constructed first and destroyed last: the writer lives
  // entirely within the lifetime of the root.
  testsupport::TempRoot root_;
  testsupport::RegistryWriter registry_;
};

// An entry that does not parse is dropped without affecting its neighbours, and no failure to read
// networks or the switch ends in allowing everything.
TEST_F(ConfigurationTest, AuthorisedNetworksAreStrictAndFailClosed) {
  setSyslogListeners(1);
  registry_.setDword(kSyslog, "allow_all_ip_networks", 0);
  const std::string networks = key(kSyslog, "ipnetworks");
  struct Entry {
    const char* text;
    bool isKept;
  };
  // The rejected entries each break one rule: a host that is not an IPv4 address, a missing prefix
  // length, a length outside 1 to 32, a second slash, three or out-of-range octets, empty text, a
  // sign before the digits. Since /0 is refused as well, opening the service to all networks takes
  // the explicit switch.
  const std::vector<Entry> entries = {
      {"10.1.0.0/16", true},
      {"192.0.2.7", true},
      {"a/", false},
      {"a/x", false},
      {"10.0.0.0/", false},
      {"10.0.0.0/0", false},
      {"10.0.0.0/33", false},
      {"10.0.0.0/24/8", false},
      {"1.2.3/24", false},
      {"256.1.1.1", false},
      {"", false},
      {"10.0.0.0/+8", false},
  };
  int i = 0;
  // The names run from n0 to n11. The two valid entries are n0 and n1, which keep their order even
  // if names are sorted as text, where n10 comes before n2.
  for (const Entry& entry : entries)
    registry_.setString(networks, "n" + std::to_string(i++), entry.text);
  // A value of the wrong kind among the networks must be passed over, not end the list or be taken
  // as an address.
  registry_.setDword(networks, "a number", 7);

  auto configuration = read();
  const IpNetworkList list = configuration->syslogSettings().getIpNetworks();
  EXPECT_FALSE(list.allowAll);
  const std::vector<IpNetwork> expected = {{"10.1.0.0", 16}, {"192.0.2.7", 32}};
  EXPECT_EQ(list.networks, expected);

  registry_.deleteTree(networks);
  EXPECT_FALSE(read()->syslogSettings().getIpNetworks().allowAll)
      << "no ipnetworks key: allow-all stays off";
  registry_.deleteValue(kSyslog, "allow_all_ip_networks");
  EXPECT_FALSE(read()->syslogSettings().getIpNetworks().allowAll) << "no switch either: still off";
  // Any non-zero number turns the switch on, not just 1.
  registry_.setDword(kSyslog, "allow_all_ip_networks", 2);
  EXPECT_TRUE(read()->syslogSettings().getIpNetworks().allowAll);
}

// Goes through three passes over one object: a complete one, one cut short at a port, and one cut
// short within the event-log values. The later passes show how far each kind of error reaches.
TEST_F(ConfigurationTest, SyslogSettingsAndTheirReadingRules) {
  // No syslog key exists yet, so this object holds pure defaults: the usual syslog port, but no
  // listener switched on and so no work for the daemon.
  auto defaults = read();
  EXPECT_EQ(defaults->syslogSettings().getListenerSettings().udpPort, 514);
  EXPECT_FALSE(hasSyslogDaemonWork(*defaults));

  registry_.setDword(kSyslog, "daemon_udp", 1);
  // 66050 is 65536 + 514, so cutting it to 16 bits leaves 514. The evt_type below works the same
  // way: 65537 is 65536 + 1 and gives filter mode 1.
  registry_.setDword(kSyslog, "port_udp", 66050);
  registry_.setDword(kSyslog, "daemon_tcp", 0);
  registry_.setDword(kSyslog, "port_tcp", 1514);
  registry_.setDword(kSyslog, "syslog_maxmessages", 100);
  registry_.setDword(kSyslog, "syslog_maxtime", 30);
  registry_.setDword(kSyslog, "syslog_maxtime_interval", 2);
  registry_.setDword(kSyslog, "allow_all_ip_networks", 1);
  registry_.setDword(kSyslog, "evt_enable", 1);
  registry_.setDword(kSyslog, "evt_type", 65537);
  // Patterns are separated by a bar. Two bars in a row give an empty pattern between them, which
  // is kept in the list but must not match ordinary text.
  registry_.setString(kSyslog, "evt_filter", "*Failed*||x?y");
  registry_.setString(kSyslog, "syslog_level_warning", "warning");
  registry_.setString(kSyslog, "syslog_level_debug", "Ignore");
  registry_.setString(kSyslog, "syslog_level_err", "Error");

  auto configuration = read();
  // A reference into the configuration object, so the checks after each later readSettings() see
  // the new state without fetching it again.
  const auto& syslog = configuration->syslogSettings();
  const auto listeners = syslog.getListenerSettings();
  EXPECT_TRUE(listeners.isUdpEnabled);
  EXPECT_EQ(listeners.udpPort, 514) << "the low 16 bits";
  EXPECT_EQ(listeners.tcpPort, 1514);
  // The length 30 with interval 2 comes out as 30 seconds, so interval 2 counts in seconds.
  EXPECT_EQ(syslog.getRateLimit().windowSeconds(), 30u);
  const auto eventLog = syslog.getEventLogSettings();
  EXPECT_TRUE(eventLog.enabled);
  EXPECT_EQ(eventLog.filter.mode, 1);
  EXPECT_EQ(eventLog.filter.patterns, (QStringList{"*Failed*", "", "x?y"}));
  EXPECT_TRUE(eventLog.filter.matchesAnyPattern("login FAILED for root"));
  // The question mark is an ordinary character here; only the star is a wildcard. If it stood for
  // any one character, x?y would match x.y.
  EXPECT_FALSE(eventLog.filter.matchesAnyPattern("x.y"));
  // The index is the syslog severity: 3 is err, 4 is warning, 7 is debug. The lower-case "warning"
  // is not a known type name, so entry 4 stays 0, while "Ignore" gives 5 and "Error" gives 2.
  EXPECT_EQ(eventLog.eventTypes[4], 0) << "names compare exactly";
  EXPECT_EQ(eventLog.eventTypes[7], 5);
  EXPECT_EQ(eventLog.eventTypes[3], 2);
  EXPECT_EQ(eventLog.category, 1);
  EXPECT_TRUE(hasSyslogDaemonWork(*configuration));
  EXPECT_TRUE(syslog.getActions().entries.empty());

  // A port stored as text ends the pass: nothing after it changes.
  registry_.setString(kSyslog, "port_udp", "515");
  // Changed together with the broken port to prove the early end: the window comes after the port
  // in reading order, so the old 30 must remain until the port is a number again.
  registry_.setDword(kSyslog, "syslog_maxtime", 99);
  configuration->readSettings();
  EXPECT_EQ(syslog.getRateLimit().windowLength, 30u);

  // An event-log value of the wrong kind ends the event-log loop there.
  registry_.setDword(kSyslog, "port_udp", 514);
  registry_.setString(kSyslog, "evt_enable", "yes");
  // Would change entry 7 if it were read. The window read earlier in the same pass does become 99,
  // so the error costs only the rest of the event-log values.
  registry_.setString(kSyslog, "syslog_level_debug", "Warning");
  configuration->readSettings();
  EXPECT_EQ(syslog.getEventLogSettings().eventTypes[7], 5) << "listed after the broken value";
  EXPECT_EQ(syslog.getRateLimit().windowLength, 99u);
}

// Covers the rules by which a user is kept or skipped, the unit of the flood window, the default
// community, and the condition that SNMP has work only once some network is allowed.
TEST_F(ConfigurationTest, SnmpSettingsUsersAndDefaults) {
  registry_.setDword(kSnmp, "snmp_enable", 1);
  registry_.setDword(kSnmp, "snmp_port", 10162);
  registry_.setDword(kSnmp, "incoming_limit", 10);
  registry_.setDword(kSnmp, "incoming_time_period", 2);
  registry_.setDword(kSnmp, "incoming_time_scale", 1);
  registry_.setString(key(kSnmp, "communities"), "c1", "public");
  registry_.setString(key(kSnmp, "mibs"), "m1", "/usr/share/snmp/mibs/IF-MIB.txt");
  // Four users, one per case: a has a name and no authentication, b has no name, c asks for
  // authentication without giving a password, d is complete. Only a and d may remain, in that
  // order.
  registry_.setString(key(kSnmp, "users\\a"), "username", "alice");
  registry_.setString(key(kSnmp, "users\\b"), "engineid", "0x80001F88");
  registry_.setString(key(kSnmp, "users\\c"), "username", "carol");
  registry_.setDword(key(kSnmp, "users\\c"), "auth_algorithm", 0);
  registry_.setString(key(kSnmp, "users\\d"), "username", "dave");
  registry_.setDword(key(kSnmp, "users\\d"), "auth_algorithm", 0);
  registry_.setString(key(kSnmp, "users\\d"), "auth_password", "secret1");
  registry_.setDword(key(kSnmp, "users\\d"), "crypto_algorithm", 2);
  registry_.setString(key(kSnmp, "users\\d"), "crypto_password", "secret2");
  registry_.setDword(key(kSnmp, "eventlog"), "eventlog_enable", 1);
  registry_.setDword(key(kSnmp, "eventlog"), "eventlog_severity", 65538);
  registry_.setDword(key(kSnmp, "eventlog"), "filter_type", 0);
  registry_.setString(key(kSnmp, "eventlog\\filters"), "f", "*LinkDown*");

  auto configuration = read();
  const auto& snmp = configuration->snmpSettings();
  EXPECT_TRUE(snmp.isEnabled());
  EXPECT_EQ(snmp.getPort(), 10162);
  // Period 2 with scale 1 is two hours: 2 * 3600 = 7200 seconds.
  EXPECT_EQ(snmp.getFloodLimit().windowSeconds(), 7200u);
  EXPECT_EQ(snmp.getCommunities(), QStringList{"public"});
  EXPECT_EQ(snmp.getMibs().size(), 1);
  EXPECT_EQ(snmp.getDefaultCommunity(), "duzuru");
  const auto users = snmp.getUsers();
  // An assertion that ends the test, because the lines below index users[0] and users[1].
  ASSERT_EQ(users.size(), 2u) << "no user name, or a level without its password: skipped";
  EXPECT_EQ(users[0].community, "alice");
  // With no auth_algorithm value the user gets 1, which differs from the 0 that user c asks for,
  // so a missing value is not read as 0.
  EXPECT_EQ(users[0].authAlgorithm, 1);
  EXPECT_TRUE(users[0].authPassword.empty());
  EXPECT_EQ(users[1].community, "dave");
  EXPECT_EQ(users[1].authPassword, "secret1");
  EXPECT_EQ(users[1].privAlgorithm, 2);
  EXPECT_EQ(users[1].privPassword, "secret2");
  const auto eventLog = snmp.getEventLogSettings();
  // 65538 is 65536 + 2, so the low 16 bits give event type 2.
  EXPECT_EQ(eventLog.eventType, 2);
  EXPECT_EQ(eventLog.category, 2);
  // Patterns are stored in lower case so that matching can ignore case.
  EXPECT_EQ(eventLog.filter.loweredPatterns, std::vector<std::string>{"*linkdown*"});
  EXPECT_FALSE(hasSnmpDaemonWork(*configuration)) << "no network allowed";

  registry_.setDword(kSnmp, "allow_all_ip_networks", 1);
  registry_.setString(kSnmp, "default_community", "other");
  configuration->readSettings();
  EXPECT_TRUE(hasSnmpDaemonWork(*configuration));
  EXPECT_EQ(snmp.getDefaultCommunity(), "other");
}

// Unlike a bad syslog port, a bad ARP buffer size does not end the pass. Also covers the spelling
// of whitelisted MAC addresses and the rule that flooding detection alone is enough to give the
// daemon work.
TEST_F(ConfigurationTest, ArpSettingsAndWhitelists) {
  registry_.setDword(kArp, "detect_new_mac", 0);
  registry_.setDword(kArp, "detect_spoofing", 0);
  registry_.setDword(kArp, "listen_all_interfaces", 1);
  registry_.setString(key(kArp, "interfaces"), "i", "eth0");
  registry_.setString(kArp, "capture_buffer_size", "big");
  registry_.setDword(kArp, "detect_flooding", 1);
  registry_.setString(key(kArp, "mac_whitelist"), "a", "00:1a:2b:3c:4d:5e");
  registry_.setString(key(kArp, "mac_whitelist"), "b", "001a.2b3c.4d5e");
  registry_.setString(key(kArp, "ipnetworks"), "n", "10.0.0.0/8");

  auto configuration = read();
  const auto& arp = configuration->arpSettings();
  const auto monitor = arp.getMonitorSettings();
  EXPECT_TRUE(monitor.detectFlooding) << "read although the buffer size was not";
  EXPECT_EQ(monitor.captureBufferSize, 0u);
  EXPECT_EQ(monitor.interfaces, QStringList{"eth0"});
  EXPECT_TRUE(hasArpDaemonWork(*configuration));
  const auto eventLog = arp.getEventLogSettings();
  EXPECT_EQ(eventLog.newMacEventType, 1) << "no eventlog key: the defaults";
  EXPECT_EQ(eventLog.spoofingEventType, 2);
  // Letters are raised and colons become dashes, but the dotted form keeps its dots and grouping.
  // The two entries are the same address in different notations and are not merged.
  EXPECT_EQ(eventLog.macWhitelist, (QStringList{"00-1A-2B-3C-4D-5E", "001A.2B3C.4D5E"}));
  EXPECT_EQ(eventLog.ipNetworks.networks.size(), 1u);
  EXPECT_FALSE(eventLog.ipNetworks.allowAll);
  EXPECT_EQ(eventLog.category, 3);

  registry_.setDword(kArp, "detect_flooding", 0);
  configuration->readSettings();
  EXPECT_FALSE(hasArpDaemonWork(*configuration));
}

TEST_F(ConfigurationTest, ProtocolValuesComeFromTheProductKeyWhenTheirKeyIsMissing) {
  // The arp key does not exist in this test, so the reader looks for the same value names directly
  // under the product key.
  registry_.setDword(kProduct, "detect_spoofing", 1);
  registry_.setDword(kProduct, "detect_new_mac", 0);
  registry_.setDword(kProduct, "listen_all_interfaces", 0);
  registry_.createKey(key(kProduct, "interfaces"));
  EXPECT_TRUE(read()->arpSettings().getMonitorSettings().detectSpoofing);
}

TEST_F(ConfigurationTest, ServiceWideValues) {
  auto defaults = read();
  EXPECT_EQ(defaults->getDebugLevel(), 3);
  EXPECT_FALSE(defaults->isUseUtcTime());
  registry_.setDword(kProduct, "debuglevel_ns", 5);
  registry_.setString(kProduct, "use_utc_time", "1");
  auto configuration = read();
  EXPECT_EQ(configuration->getDebugLevel(), 5);
  EXPECT_FALSE(configuration->isUseUtcTime()) << "a string is not a switch";
}

// Any difference from the last counter seen is a change, not just an increase, and hasChanged()
// consumes it: the second call in a row returns false. A missing or mistyped counter reads as 0.
TEST_F(ConfigurationTest, EveryChangeOfTheCounterCounts) {
  // The model alone: no poll thread takes the changes first.
  auto configuration = std::make_unique<ConfigurationCorvane>(productNode());
  EXPECT_EQ(configuration->readChangeCounter(), 0);
  EXPECT_FALSE(configuration->hasChanged());
  registry_.setDword(key(kProduct, "Notify"), "trigger", 1);
  EXPECT_TRUE(configuration->hasChanged()) << "created later";
  EXPECT_FALSE(configuration->hasChanged());
  registry_.setDword(key(kProduct, "Notify"), "trigger", 5);
  EXPECT_TRUE(configuration->hasChanged());
  registry_.setDword(key(kProduct, "Notify"), "trigger", 3);
  EXPECT_TRUE(configuration->hasChanged()) << "a restored registry lowers the counter";
  registry_.setDword(key(kProduct, "Notify"), "trigger", 4);
  EXPECT_TRUE(configuration->hasChanged());
  registry_.setString(key(kProduct, "Notify"), "trigger", "9");
  EXPECT_EQ(configuration->readChangeCounter(), 0);
}

// A subscriber's pass that began before a change, or while the poll re-read the settings,
// applied what it copied then: it acknowledges nothing, and the change stays pending for it
// until a pass that began with the settings read through.
TEST_F(ConfigurationTest, OnlyAPassOverSettingsReadThroughAcknowledgesAChange) {
  // The model alone: the test plays the poll.
  auto configuration = std::make_unique<ConfigurationCorvane>(productNode());
  // Subscribed before the change, so that the change has to wait for this subscriber.
  const ReceiverId subscriber = configuration->createSubscriber();
  const auto beforeTheChange = configuration->readThrough();
  ASSERT_TRUE(beforeTheChange);

  registry_.setDword(key(kProduct, "Notify"), "trigger", 1);
  ASSERT_TRUE(configuration->hasChanged());
  // hasChanged() has marked the settings as not read through, so there is no valid reading to hand
  // out until setConfigurationReady(true).
  const auto duringTheRead = configuration->readThrough();
  EXPECT_FALSE(duringTheRead);
  for (const auto& readAt : {beforeTheChange, duringTheRead}) {
    EXPECT_FALSE(configuration->acknowledgeConfiguration(subscriber, readAt));
    EXPECT_FALSE(configuration->changeRecord().isCompletedBy(subscriber));
  }
  configuration->setConfigurationReady(true);
  // Readiness alone does not make old readings valid: the one taken before the change and the
  // empty one stay refused, and only a readThrough() taken now is accepted.
  for (const auto& readAt : {beforeTheChange, duringTheRead}) {
    EXPECT_FALSE(configuration->acknowledgeConfiguration(subscriber, readAt))
        << "the settings it copied were not those of the change";
  }
  EXPECT_FALSE(configuration->changeRecord().isCompletedBy(subscriber));
  EXPECT_TRUE(configuration->acknowledgeConfiguration(subscriber, configuration->readThrough()));
  EXPECT_TRUE(configuration->changeRecord().isCompletedBy(subscriber));
}

// Event 100 is written when the last of the subscribers has acknowledged a change, so one
// acknowledgement out of two must leave the log empty.
TEST_F(ConfigurationTest, AcknowledgementsOfAChangeWriteEvent100Once) {
  timing::setTimeDivisor(100);
  setSyslogListeners(0);
  auto configuration = read();
  const ReceiverId supervisor = configuration->createSubscriber();
  const ReceiverId listener = configuration->createSubscriber();
  EXPECT_TRUE(configuration->acknowledgeConfiguration(supervisor, configuration->readThrough()));
  EXPECT_TRUE(testsupport::readEvents({100}).empty()) << "no change yet, no receivers";

  // The setting is written before the trigger. The other way round, the poll could see the
  // trigger, re-read the old value and find no later change to make it read again.
  registry_.setDword(kSyslog, "daemon_udp", 1);
  registry_.setDword(key(kProduct, "Notify"), "trigger", 1);
  // Readiness alone would not do, as it already holds before the change. The pending
  // acknowledgement shows that the poll has noticed the change, and readiness then shows that it
  // has finished reading.
  ASSERT_TRUE(testsupport::waitFor([&] {
    return configuration->isConfigurationReady() &&
           !configuration->changeRecord().isCompletedBy(supervisor);
  }));
  EXPECT_TRUE(configuration->syslogSettings().getListenerSettings().isUdpEnabled)
      << "the poll re-read the settings";
  EXPECT_TRUE(configuration->acknowledgeConfiguration(supervisor, configuration->readThrough()));
  EXPECT_TRUE(testsupport::readEvents({100}).empty());
  EXPECT_TRUE(configuration->acknowledgeConfiguration(listener, configuration->readThrough()));
  const auto events = testsupport::readEvents({100});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].eventType, platform::eventlog::event_type::kInformation);
  EXPECT_EQ(events[0].source, "Corvane Network Services");

  configuration->removeSubscriber(listener);
  EXPECT_EQ(configuration->getSubscribers(), std::vector<ReceiverId>{supervisor});
}

// The first half has no registry node at all; the second has the product key but no Targets, which
// the base model refuses and the service tolerates.
TEST_F(ConfigurationTest, AMissingProductKeyOrTargetsKeyGivesNoWorkAndNoCrash) {
  ConfigurationCorvaneNetworkServices withoutRoot(nullptr, nullptr);
  withoutRoot.readSettings();
  EXPECT_EQ(withoutRoot.readChangeCounter(), 0);
  EXPECT_FALSE(hasSyslogDaemonWork(withoutRoot));
  EXPECT_FALSE(hasArpDaemonWork(withoutRoot));
  EXPECT_TRUE(withoutRoot.readIpNetworks(nullptr, "the syslog daemon").networks.empty());

  registry_.deleteTree(key(kProduct, "Targets"));
  registry_.setDword(kArp, "detect_new_mac", 1);
  registry_.setDword(kArp, "detect_spoofing", 0);
  registry_.setDword(kArp, "listen_all_interfaces", 0);
  registry_.createKey(key(kArp, "interfaces"));
  EXPECT_THROW(ConfigurationCorvane base(productNode()), std::exception)
      << "the wizard's model requires Targets";
  auto configuration = read();
  EXPECT_TRUE(hasArpDaemonWork(*configuration)) << "the service reads on without actions";
  EXPECT_EQ(configuration->getActionList().countActions(-1), 0u);
}

// Three usable action types plus one of type 4 and one without a Position, to show what is
// counted, how values are normalised and what a failed search returns.
TEST_F(ConfigurationTest, ConfiguredActions) {
  const std::string targets = key(kProduct, "Targets");
  registry_.setDword(targets + "\\Mail", "type", 0);
  registry_.setDword(targets + "\\Mail", "Position", 3);
  registry_.setDword(targets + "\\Mail", "enable", 1);
  registry_.setString(targets + "\\Mail", "SmtpSender", "agent");
  registry_.setString(targets + "\\Mail", "SmtpSenderEmail", "agent@example.org");
  registry_.setString(targets + "\\Mail", "SmtpRecipients", "ops@example.org");
  registry_.setString(targets + "\\Mail", "SmtpSubject", "alert");
  registry_.setDword(targets + "\\Db", "type", 3);
  registry_.setDword(targets + "\\Db", "Position", 7);
  registry_.setDword(targets + "\\Db", "enable", 0);
  registry_.setString(targets + "\\Db", "uuid", "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9");
  registry_.setString(targets + "\\Db", "ODBC_ConnectionString", "Driver=x");
  registry_.setString(targets + "\\Db", "ODBC_Dsn", "ignored");
  registry_.setString(targets + "\\Db", "ODBC_TablePrefix", "cv");
  registry_.setDword(targets + "\\Forward", "type", 2);
  registry_.setDword(targets + "\\Forward", "Position", 5);
  registry_.setDword(targets + "\\Forward", "enable", 1);
  registry_.setString(targets + "\\Forward", "SyslogHost", "collector");
  registry_.setDword(targets + "\\Forward", "SyslogPort", 514);
  registry_.setString(targets + "\\Forward", "SyslogPrefix", "cv");
  registry_.setDword(targets + "\\Forward", "SyslogUseTCP", 9);
  registry_.setDword(targets + "\\Other", "type", 4);
  registry_.setDword(targets + "\\Other", "Position", 1);
  registry_.setDword(targets + "\\Other", "enable", 1);
  registry_.setDword(targets + "\\Broken", "type", 0);

  ConfigurationCorvane model(productNode());
  Actions actions(productNode());
  actions.readActions();
  // Mail, Db, Forward and Other: -1 asks for every type, and disabled actions such as Db count
  // too. Other is in this total, although asking for type 4 finds nothing.
  EXPECT_EQ(actions.countActions(-1), 4u) << "an action without Position is left out";
  EXPECT_EQ(actions.countActions(0), 1u);
  EXPECT_EQ(actions.countActions(4), 0u);
  // One past the highest position in use, which is 7 for Db; gaps such as 2 or 4 are not filled.
  EXPECT_EQ(actions.nextActionPosition(), 8);
  const ActionEntry db = actions.findAction("Db");
  // Ends the test if Db was not found, before the lines below dereference db.database.
  ASSERT_EQ(db.type, 3);
  EXPECT_FALSE(db.enabled);
  EXPECT_EQ(uuidToQString(db.uuid), "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9");
  EXPECT_EQ(db.database->connectionMode, 1);
  EXPECT_TRUE(db.database->dataSourceName.isEmpty()) << "not read with a connection string";
  // The prefix cv is stored with a dot added, ready to be put before a table name.
  EXPECT_EQ(db.database->tablePrefix, "cv.");
  EXPECT_TRUE(db.database->isConfigured());
  EXPECT_TRUE(actions.findAction("Mail").email->isConfigured());
  const ActionEntry forward = actions.getActionsOfType(2).at(0);
  // Any non-zero SyslogUseTCP is stored as 1, so the 9 is normalised.
  EXPECT_EQ(forward.syslog->useTcp, 1);
  EXPECT_TRUE(forward.syslog->isConfigured());
  const ActionEntry missing = actions.findAction("mail");
  EXPECT_EQ(missing.type, ActionEntry::kTypeNotFound) << "names compare exactly";
  EXPECT_EQ(missing.position, 4);
}

// Every received message meets the filter, which finds the text between stars by substring
// search; it must decide as the glob does, case aside.
TEST(FilterList, PatternsDecideAsTheGlob) {
  // Chosen for the places where a substring search can go wrong. For instance, ab*ba must not
  // match aba, where the start and the end would share the b, but must match abba, where the star
  // stands for nothing; and *b*b must match abcb by taking its last b at the end of the text.
  const std::vector<std::string> patterns = {
      "",      "*",    "**",    "abc",  "*abc",        "abc*", "*abc*", "a*c", "ab*ba",
      "*a*a*", "a**b", "x*y*z", "*b*b", "*ignore me*", "a?c",  "*a?c*", "*.*", "*B*"};
  const std::vector<std::string> texts = {"",
                                          "a",
                                          "abc",
                                          "ABC",
                                          "xabcx",
                                          "aba",
                                          "abba",
                                          "abxba",
                                          "aXa",
                                          "aab",
                                          "xyz",
                                          "xzyz",
                                          "bb",
                                          "abcb",
                                          "a.c",
                                          "aqc",
                                          "please IGNORE ME now",
                                          "host[local0.info]: ignore m e"};
  for (const std::string& pattern : patterns) {
    // A new list for each pattern: in a shared one, an earlier "*" would match every text and hide
    // the result of the pattern under test.
    FilterList filter;
    filter.addPattern(QString::fromStdString(pattern));
    for (const std::string& text : texts) {
      SCOPED_TRACE("pattern \"" + pattern + "\", text \"" + text + "\"");
      // wildcardMatch gets both sides in lower case, while the filter gets them as written, so the
      // filter must ignore case by itself.
      EXPECT_EQ(filter.matchesAnyPattern(text),
                wildcardMatch(toLowerCopy(text), toLowerCopy(pattern)));
    }
  }
}

}  // namespace
}  // namespace brellix::corvane::configuration
