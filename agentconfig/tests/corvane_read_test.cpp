/*
 * Checks how CCorvaneRead turns a registry configuration into settings, groups, computers, targets
 * and packages. Tests on SmallConfig share one imported data file and a finished load, and then
 * compare what the reader holds with the file's values, the defaults and the corrections made on
 * the way. Tests on ReaderTest write their own keys first and then either run load() or call a
 * single Read function on a reader of their own. The registry must be complete before the reading
 * starts, because the expectations describe what was stored at that moment. Some tests open the
 * registry again afterwards to see what the reading itself changed.
 */
#include "agentconfig/corvane_read.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <string_view>

#include "agentconfig/tests/as_other_user.h"
#include "agentconfig/tests/reader_fixture.h"
#include "platform/registry/encoding.h"
#include "testsupport/registry_writer.h"

namespace {

using readertest::ReaderTest;

// SetUp runs before each test body, so every test here starts with its own import and a finished
// load(). Anything load() does to the registry has therefore happened before the first assertion.
class SmallConfig : public ReaderTest {
 protected:
  void SetUp() override {
    importFile(readertest::dataFile("small_config.reg"));
    reader_ = load();
  }
  // Tests ask for groups by name so that they do not depend on the order in which the groups are
  // stored. The comparison is exact, unlike the reader's own computer lookup, and a name that is
  // not there gives -1.
  int groupIndex(const std::string& name) const {
    for (int i = 0; i < reader_->groupCount(); ++i) {
      if (reader_->group(i).name == name) return i;
    }
    return -1;
  }
  const ComputerEntry& computerNamed(const std::string& name) const {
    const int i = reader_->FindComputer(name);
    // A non-fatal check, because gtest's fatal ASSERT_ macros only compile in functions that
    // return void. The name is added to the message to tell which lookup missed.
    EXPECT_GE(i, 0) << name;
    return *reader_->computer(i);
  }
  // Set by SetUp. Tests keep references into it, such as globals() and group(), so it must not be
  // replaced in the middle of a test.
  std::unique_ptr<CCorvaneRead> reader_;
};

TEST_F(SmallConfig, GlobalSettingsTakeValuesAndDefaults) {
  const GlobalSettings& g = reader_->globals();
  EXPECT_EQ(g.heartbeatInterval, 30);
  EXPECT_EQ(g.hbMaxNotificationSeconds, 1800);
  EXPECT_EQ(g.maxNotificationSeconds, 24 * 3600);  // missing: 24 hours
  EXPECT_EQ(g.bootSettings, 2);                    // include_boot_messages 0 wins over 3
  EXPECT_EQ(g.bootDelay, 120);
  EXPECT_EQ(g.hostnameDbType, 1);  // from db_use_fqdn 5
  EXPECT_EQ(g.webInterface, "http://reports.example");
  EXPECT_EQ(g.debugLevelHb, 3);
  EXPECT_EQ(g.heartbeatEventlogPositive, 2);
  EXPECT_EQ(g.hbThreadsCount, 50);
  EXPECT_EQ(g.hbAlertAction, 0);
  EXPECT_EQ(g.globalCredentialsId, "acct-win");
  ASSERT_EQ(reader_->customEventLogs().size(), 2u);
  EXPECT_EQ(reader_->customEventLogs()[0], "Application Custom");
  // An empty entry is kept as an entry: dropping it would make the size 1 and shift whatever
  // follows.
  EXPECT_EQ(reader_->customEventLogs()[1], "");
  // The obsolete value was converted and removed.
  platform::registry::Registry registry(registryDir());
  // Opened separately from the reader, so this looks at what is stored and not at what the reader
  // holds in memory.
  auto root = registry.openKey(platform::registry::Root::LocalMachine, "Software\\brellix\\Corvane",
                               platform::registry::Access::Read);
  ASSERT_TRUE(root);
  // The exact status code is compared, not just failure, so that another read error does not pass
  // for a removed value.
  EXPECT_EQ(root->getValue("include_boot_messages").status().code(), 2u);
}

TEST_F(SmallConfig, GroupsComputersAndHeartbeatSettings) {
  ASSERT_EQ(reader_->groupCount(), 3);
  // The sum over the three groups checked below: 8 + 10 + 2.
  ASSERT_EQ(reader_->computerCount(), 20);
  const ComputerGroup& servers = reader_->group(groupIndex("Servers"));
  const ComputerGroup& ws = reader_->group(groupIndex("Workstations"));
  const ComputerGroup& branch = reader_->group(groupIndex("Branch"));
  EXPECT_EQ(servers.memberCount(), 8);
  EXPECT_EQ(ws.memberCount(), 10);
  EXPECT_EQ(branch.memberCount(), 2);  // "2" is missing: reading stops there
  // The whole text is searched for among the warnings, so other warnings may be present, but a
  // change to this wording in the reader has to be repeated here.
  EXPECT_NE(std::find(reader_->warnings().begin(), reader_->warnings().end(),
                      "CCorvaneRead::ReadComputers: group Branch: computer position 2 cannot be "
                      "read (it is missing); the 1 listed positions from it on are not read"),
            reader_->warnings().end());

  EXPECT_EQ(servers.groupType, 1);
  EXPECT_EQ(ws.groupType, 2);  // missing
  EXPECT_EQ(branch.groupType, 0);
  EXPECT_EQ(servers.heartbeat.agentCheck, 1);
  EXPECT_EQ(servers.heartbeat.agentSuspensionCheck, 1);
  EXPECT_EQ(servers.heartbeat.pingPackets, 3);
  EXPECT_EQ(servers.heartbeat.pingPacketSize, 32);
  EXPECT_EQ(servers.heartbeat.pingSuccessRate, 50);
  EXPECT_EQ(servers.heartbeat.requiredErrorCount, 1);  // 0 raised to 1
  EXPECT_EQ(servers.heartbeat.tcpPorts, (std::vector<std::uint16_t>{80, 443}));
  EXPECT_EQ(servers.heartbeat.tcpTimeout, 500);
  // Workstations has its checks at 0 while Servers has the agent check at 1, so the groups'
  // heartbeat settings are held apart and do not leak from one group read to the next.
  EXPECT_EQ(ws.heartbeat.agentCheck, 0);
  EXPECT_EQ(ws.heartbeat.agentSuspensionCheck, 0);
  EXPECT_EQ(ws.heartbeat.ping, 0);
  EXPECT_EQ(ws.heartbeat.tcpCheck, 0);
  EXPECT_EQ(branch.heartbeat.ping, 0);  // group type 0: nothing read

  // Routers: a name, an address, and one that names no computer.
  EXPECT_EQ(servers.routerValid, 1);
  EXPECT_EQ(computerNamed("srv-03").routerFlag, 1);
  EXPECT_EQ(ws.routerValid, 1);
  EXPECT_EQ(ws.routerName, "10.0.1.15");
  // A router that matches no computer ends up with an empty name as well as a valid flag of 0.
  EXPECT_EQ(branch.routerValid, 0);
  EXPECT_EQ(branch.routerName, "");

  EXPECT_EQ(computerNamed("srv-00").address, "10.0.0.10");
  // Notes are optional: a computer without them has no value at all, which differs from an empty
  // text. The line break arrives as CR LF.
  EXPECT_EQ(computerNamed("srv-03").notes.value_or(""), "line1\r\nline2");
  EXPECT_FALSE(computerNamed("srv-00").notes.has_value());
  EXPECT_EQ(computerNamed("srv-06").snmpError, 1);  // present, whatever its number
  EXPECT_EQ(computerNamed("srv-05").snmpError, 0);

  const ComputerEntry& custom = computerNamed("srv-04");
  // Fatal, since the pointer is dereferenced right below. A computer without settings of its own
  // has none to point to.
  ASSERT_TRUE(custom.heartbeatOverride);
  EXPECT_EQ(custom.heartbeatCustomize, 1);
  EXPECT_EQ(custom.heartbeatOverride->agentCheck, 1);
  // Differs from the 1 that Servers has, as do the ports below (8080 and 0 against 80 and 443), so
  // these values come from the computer's own settings and not from the group's.
  EXPECT_EQ(custom.heartbeatOverride->agentSuspensionCheck, 0);
  EXPECT_EQ(custom.heartbeatOverride->ping, 1);
  EXPECT_EQ(custom.heartbeatOverride->pingPackets, 3);
  EXPECT_EQ(custom.heartbeatOverride->requiredErrorCount, 1);
  // A port of 0 stays in the list and keeps its place.
  EXPECT_EQ(custom.heartbeatOverride->tcpPorts, (std::vector<std::uint16_t>{8080, 0}));
  EXPECT_EQ(custom.heartbeatOverride->schedules.size(), 1u);
}

TEST_F(SmallConfig, VariablesResolveComputerThenGroupThenDefault) {
  const int servers = groupIndex("Servers");
  const int ws = groupIndex("Workstations");
  // The second argument is the computer's position inside the group, not its index among all
  // computers: position 0 means a different computer for Servers and for Workstations. Position 0
  // of Servers has no $HOST of its own and gets the group's srv-host, position 1 has own-host, and
  // Workstations has neither, which leaves default-host.
  auto vars = reader_->GetVariables(servers, 0);
  EXPECT_EQ(vars["$HOST"], "srv-host");
  EXPECT_EQ(vars["$DISK"], "C:");
  EXPECT_EQ(reader_->GetVariables(servers, 1)["$HOST"], "own-host");
  EXPECT_EQ(reader_->GetVariables(servers, 2)["$HOST"], "");  // own empty value wins
  EXPECT_EQ(reader_->GetVariables(ws, 0)["$HOST"], "default-host");

  // Variables are resolved in a copy, because ResolveVariables changes the counter it is called on
  // while the package's counter has to serve other computers with other values. Here position 1 of
  // Servers supplies own-host.
  PerfmonCounterDefinition copy = reader_->healthPackage(0).settings->perfmon.counters[0];
  copy.ResolveVariables(reader_->GetVariables(servers, 1));
  copy.ApplySnmpCpuTotalInstance();
  EXPECT_EQ(copy.counter, "\\Processor(own-host)\\% Processor Time");
  EXPECT_EQ(copy.snmpInstance, "_Total");
  // The second counter shows that the SNMP instance is resolved too, not only the counter path.
  // Workstations supplies C: for it.
  PerfmonCounterDefinition disk = reader_->healthPackage(0).settings->perfmon.counters[1];
  disk.ResolveVariables(reader_->GetVariables(ws, 0));
  EXPECT_EQ(disk.snmpInstance, "C:");
}

TEST_F(SmallConfig, TargetsKeepOrderWithoutDatabaseTargets) {
  // One less than the five stored targets: load() drops the database target, which stood at index
  // 1, and the later ones move up, so Syslog is found at 1 and not at 2.
  ASSERT_EQ(reader_->targetCount(), 4);
  EXPECT_EQ(reader_->target(0)->keyName, "Mail");
  EXPECT_EQ(reader_->target(1)->keyName, "Syslog");
  EXPECT_EQ(reader_->target(2)->keyName, "NoIdA");
  EXPECT_EQ(reader_->target(3)->keyName, "NoIdB");
  EXPECT_EQ(reader_->CountTargetsOfType(kTargetDatabase), 0);
  EXPECT_TRUE(reader_->IsTargetOfType(0, kTargetMail));
  // Index 4 is one past the last target and answers false. The next line shows that the type
  // itself does match at index 3, so the false comes from the index.
  EXPECT_FALSE(reader_->IsTargetOfType(4, kTargetSound));
  EXPECT_TRUE(reader_->IsTargetOfType(3, kTargetSound));

  const NotificationTarget& mail = *reader_->target(0);
  EXPECT_EQ(mail.smtpServer, "smtp.example");
  EXPECT_EQ(mail.sslMode, 2);
  EXPECT_EQ(mail.encodedUserName, "dXNlcg==");
  EXPECT_EQ(mail.eventFields[0], 1);
  EXPECT_EQ(mail.eventFields[1], 0);
  EXPECT_EQ(mail.eventFields[2], 1);
  EXPECT_EQ(mail.eventFields[11], 0);
  EXPECT_EQ(mail.scheduleRestricted, 1);
  EXPECT_EQ(mail.shortMailFields[1], 3);
  EXPECT_EQ(mail.enabled, 1);

  const NotificationTarget& syslog = *reader_->target(1);
  EXPECT_EQ(syslog.delimiter, ":");
  EXPECT_EQ(syslog.syslogFacilityMapping, (std::array<std::int32_t, 6>{1, 4, 0, 3, 3, 3}));
  EXPECT_EQ(syslog.identifier, 11);  // its position 12 moved down with the removal
  EXPECT_EQ(syslog.activityLogTarget, 1);
  EXPECT_NE(syslog.guid, mail.guid);  // the duplicate got a new one

  // Two targets without ID load side by side instead of failing the load.
  EXPECT_NE(reader_->target(2)->identifier, reader_->target(3)->identifier);
  EXPECT_EQ(reader_->target(2)->fileName, "a.txt");
  EXPECT_EQ(reader_->target(2)->delimiter, ";");
  EXPECT_FALSE(reader_->warnings().empty());
}

// ReadTargets with arguments works on a bare reader, without load(). Its first argument decides
// whether identifiers made up for targets lacking them are written back, and the second reports
// whether anything was changed. The read with false must come first: after the one with true the
// identifiers are stored, and their absence could no longer be checked.
TEST_F(SmallConfig, SelfSupportFormKeepsDatabaseTargetsAndWritesOnlyWhenAsked) {
  const std::string noIdKey = "Software\\brellix\\Corvane\\Targets\\NoIdA";
  CCorvaneRead reader;
  std::int32_t changed = 0;
  ASSERT_EQ(reader.ReadTargets(false, &changed), 1);
  EXPECT_EQ(changed, 0);
  // All five stored targets, since the removal of database targets is not part of this form.
  ASSERT_EQ(reader.targetCount(), 5);
  EXPECT_EQ(reader.CountTargetsOfType(kTargetDatabase), 1);
  const NotificationTarget& database = *reader.target(1);
  EXPECT_EQ(database.keyName, "Database");
  // The separate fields are not taken from the connection string: it says uid=svc, while
  // odbcUserName is "dsn user".
  EXPECT_EQ(database.odbcConnectionString,
            "driver={PostgreSQL Unicode};server=db.example;uid=svc;pwd={s3cret}");
  EXPECT_EQ(database.odbcDsn, "");
  EXPECT_EQ(database.odbcUserName, "dsn user");
  EXPECT_EQ(database.odbcPassword, "dsn pw");
  // SetUp has already run load() on the same registry, so this also shows that load() leaves the
  // target without a stored guid.
  EXPECT_FALSE(machineKey(noIdKey).getValue("guid")) << "the read wrote an identifier";

  // A fresh reader, so nothing the first one made up in memory carries over into what is written.
  CCorvaneRead writer;
  ASSERT_EQ(writer.ReadTargets(true, &changed), 1);
  EXPECT_EQ(changed, 1);
  for (const char* name : {"guid", "uuid"}) {
    auto value = machineKey(noIdKey).getValue(name);
    ASSERT_TRUE(value) << name << ": " << value.status().toString();
  }
  // Mail had its guid: it keeps the stored one.
  auto mailGuid = machineKey("Software\\brellix\\Corvane\\Targets\\Mail").getValue("guid");
  ASSERT_TRUE(mailGuid);
  // The length 9 is the eight characters of dup-guid plus the terminating NUL, which is part of
  // the stored registry data and survives the conversion. Comparing with a plain "dup-guid" would
  // fail.
  EXPECT_EQ(platform::registry::utf16ToUtf8(platform::registry::bytesToUtf16(mailGuid->data)),
            std::string("dup-guid", 9));
}

TEST_F(ReaderTest, SelfSupportFormFailsWithoutTargets) {
  // Runs before the key is created below, so the two readers cover both cases: no Targets key, and
  // one with nothing in it. Both give 0, whereas load() accepts a configuration without targets.
  CCorvaneRead missing;
  EXPECT_EQ(missing.ReadTargets(false), 0);
  // Called only for its effect: it leaves an empty Targets key behind for the second reader.
  machineKey("Software\\brellix\\Corvane\\Targets");
  CCorvaneRead empty;
  EXPECT_EQ(empty.ReadTargets(false), 0);
  EXPECT_EQ(empty.targetCount(), 0);
}

TEST_F(SmallConfig, PackagesAndTheirAssignment) {
  ASSERT_EQ(reader_->healthPackageCount(), 3);  // the gap before id 4 ends the table
  const HealthPackage& base = reader_->healthPackage(0);
  const HealthPackage& web = reader_->healthPackage(1);
  EXPECT_EQ(base.name, "Base");
  EXPECT_EQ(base.description.value_or(""), "Base package");
  EXPECT_EQ(web.overrideTargets, 0);  // its database target was removed before packages
  // The override ends up switched off with a count of 0, so the package is not left pointing at a
  // target that is gone. This depends on targets being read before packages.
  EXPECT_EQ(web.overrideTargetCount, 0);
  EXPECT_EQ(web.settings->service.type, 1);  // no SERVICE key

  const PerfmonBlock& perf = base.settings->perfmon;
  // A gap in the counters is skipped and reading goes on, unlike the package table above, where a
  // gap ends it.
  ASSERT_EQ(perf.counters.size(), 2u);  // perfmon_1 is missing
  // The largest unsigned 32-bit number. Read as a signed value it would turn into -1.
  EXPECT_EQ(perf.counters[0].upperThreshold, 4294967295.0);
  EXPECT_EQ(perf.counters[0].monitoringInterval.getSeconds(), 10);  // no scale: default
  EXPECT_EQ(perf.counters[0].secondaryCombination, 0);
  EXPECT_EQ(perf.counters[0].furtherAlertSetting, 3);
  EXPECT_EQ(perf.counters[1].monitoringInterval.getSeconds(), 30);
  EXPECT_EQ(perf.counters[1].secondaryCombination, 1);
  ASSERT_EQ(perf.groups.size(), 1u);
  EXPECT_EQ(perf.groups[0].name, "Full");

  const DiskspaceBlock& disk = base.settings->diskspace;
  EXPECT_EQ(disk.intervalTiny, 60);
  EXPECT_EQ(disk.intervalLarge, 48);
  // 2147483648 is 2^31, one more than a signed 32-bit integer holds, so the limit must stay
  // unsigned or wider. Divided by 1048576 it gives the 2048 MB of the next line.
  EXPECT_EQ(disk.limits.absoluteLimitBytes, 2147483648u);
  EXPECT_EQ(disk.limits.GetAbsoluteLimitInMB(), 2048);
  ASSERT_EQ(disk.folders.size(), 1u);
  EXPECT_EQ(disk.folders[0].path, "C:\\Data");
  // 4 * 2^30 is 4294967296, which no longer fits in 32 bits; the ull suffix keeps the shift itself
  // from overflowing.
  EXPECT_EQ(disk.folders[0].sizeBytes, 4ull << 30);
  EXPECT_EQ(disk.folders[0].seconds, 420);
  EXPECT_EQ(disk.folders[0].options[2], 0);

  const auto& older = base.settings->process.processes;
  ASSERT_EQ(older.size(), 2u);
  EXPECT_EQ(older[1].name, "calc.exe");
  EXPECT_EQ(base.settings->process.alertSeconds, 3600);
  // Package 1 also carries a command line and a count for its processes, yet fills the same kind
  // of list as package 0.
  const auto& newer = web.settings->process.processes;
  ASSERT_EQ(newer.size(), 2u);
  EXPECT_EQ(newer[0].name, "a.exe");
  EXPECT_EQ(newer[0].commandLine, "-x");
  EXPECT_EQ(newer[0].count, 3);
  EXPECT_EQ(newer[1].count, 1);

  const HealthPackage& all = reader_->healthPackage(2);
  EXPECT_EQ(all.settings->autorun.applications, 1);
  EXPECT_EQ(web.settings->autorun.applications, 0);  // no AUTORUN key

  const int servers = groupIndex("Servers");
  const int ws = groupIndex("Workstations");
  const int branch = groupIndex("Branch");
  // Arguments are the group, the position in it and the kind of object; the result holds indexes
  // as used by healthPackage(), not stored ids. An empty list means that no assigned package has
  // such an object.
  EXPECT_EQ(reader_->GetPackagesWithObject(servers, 0, kObjectPerfmon), (std::vector<int>{0}));
  EXPECT_TRUE(reader_->GetPackagesWithObject(servers, 5, kObjectPerfmon).empty());  // blocked
  EXPECT_EQ(reader_->GetPackagesWithObject(ws, 0, kObjectProcess), (std::vector<int>{1}));
  // The answer is per computer: position 0 of Branch gets package 1, while position 1 of the same
  // group does not.
  EXPECT_EQ(reader_->GetPackagesWithObject(branch, 0, kObjectProcess), (std::vector<int>{1}));
  EXPECT_TRUE(reader_->GetPackagesWithObject(branch, 1, kObjectProcess).empty());
  EXPECT_EQ(reader_->GetPackagesWithObject(ws, 3, kObjectAutorun), (std::vector<int>{2}));
  // The argument order differs from the calls above: here the package index comes first, then
  // group and position.
  EXPECT_TRUE(reader_->IsPackageAssigned(2, branch, 1, kPackageKindHealth));  // global
  EXPECT_TRUE(reader_->HasSnmpMonitoredObjects(ws, 0));
}

TEST_F(SmallConfig, CredentialsAndLookups) {
  const int servers = groupIndex("Servers");
  EXPECT_EQ(reader_->group(servers).credentialsId, "acct-win");
  const int srv7 = reader_->FindComputer("srv-07");
  // The computer's own account goes before its group's: Servers uses acct-win, but srv-07 gets
  // acct-snmp.
  EXPECT_EQ(reader_->GetAuthenticationId(srv7, servers), "acct-snmp");
  // Windows accounts and SNMP users are looked up separately, so an id of one kind gives a null
  // pointer when asked for as the other.
  EXPECT_EQ(reader_->GetWindowsAccount("acct-snmp"), nullptr);
  ASSERT_NE(reader_->GetSnmpUser("acct-snmp"), nullptr);
  EXPECT_EQ(reader_->GetSnmpUser("acct-snmp")->name, "snmpuser");
  EXPECT_EQ(reader_->GetSnmpUser("acct-snmp")->authPassword, "authpw");
  const brellix::UserWindowsAccount* admin = reader_->GetWindowsAccount("acct-win");
  ASSERT_NE(admin, nullptr);
  EXPECT_EQ(admin->userName, "CORP\\admin");
  EXPECT_EQ(admin->name, "Windows admin");
  // With -1 there is no computer to ask, and Workstations names no account of its own, so the
  // search ends at globalCredentialsId.
  EXPECT_EQ(reader_->GetAuthenticationId(-1, reader_->FindGroupByComputerName("ws-01")),
            "acct-win");  // the global one

  // Two leading backslashes are ignored, and the next line shows that case is too.
  EXPECT_EQ(reader_->FindGroupByComputerName("\\\\srv-02"), servers);
  EXPECT_EQ(reader_->FindGroupByComputerName("SRV-02"), servers);
  // An address works as well as a name. The result counts from 0 inside the computer's own group.
  EXPECT_EQ(reader_->FindComputerPositionInGroup("10.0.1.13"), 3);
  EXPECT_EQ(reader_->GetGroupOfComputer("ws-09"), groupIndex("Workstations"));
  EXPECT_EQ(reader_->FindComputer("nobody"), -1);

  const SnmpReceiverSettings* snmp = reader_->snmpSettings();
  ASSERT_NE(snmp, nullptr);
  EXPECT_EQ(reader_->snmpEnabled(), 1);
  EXPECT_EQ(snmp->incomingLimit, 1000);  // 0 is replaced with the defaults
  EXPECT_EQ(snmp->incomingPeriod, 24);
  EXPECT_EQ(snmp->mibFiles, (std::vector<std::string>{"RFC1213-MIB", "HOST-RESOURCES-MIB"}));
  ASSERT_EQ(snmp->users.size(), 1u);
  EXPECT_EQ(snmp->users[0].community, "v3user");
  EXPECT_EQ(snmp->users[0].authAlgorithm, 1);
}

TEST_F(SmallConfig, MaintenanceOfGroupAndComputer) {
  ::tzset();
  const int servers = groupIndex("Servers");
  // Builds a moment from local wall-clock time. tm counts years from 1900 and months from 0, so 9
  // March 2026 becomes tm_year 126 and tm_mon 2. With tm_isdst at -1 mktime itself decides whether
  // summer time applies; a fixed 0 could shift the result by an hour.
  auto at = [](int y, int mo, int d, int h) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_isdst = -1;
    return static_cast<std::int64_t>(std::mktime(&tm));
  };
  // The computer's own heartbeat settings also carry its maintenance windows. IsInMaintenance
  // reports whose window matched: 1 for the group's, 2 for the computer's, 0 for none.
  const ComputerMaintenance* own = computerNamed("srv-04").heartbeatOverride.get();
  // Monday 9 March 2026 23:00: the group's Monday night window.
  EXPECT_EQ(reader_->IsInMaintenance(servers, own, -1, at(2026, 3, 9, 23)), 1);
  // Sunday 15 March 23:00: only the computer's window on the 15th.
  EXPECT_EQ(reader_->IsInMaintenance(servers, own, -1, at(2026, 3, 15, 23)), 2);
  // One o'clock on Monday the 16th still belongs to the window that began on the 15th, so a window
  // may run past midnight.
  EXPECT_EQ(reader_->IsInMaintenance(servers, own, -1, at(2026, 3, 16, 1)), 2);
  // The same moment as the first result of 2, but without the computer's settings: the group alone
  // has no window then.
  EXPECT_EQ(reader_->IsInMaintenance(servers, nullptr, -1, at(2026, 3, 15, 23)), 0);
  // The group's Monday window gave 1 at this very moment with -1 as third argument; with 1 it does
  // not count.
  EXPECT_EQ(reader_->IsInMaintenance(servers, own, 1, at(2026, 3, 9, 23)), 0);
}

