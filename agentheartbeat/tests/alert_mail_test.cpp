#include "agentheartbeat/alert_mail.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <memory>

#include "testsupport/child_process.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait_for.h"

namespace brellix::corvane::heartbeat {
namespace {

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

// An SMTP sink (aiosmtpd) on 127.0.0.1 that stores each mail it takes and refuses recipients
// whose address starts with "refused".
class MailSink {
 public:
  MailSink() {
    std::ofstream(dir_.path() / "sink.py") << R"(import sys, threading
from aiosmtpd.controller import Controller
out = sys.argv[2]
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
controller = Controller(Handler(), hostname='127.0.0.1', port=int(sys.argv[1]))
controller.start()
threading.Event().wait()
)";
    port_ = freeTcpPort();
    process_ = std::make_unique<testsupport::ChildProcess>(
        std::vector<std::string>{"/usr/bin/python3", (dir_.path() / "sink.py").string(),
                                 std::to_string(port_), (dir_.path() / "mail.txt").string()});
    if (!testsupport::waitFor([&] { return accepts(port_); }, std::chrono::seconds(30))) {
      throw std::runtime_error("the mail sink did not start");
    }
  }
  int port() const { return port_; }
  std::string mail() const {
    std::ifstream in(dir_.path() / "mail.txt");
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

 private:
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
  const MailOutcome outcome =
      sendMail({server}, "Heartbeat", "hb@example.test", "ops@example.test", "Alert", "body");
  EXPECT_FALSE(outcome.isSent);
  EXPECT_FALSE(outcome.isConnected);
  EXPECT_EQ(outcome.attempts, 2);
  EXPECT_TRUE(outcome.failedValue.empty());
}

}  // namespace
}  // namespace brellix::corvane::heartbeat
