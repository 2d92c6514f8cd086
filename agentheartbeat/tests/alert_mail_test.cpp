/*
 * Runs sendMail and sendAlertMail against real sockets and compares the returned outcome with what
 * each MailSink recorded. The first tests build their server list by hand with plainServer or
 * tlsServer, and ports from freePort stand in for servers that cannot be reached. The last two
 * write a mail target to the registry, load it through CCorvaneRead and pass it on with an
 * MxCache. Those two also share the Corvane root with other tests, so they reset it after creating
 * their TempRoot and again at the end.
 */
#include "agentheartbeat/alert_mail.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>

#include "agentconfig/corvane_read.h"
#include "agentheartbeat/mx_cache.h"
#include "agentheartbeat/tests/dnsmasq.h"
#include "agentheartbeat/tests/mail_sink.h"
#include "foundation/paths.h"
#include "testsupport/event_records.h"
#include "testsupport/net_namespace.h"
#include "testsupport/registry_writer.h"
#include "testsupport/silent_listener.h"
#include "testsupport/tcp_ports.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait_for.h"

namespace brellix::corvane::heartbeat {
namespace {

using mailtest::Dnsmasq;
using mailtest::MailSink;
using testsupport::freePort;

// A STARTTLS attempt at a server that waits for a TLS greeting waits this long.
constexpr std::chrono::milliseconds kShortWait{5000};

MailServerEntry plainServer(int port) {
  MailServerEntry server;
  server.host = "127.0.0.1";
  server.port = port;
  return server;
}

TEST(AlertMail, TheMailArrivesWithItsHeadersAfterAServerThatCannotBeReached) {
  MailSink sink;
  // Nothing is expected to listen on the first port, so delivery has to move on to the second
  // entry.
  const std::vector<MailServerEntry> servers = {plainServer(freePort()), plainServer(sink.port())};
  const MailOutcome outcome =
      sendMail(servers, "Heartbeat", "hb@example.test", "ops@example.test, lead@example.test",
               agentStoppedSubject(), agentStoppedBody("\\\\NODE1"));
  ASSERT_TRUE(outcome.isSent) << outcome.lastError;
  // Attempts are summed over the servers: one at the unreachable port and one at the sink.
  EXPECT_EQ(outcome.attempts, 2);
  // The sink may record the mail a moment after sendMail returns, so the text is read only once it
  // is there.
  EXPECT_TRUE(testsupport::waitFor([&] { return !sink.mail().empty(); }));
  const std::string mail = sink.mail();
  // The host was passed with two leading backslashes, and the last part expects plain NODE1, so
  // the body must drop them.
  for (const char* part :
       {"From: Heartbeat <hb@example.test>", "To: ops@example.test, lead@example.test",
        "Subject: Corvane Heartbeat Monitor: Corvane service is NOT running!",
        "Date: ", "Message-ID: <", "X-Mailer: BRELLIX Corvane Heartbeat Monitor Version 3.1.1",
        "X-Priority: 1 (Highest)",
        "currently not running on host NODE1. If the Corvane service is not running"}) {
    EXPECT_NE(mail.find(part), std::string::npos) << part << "\n" << mail;
  }
}

TEST(AlertMail, RefusedValuesAreNamedAndLineBreaksNeverReachTheServer) {
  MailSink sink;
  const std::vector<MailServerEntry> servers = {plainServer(sink.port())};
  struct Case {
    std::string senderName, recipients, subject;
    std::string failedValue;
    // A value the server refuses costs one attempt; a value with a line break is rejected before
    // any connection, which leaves 0.
    int attempts;
  };
  // A bad sender is reported as the whole composed address, name and angle brackets included, and
  // a bad subject as the single dot, because it belongs to the message data and not to an address.
  const Case cases[] = {
      {"Heartbeat", "refused@example.test", "Alert", "refused@example.test", 1},
      {"Heart\r\nBcc: x@example.test", "ops@example.test", "Alert",
       "Heart\r\nBcc: x@example.test <hb@example.test>", 0},
      {"Heartbeat", "ops@example.test\r\nRCPT TO:<x@example.test>", "Alert",
       "ops@example.test\r\nRCPT TO:<x@example.test>", 0},
      {"Heartbeat", "ops@example.test", "Alert\r\nX-Injected: 1", ".", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failedValue);
    const MailOutcome outcome =
        sendMail(servers, c.senderName, "hb@example.test", c.recipients, c.subject, "body");
    EXPECT_FALSE(outcome.isSent);
    EXPECT_EQ(outcome.failedValue, c.failedValue);
    EXPECT_EQ(outcome.attempts, c.attempts);
    EXPECT_FALSE(outcome.lastError.empty());
  }
  // All the cases share this sink, so one check at the end covers every one of them.
  EXPECT_EQ(sink.mail(), "");
}

TEST(AlertMail, ATlsServerThatCannotBeReachedIsTriedTwiceAndNothingIsSent) {
  // With TLS on, the same entry is tried twice even though its port refuses. A TLS server that
  // does accept connections can reach a third attempt, as the STARTTLS case in
  // TlsAttemptsAndCertificateChecks shows.
  MailServerEntry server = plainServer(freePort());
  server.useTls = true;
  const MailOutcome outcome = sendMail({server}, "Heartbeat", "hb@example.test", "ops@example.test",
                                       "Alert", "body", kShortWait);
  EXPECT_FALSE(outcome.isSent);
  EXPECT_FALSE(outcome.isConnected);
  EXPECT_EQ(outcome.attempts, 2);
  // No address or message was handed over yet, so there is no value to blame.
  EXPECT_TRUE(outcome.failedValue.empty());
}

// With acceptAny false the certificate is checked, which the sinks' self-signed one does not pass.
MailServerEntry tlsServer(int port, bool acceptAny) {
  MailServerEntry server = plainServer(port);
  server.useTls = true;
  server.acceptAnyCertificate = acceptAny;
  return server;
}

TEST(AlertMail, TlsAttemptsAndCertificateChecks) {
  MailSink implicit("implicit");
  MailSink starttls("starttls");
  MailSink tls10("tls10");
  MailSink plain;
  struct Case {
    const char* name;
    std::vector<MailServerEntry> servers;
    bool isSent;
    // Counted anew for each server: in the checked certificate case the first server uses up two
    // attempts, yet the plain server that takes the mail reports 1.
    int lastAttempt;
  };
  const Case cases[] = {
      {"implicit TLS, any certificate", {tlsServer(implicit.port(), true)}, true, 1},
      {"STARTTLS is reached at attempt 3", {tlsServer(starttls.port(), true)}, true, 3},
      // Mode 2 checks the certificate: the self-signed one fails both attempts, and the second
      // server takes the mail.
      {"checked certificate fails",
       {tlsServer(starttls.port(), false), plainServer(plain.port())},
       true,
       1},
      {"TLS 1.0 only is refused", {tlsServer(tls10.port(), true)}, false, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MailOutcome outcome = sendMail(c.servers, "Heartbeat", "hb@example.test",
                                         "ops@example.test", "Alert", "body", kShortWait);
    EXPECT_EQ(outcome.isSent, c.isSent) << outcome.lastError;
    EXPECT_EQ(outcome.lastAttempt, c.lastAttempt);
  }
  EXPECT_NE(implicit.mail().find("Subject: Alert"), std::string::npos);
  EXPECT_NE(starttls.mail().find("Subject: Alert"), std::string::npos);
  EXPECT_NE(plain.mail().find("Subject: Alert"), std::string::npos);
  // Accepting any certificate does not relax the protocol version: all three attempts fail and no
  // mail gets through.
  EXPECT_EQ(tls10.mail(), "");
}

TEST(AlertMail, AServersLoginGoesToThatServerOnly) {
  MailSink first("implicit");
  MailSink second;
  MailServerEntry withLogin = tlsServer(first.port(), false);  // its certificate fails
  withLogin.user = "alice";
  withLogin.password = SecretString("s3cret");
  const MailOutcome outcome =
      sendMail({withLogin, plainServer(second.port())}, "Heartbeat", "hb@example.test",
               "ops@example.test", "Alert", "body", kShortWait);
  ASSERT_TRUE(outcome.isSent) << outcome.lastError;
  EXPECT_EQ(outcome.connectedHost, "127.0.0.1");
  // The login belongs to its own entry and must not be carried along when delivery falls through
  // to the next server.
  EXPECT_EQ(second.logins(), "");
  EXPECT_NE(second.mail().find("Subject: Alert"), std::string::npos);
  // The same server trusted: the login is used there.
  withLogin.acceptAnyCertificate = true;
  ASSERT_TRUE(sendMail({withLogin}, "Heartbeat", "hb@example.test", "ops@example.test", "Alert",
                       "body", kShortWait)
                  .isSent);
  EXPECT_NE(first.logins(), "");
}

// A server silent after the DATA is given up at the attempt's one deadline, goodbye included;
// one that never greets is given up at a stop. Neither is waited out.
TEST(AlertMail, ASilentServerIsGivenUpAtTheDeadlineOrAtAStop) {
  MailSink silentAfterData("silent");
  testsupport::SilentListener neverGreets;
  std::atomic<bool> stop{false};
  // The tasks capture locals by reference. The servers and the stop flag are declared before the
  // futures, whose destructors wait for the tasks, so they outlive both.
  auto afterData = std::async(std::launch::async, [&] {
    // The five-minute wait is far longer than the two-second deadline, so only the deadline can
    // end this attempt in time.
    return sendMail({plainServer(silentAfterData.port())}, "Heartbeat", "hb@example.test",
                    "ops@example.test", "Alert", "body", std::chrono::minutes(5),
                    std::chrono::seconds(2));
  });
  auto noGreeting = std::async(std::launch::async, [&] {
    return sendMail({plainServer(neverGreets.port()), plainServer(silentAfterData.port())},
                    "Heartbeat", "hb@example.test", "ops@example.test", "Alert", "body",
                    std::chrono::minutes(5), std::chrono::minutes(5), &stop);
  });
  // The stop has to arrive during an attempt; set any earlier, it could end the call before the
  // first connection and the count of 1 below would not hold.
  ASSERT_TRUE(testsupport::waitFor([&] { return neverGreets.hasConnection(); }));
  stop = true;
  // Thirty seconds leaves ample room above the two-second deadline but stays far below the
  // five-minute wait.
  ASSERT_EQ(afterData.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  ASSERT_EQ(noGreeting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const MailOutcome late = afterData.get();
  EXPECT_FALSE(late.isSent);
  // The dot is the line that ends the DATA, the point at which this server falls silent.
  EXPECT_EQ(late.failedValue, ".");
  EXPECT_NE(late.lastError.find("2000 ms"), std::string::npos) << late.lastError;
  const MailOutcome stopped = noGreeting.get();
  EXPECT_FALSE(stopped.isSent);
  // A second server is listed, but a stop ends the whole call and does not just move on to the
  // next entry.
  EXPECT_EQ(stopped.attempts, 1);
  EXPECT_EQ(stopped.lastError, "stopped");
}

TEST(AlertMail, TheTargetsRefusalIsEvent501AndNoTargetSendsNothing) {
  testsupport::TempRoot root;
  brellix::paths::resetCorvaneRoot();
  MailSink sink;
  testsupport::RegistryWriter registry;
  const std::string key = "Software\\brellix\\Corvane\\Targets\\Mail";
  registry.setDword(key, "Position", 0);
  registry.setDword(key, "type", 0);
  registry.setString(key, "SmtpHostname", "127.0.0.1");
  registry.setDword(key, "SmtpPort", static_cast<std::uint32_t>(sink.port()));
  registry.setString(key, "SmtpSender", "Heartbeat");
  registry.setString(key, "SmtpSenderEmail", "hb@example.test");
  registry.setString(key, "SmtpRecipients", "refused@example.test");
  CCorvaneRead configuration;
  // The table is allocated first, then the global settings and the targets are read; a nonzero
  // result means the read worked.
  configuration.AllocateComputerTable(0);
  ASSERT_NE(configuration.ReadGlobalSettings(), 0);
  ASSERT_NE(configuration.ReadTargets(), 0);
  MxCache mx;
  // Only position 0 was written, so 5 finds no target. That counts as success, since there was
  // nothing to send.
  EXPECT_TRUE(sendAlertMail(configuration, 5, "Alert", "body", mx));
  EXPECT_FALSE(sendAlertMail(configuration, 0, "Alert", "body", mx, kShortWait));
  const auto records = testsupport::readEvents({501});
  // A single record also shows that the call without a target wrote none. Its strings are the
  // server, the refused value and the error text.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].category, 0);
  ASSERT_EQ(records[0].strings.size(), 3u);
  EXPECT_EQ(records[0].strings[0], "127.0.0.1");
  EXPECT_EQ(records[0].strings[1], "refused@example.test");
  EXPECT_FALSE(records[0].strings[2].empty());
  EXPECT_EQ(sink.mail(), "");
  brellix::paths::resetCorvaneRoot();
}

// Without a server of its own the target's mail goes to the recipient domain's exchangers, as
// the machine's resolver names them: in a namespace of the test's own, dnsmasq is that resolver
// and the exchangers are sinks on port 25.
TEST(AlertMail, WithoutAServerTheBestFourExchangersAreTriedInOrder) {
  // This test runs twice: the outer run builds the namespace and starts this same test again
  // inside it, and only that child goes past this block.
  if (!testsupport::isNamespaceChild()) {
    if (const std::string why = testsupport::namespaceSupport(); !why.empty()) GTEST_SKIP() << why;
    testsupport::NetNamespace ns;
    std::string hosts = "127.0.0.1 localhost\n";
    for (int i = 1; i <= 6; ++i) {
      hosts += "127.0.0.2" + std::to_string(i) + " mx" + std::to_string(i) + ".example.test\n";
    }
    ns.useOwnHostsFile(hosts);
    const testsupport::CommandResult child =
        ns.runSelf("AlertMail.WithoutAServerTheBestFourExchangersAreTriedInOrder");
    // Failures inside the child reach the outer run only through its exit code, so its output is
    // shown with them.
    EXPECT_EQ(child.exitCode, 0) << child.output;
    return;
  }
  testsupport::TempRoot root;
  brellix::paths::resetCorvaneRoot();
  // The namespace's resolver: the machine's resolver settings name 127.0.0.1, port 53.
  Dnsmasq dns(53);
  auto queries = [&] { return dns.queries("example.test"); };
  // The three best refuse connections, the fourth takes the mail, the fifth is never needed.
  MailSink fourth("plain", "127.0.0.24", 25);
  MailSink fifth("plain", "127.0.0.25", 25);

  testsupport::RegistryWriter registry;
  const std::string key = "Software\\brellix\\Corvane\\Targets\\Mail";
  registry.setDword(key, "Position", 0);
  registry.setDword(key, "type", 0);
  registry.setString(key, "SmtpSender", "Heartbeat");
  registry.setString(key, "SmtpSenderEmail", "hb@example.test");
  registry.setString(key, "SmtpRecipients", "ops@example.test");
  // Builds a fresh configuration on each call, so that a registry value changed in between is
  // picked up. It uses EXPECT because a fatal ASSERT cannot be used in a function that returns a
  // value.
  auto load = [] {
    auto configuration = std::make_unique<CCorvaneRead>();
    configuration->AllocateComputerTable(0);
    EXPECT_NE(configuration->ReadGlobalSettings(), 0);
    EXPECT_NE(configuration->ReadTargets(), 0);
    return configuration;
  };
  // Both alerts must share this cache; with a new one the second alert would have to query again.
  MxCache mx;
  EXPECT_TRUE(sendAlertMail(*load(), 0, "First alert", "body", mx, kShortWait));
  EXPECT_NE(fourth.mail().find("First alert"), std::string::npos);
  EXPECT_EQ(fifth.mail(), "");
  // dnsmasq may write its log late, so the count is waited for.
  ASSERT_TRUE(testsupport::waitFor([&] { return queries() == 1; }));

  // Later that day, to the same domain written otherwise: no query, and with the fourth gone
  // the mail is not sent, because only the best four are tried.
  fourth.stop();
  registry.setString(key, "SmtpRecipients", "ops@Example.TEST");
  EXPECT_FALSE(sendAlertMail(*load(), 0, "Second alert", "body", mx, kShortWait));
  EXPECT_EQ(fifth.mail(), "");
  EXPECT_EQ(queries(), 1u);
  // The second alert failed because no exchanger could be reached, and that leaves no event 501,
  // unlike the refused recipient in the test above.
  EXPECT_TRUE(testsupport::readEvents({501}).empty());
  brellix::paths::resetCorvaneRoot();
}

}  // namespace
}  // namespace brellix::corvane::heartbeat