TEST_F(ReaderTest, AComputerNameTooLongToReadEndsItsGroupWithAWarning) {
  importFile(readertest::dataFile("small_config.reg"));
  testsupport::RegistryWriter registry;
  const std::string branch = "Software\\brellix\\Corvane\\Filtergroups\\Branch";
  // Overwrites position 1 after the import and before the load. 256 characters is one more than is
  // read. The warning counts two listed positions from there on: this one and the one that lies
  // behind the missing position 2.
  registry.setString(branch, "1", std::string(256, 'b'));
  const std::unique_ptr<CCorvaneRead> reader = load();
  const std::vector<std::string>& warnings = reader->warnings();
  EXPECT_NE(std::find(warnings.begin(), warnings.end(),
                      "CCorvaneRead::ReadComputers: group Branch: computer position 1 cannot be "
                      "read (its name is 256 characters long (at most 255 are read)); the 2 "
                      "listed positions from it on are not read"),
            warnings.end());
}

// The result is text.size() * times bytes long: a three-byte character taken 1100 times gives 3300
// bytes.
std::string repeated(std::string_view text, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += text;
  return out;
}

// Texts longer than their fields (a mail header, an HTTP target's form value and the data it
// posts) are cut between two characters, never inside one.
TEST_F(ReaderTest, TextsLongerThanTheirFieldsAreCutBetweenCharacters) {
  importFile(readertest::dataFile("small_config.reg"));
  const std::string euro = "\xe2\x82\xac";  // three bytes
  const std::string eAcute = "\xc3\xa9";    // two bytes
  const std::string targets = "Software\\brellix\\Corvane\\Targets\\";
  // 1100 euro signs are 3300 bytes, more than the 3071 the header holds. Type 7 is the registry's
  // multi-string type, which matches the encoding used for the data.
  ASSERT_TRUE(machineKey(targets + "Mail")
                  .setValue("SmtpHeader2", 7,
                            platform::registry::encodeMultiString({repeated(euro, 1100)})));
  testsupport::RegistryWriter registry;
  registry.setDword(targets + "Web", "Position", 5);
  registry.setDword(targets + "Web", "type", 14);
  registry.setDword(targets + "Web", "Http_Type", 1);
  // The Base64 of 300 times e-acute.
  registry.setString(targets + "Web", "Http_PostData", repeated("w6nDqcOp", 100));
  // A form field's name and its value sit under two subkeys and belong together through the same
  // value name, here "0".
  registry.setString(targets + "Web\\FormFields", "0", "name");
  ASSERT_TRUE(machineKey(targets + "Web\\FormValues")
                  .setValue("0", 1, platform::registry::encodeString(repeated(euro, 100))));
  const std::unique_ptr<CCorvaneRead> reader = load();
  // Finds a target by its key name, so the test does not depend on where Web lands among the
  // targets. A null result is caught by the assertions below before anything is dereferenced.
  auto named = [&](const std::string& name) -> const NotificationTarget* {
    for (int i = 0; i < reader->targetCount(); ++i) {
      if (reader->target(i)->keyName == name) return reader->target(i);
    }
    return nullptr;
  };
  ASSERT_NE(named("Mail"), nullptr);
  ASSERT_NE(named("Web"), nullptr);
  const NotificationTarget& mail = *named("Mail");
  const NotificationTarget& web = *named("Web");
  struct Case {
    const char* field;
    std::string text;
    std::string expected;
  };
  // The expected counts are the limits divided by the character size, rounded down: 3071 / 3 gives
  // 1023 (3069 bytes), 254 / 3 gives 84 (252 bytes) and 511 / 2 gives 255 (510 bytes). The posted
  // data is measured after Base64 decoding: its 800 stored characters stand for 600 bytes.
  const Case cases[] = {
      {"mail header (3071 bytes)", mail.header.value_or(""), repeated(euro, 1023)},
      {"form value (254 bytes)", web.formFieldValues[0], repeated(euro, 84)},
      {"posted data (511 bytes)", web.postData, repeated(eAcute, 255)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    EXPECT_EQ(c.text, c.expected) << c.text.size() << " bytes";
  }
}

TEST_F(ReaderTest, EmptyConfigurationHasTheDefaultGroup) {
  // Creates the root key and nothing in it. Without that key the global settings could not be read
  // at all, as the next test shows.
  machineKey("Software\\brellix\\Corvane");
  auto reader = load();
  ASSERT_EQ(reader->groupCount(), 1);
  const ComputerGroup& g = reader->group(0);
  EXPECT_EQ(g.name, "Default Group");
  EXPECT_EQ(g.extensiveNetworkCheck, 0);
  // The made-up group gets working defaults, such as the agent check switched on, instead of the
  // zeros that a stored group with missing settings can end up with.
  EXPECT_EQ(g.heartbeat.agentCheck, 1);
  EXPECT_EQ(g.heartbeat.agentSuspensionCheck, 0);
  EXPECT_EQ(g.heartbeat.pingPackets, 4);
  EXPECT_EQ(g.heartbeat.pingSuccessRate, 75);
  EXPECT_EQ(g.heartbeat.pingReplyTimeLimit, 500);
  EXPECT_EQ(g.memberCount(), 0);
  EXPECT_EQ(reader->targetCount(), 0);
  // SNMP settings exist even when none are stored; 162 is the standard port for SNMP traps.
  EXPECT_EQ(reader->snmpSettings()->port, 162);
  EXPECT_EQ(reader->snmpSettings()->incomingLimit, 1000);
  EXPECT_EQ(reader->globals().heartbeatInterval, 60);
}

TEST_F(ReaderTest, MissingRootKeyFailsTheGlobalReader) {
  CCorvaneRead reader;
  EXPECT_EQ(reader.ReadGlobalSettings(), 0);
}

TEST_F(ReaderTest, DuplicateTargetIdFailsTheLoad) {
  for (const char* name : {"A", "B"}) {
    platform::registry::Key k =
        machineKey(std::string("Software\\brellix\\Corvane\\Targets\\") + name);
    // Explicit positions make sure that A is read first, so it is B that repeats ID 7.
    const std::uint32_t position = name[0] == 'A' ? 0 : 1;
    ASSERT_TRUE(k.setValue("Position", platform::registry::kTypeDword,
                           platform::registry::encodeDword(position)));
    ASSERT_TRUE(
        k.setValue("ID", platform::registry::kTypeDword, platform::registry::encodeDword(7)));
  }
  CCorvaneRead reader;
  EXPECT_EQ(reader.ReadTargets(), 0);
  // A failed read keeps what it had read before the failure: A is still there. Targets with no ID
  // at all do not clash like this, since each is given its own.
  EXPECT_EQ(reader.targetCount(), 1);
}

TEST(ReaderHelpers, DecodeNotesAndCharsets) {
  // Four carets stand for one line break, at the end of the text as well.
  EXPECT_EQ(CCorvaneRead::DecodeNotes("a^^^^b^^^^"), "a\r\nb\r\n");
  EXPECT_EQ(CCorvaneRead::charsetNameOf(65001, 10), "UTF-8");
  // The second argument changes the spelling: code page 850 is CP-850 for 2 and CP850 for 5. Code
  // page 1251 gets us-ascii and not a name built from its number.
  EXPECT_EQ(CCorvaneRead::charsetNameOf(850, 2), "CP-850");
  EXPECT_EQ(CCorvaneRead::charsetNameOf(850, 5), "CP850");
  EXPECT_EQ(CCorvaneRead::charsetNameOf(1251, 10), "us-ascii");
  EXPECT_EQ(CCorvaneRead::charsetNameOf(1252, 10), "ISO-8859-1");
}

}  // namespace

