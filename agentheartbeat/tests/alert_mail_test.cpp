#include "agentheartbeat/alert_mail.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>

#include "agentconfig/corvane_read.h"
#include "agentheartbeat/mx_cache.h"
#include "foundation/paths.h"
#include "testsupport/child_process.h"
#include "testsupport/event_records.h"
#include "testsupport/registry_writer.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait_for.h"

namespace brellix::corvane::heartbeat {
namespace {

// A STARTTLS attempt at a server that waits for a TLS greeting waits this long.
constexpr std::chrono::milliseconds kShortWait{5000};

// A port on 127.0.0.1 that was free a moment ago.
int freeTcpPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("cannot reserve a TCP port");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

bool accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

// A self-signed certificate for 127.0.0.1, made once per test program.
const testsupport::TempDir& certificateFolder() {
  static testsupport::TempDir* folder = [] {
    auto* made = new testsupport::TempDir("mail-cert");
    const std::string command =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -keyout " +
        (made->path() / "key.pem").string() + " -out " + (made->path() / "cert.pem").string() +
        " >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl req failed");
    return made;
  }();
  return *folder;
}

// An SMTP sink (aiosmtpd) on 127.0.0.1 that stores each mail it takes, notes every login
// attempt, and refuses recipients whose address starts with "refused". Modes: "plain",
// "implicit" (TLS from the start), "starttls" (STARTTLS required) and "tls10" (implicit TLS 1.0
// at most).
class MailSink {
 public:
  explicit MailSink(const std::string& mode = "plain") {
    std::ofstream(dir_.path() / "sink.py") << R"(import ssl, sys, threading
from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult
port, out, logins, mode, cert, key = sys.argv[1:7]
class Handler:
    async def handle_RCPT(self, server, session, envelope, address, options):
        if address.startswith('refused'):
            return '550 no such mailbox'
        envelope.rcpt_tos.append(address)
        return '250 OK'
    async def handle_DATA(self, server, session, envelope):
        with open(out, 'ab') as f:
            f.write(envelope.content + b'\n')
        return '250 OK'
def authenticator(server, session, envelope, mechanism, data):
    with open(logins, 'a') as f:
        f.write(mechanism + '\n')
    return AuthResult(success=True)
context = None
if mode != 'plain':
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    if mode == 'tls10':
        context.minimum_version = ssl.TLSVersion.TLSv1
        context.maximum_version = ssl.TLSVersion.TLSv1
        context.set_ciphers('ALL:@SECLEVEL=0')
    context.load_cert_chain(cert, key)
kwargs = dict(hostname='127.0.0.1', port=int(port), authenticator=authenticator,
              auth_require_tls=False)
if mode in ('implicit', 'tls10'):
    kwargs['ssl_context'] = context
elif mode == 'starttls':
    kwargs['tls_context'] = context
    kwargs['require_starttls'] = True
class Quiet(Controller):
    def _trigger_server(self):
        pass
controller = Quiet(Handler(), **kwargs)
controller.start()
threading.Event().wait()
)";
    const auto& certs = certificateFolder();
    port_ = freeTcpPort();
    process_ = std::make_unique<testsupport::ChildProcess>(std::vector<std::string>{
        "/usr/bin/python3", (dir_.path() / "sink.py").string(), std::to_string(port_),
        (dir_.path() / "mail.txt").string(), (dir_.path() / "logins.txt").string(), mode,
        (certs.path() / "cert.pem").string(), (certs.path() / "key.pem").string()});
    if (!testsupport::waitFor([&] { return accepts(port_); }, std::chrono::seconds(30))) {
      throw std::runtime_error("the mail sink did not start");
    }
  }
  int port() const { return port_; }
  std::string mail() const { return read("mail.txt"); }
  std::string logins() const { return read("logins.txt"); }

 private:
  std::string read(const char* name) const {
    std::ifstream in(dir_.path() / name);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  testsupport::TempDir dir_{"mail-sink"};
  int port_ = 0;
  std::unique_ptr<testsupport::ChildProcess> process_;
};

MailServerEntry plainServer(int port) {
  MailServerEntry server;
  server.host = "127.0.0.1";
  server.port = port;
  return server;
}

TEST(AlertMail, TheMailArrivesWithItsHeadersAfterAServerThatCannotBeReached) {
  MailSink sink;
  const std::vector<MailServerEntry> servers = {plainServer(freeTcpPort()),
                                                plainServer(sink.port())};
  const MailOutcome outcome =
      sendMail(servers, "Heartbeat", "hb@example.test", "ops@example.test, lead@example.test",
               agentStoppedSubject(), agentStoppedBody("\\\\NODE1"));
  ASSERT_TRUE(outcome.isSent) << outcome.lastError;
  EXPECT_EQ(outcome.attempts, 2);
  EXPECT_TRUE(testsupport::waitFor([&] { return !sink.mail().empty(); }));
  const std::string mail = sink.mail();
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
    int attempts;
  };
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
  EXPECT_EQ(sink.mail(), "");
}

TEST(AlertMail, ATlsServerThatCannotBeReachedIsTriedTwiceAndNothingIsSent) {
  MailServerEntry server = plainServer(freeTcpPort());
  server.useTls = true;
  const MailOutcome outcome = sendMail({server}, "Heartbeat", "hb@example.test", "ops@example.test",
                                       "Alert", "body", kShortWait);
  EXPECT_FALSE(outcome.isSent);
  EXPECT_FALSE(outcome.isConnected);
  EXPECT_EQ(outcome.attempts, 2);
  EXPECT_TRUE(outcome.failedValue.empty());
}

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
  EXPECT_EQ(second.logins(), "");
  EXPECT_NE(second.mail().find("Subject: Alert"), std::string::npos);
  // The same server trusted: the login is used there.
  withLogin.acceptAnyCertificate = true;
  ASSERT_TRUE(sendMail({withLogin}, "Heartbeat", "hb@example.test", "ops@example.test", "Alert",
                       "body", kShortWait)
                  .isSent);
  EXPECT_NE(first.logins(), "");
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
  configuration.AllocateComputerTable(0);
  ASSERT_NE(configuration.ReadGlobalSettings(), 0);
  ASSERT_NE(configuration.ReadTargets(), 0);
  MxCache mx;
  EXPECT_TRUE(sendAlertMail(configuration, 5, "Alert", "body", mx));
  EXPECT_FALSE(sendAlertMail(configuration, 0, "Alert", "body", mx, kShortWait));
  const auto records = testsupport::readEvents({501});
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].category, 0);
  ASSERT_EQ(records[0].strings.size(), 3u);
  EXPECT_EQ(records[0].strings[0], "127.0.0.1");
  EXPECT_EQ(records[0].strings[1], "refused@example.test");
  EXPECT_FALSE(records[0].strings[2].empty());
  EXPECT_EQ(sink.mail(), "");
  brellix::paths::resetCorvaneRoot();
}

}  // namespace
}  // namespace brellix::corvane::heartbeat