namespace {

TEST_F(ReaderTest, ReaderWithoutWriteRightsStillLoads) {
  // Switching to another user needs root, so the test is skipped for ordinary users instead of
  // failing.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
  platform::registry::Key root = machineKey("Software\\brellix\\Corvane");
  // An obsolete value that a reader converts and then tries to delete. For a user without write
  // rights the deletion fails, which is the case wanted here.
  ASSERT_TRUE(root.setValue("include_boot_messages", platform::registry::kTypeDword,
                            platform::registry::encodeDword(1)));
  ASSERT_TRUE(root.setValue("HeartbeatInterval", platform::registry::kTypeDword,
                            platform::registry::encodeDword(45)));
  // Lets other users enter and read the directory, while only its owner may write to it.
  std::filesystem::permissions(root_.path(), std::filesystem::perms(0755));
  // The product key is kept for its readers' group, which a product service runs with.
  struct stat store {};
  ASSERT_EQ(::stat((registryDir() / "protected.db").c_str(), &store), 0);

  // The checks cannot run as the other user and report here directly, so four results are packed
  // into one string: the return value, the interval, the converted boot setting and the number of
  // warnings. "1|45|1|1" means that the read succeeded and the failed deletion cost one warning
  // only.
  const std::string answer = readertest::runAsOtherUser(
      [this] {
        CCorvaneRead reader;
        const int result = reader.ReadGlobalSettings();
        return std::to_string(result) + "|" + std::to_string(reader.globals().heartbeatInterval) +
               "|" + std::to_string(reader.globals().bootSettings) + "|" +
               std::to_string(reader.warnings().size());
      },
      {store.st_gid});
  EXPECT_EQ(answer, "1|45|1|1");
  // The value the reader could not delete is still there.
  platform::registry::Registry registry(registryDir());
  auto key = registry.openKey(platform::registry::Root::LocalMachine, "Software\\brellix\\Corvane",
                              platform::registry::Access::Read);
  ASSERT_TRUE(key);
  EXPECT_TRUE(key->getValue("include_boot_messages"));
}

}  // namespace

namespace {

TEST_F(ReaderTest, KnowsTheLocalMachine) {
  CCorvaneRead reader;
  // The machine name starts with two backslashes, which are cut off to get the bare host name.
  const std::string host = reader.machineName().substr(2);
  ASSERT_FALSE(host.empty());
  EXPECT_EQ(reader.machineName().substr(0, 2), "\\\\");
  EXPECT_TRUE(reader.IsLocalComputer(host, ""));
  EXPECT_FALSE(reader.IsLocalComputer("not-this-machine.example", "192.0.2.77"));
  for (const auto& adapter : reader.localAdapters()) {
    // Adapters without a usable address identify no machine and are left out. For the others the
    // address alone must be enough, as the name given does not match.
    if (adapter.address.empty() || adapter.address == "0.0.0.0") continue;
    EXPECT_TRUE(reader.IsLocalComputer("elsewhere", adapter.address)) << adapter.address;
  }
  EXPECT_EQ(reader.GetDatabaseHostname(), host);  // host-name form 0
  EXPECT_EQ(reader.GetCharsetName(), "UTF-8");
  EXPECT_EQ(reader.platformDescription().level, 10);
  EXPECT_EQ(reader.platformDescription().known, 1);
  EXPECT_FALSE(reader.platformDescription().releaseName.empty());
}

}  // namespace
