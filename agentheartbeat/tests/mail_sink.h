/*
 * Runs a throwaway SMTP server in a Python child process, so that mail tests send over real
 * sockets and then read back what arrived. The constructor writes the script into the sink's own
 * temporary folder, starts it and returns once the port accepts connections. Script and test share
 * two files in that folder, one for mail bodies and one for login mechanisms, and the accessors
 * read them afresh at each call. The key pair for the TLS modes is made on first use and shared by
 * the sinks of one process.
 */
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>

#include "testsupport/child_process.h"
#include "testsupport/tcp_ports.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait_for.h"

namespace brellix::corvane::heartbeat::mailtest {

using testsupport::freePort;

// A self-signed certificate for 127.0.0.1, made once per test program and removed at its exit.
inline const testsupport::TempDir& certificateFolder() {
  // The folder has to be initialised before isMade, whose initialiser writes the key and
  // certificate into it. If openssl fails, the exception leaves isMade uninitialised and the next
  // call tries again.
  static const testsupport::TempDir folder("mail-cert");
  static const bool isMade = [] {
    const std::string command =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -keyout " +
        (folder.path() / "key.pem").string() + " -out " + (folder.path() / "cert.pem").string() +
        " >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl req failed");
    return true;
  }();
  (void)isMade;
  return folder;
}

// An SMTP sink (aiosmtpd) on 127.0.0.1 and a free port (or on `address` and `port`) that stores
// each mail it takes, notes every login attempt, and refuses recipients whose address starts with
// "refused". Modes: "plain", "implicit" (TLS from the start), "starttls" (STARTTLS required),
// "tls10" (implicit TLS 1.0 at most) and "silent" (plain; stores the mail, then never answers the
// DATA nor anything after it).
class MailSink {
 public:
  explicit MailSink(const std::string& mode = "plain", const std::string& address = "127.0.0.1",
                    int port = 0) {
    // The temporary stream closes at the end of this statement, so the whole script is on disk
    // before the child is started.
    std::ofstream(dir_.path() / "sink.py") << R"(import asyncio, ssl, sys, threading
from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult
port, out, logins, mode, cert, key, address = sys.argv[1:8]
class Handler:
    async def handle_RCPT(self, server, session, envelope, address, options):
        if address.startswith('refused'):
            return '550 no such mailbox'
        envelope.rcpt_tos.append(address)
        return '250 OK'
    async def handle_DATA(self, server, session, envelope):
        with open(out, 'ab') as f:
            f.write(envelope.content + b'\n')
        if mode == 'silent':
            await asyncio.sleep(3600)
        return '250 OK'
def authenticator(server, session, envelope, mechanism, data):
    with open(logins, 'a') as f:
        f.write(mechanism + '\n')
    return AuthResult(success=True)
context = None
if mode not in ('plain', 'silent'):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    if mode == 'tls10':
        context.minimum_version = ssl.TLSVersion.TLSv1
        context.maximum_version = ssl.TLSVersion.TLSv1
        context.set_ciphers('ALL:@SECLEVEL=0')
    context.load_cert_chain(cert, key)
kwargs = dict(hostname=address, port=int(port), authenticator=authenticator,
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
    port_ = port != 0 ? port : freePort();
    // The arguments follow the order in which the script unpacks sys.argv[1:8]: port, mail file,
    // login file, mode, certificate, key, address. Certificate and key are passed in the plain
    // modes too, because the positions are fixed.
    process_ = std::make_unique<testsupport::ChildProcess>(std::vector<std::string>{
        "/usr/bin/python3", (dir_.path() / "sink.py").string(), std::to_string(port_),
        (dir_.path() / "mail.txt").string(), (dir_.path() / "logins.txt").string(), mode,
        (certs.path() / "cert.pem").string(), (certs.path() / "key.pem").string(), address});
    if (!testsupport::waitFor([&] { return testsupport::acceptsTcp(port_, address.c_str()); },
                              std::chrono::seconds(30))) {
      throw std::runtime_error("the mail sink did not start");
    }
  }
  int port() const { return port_; }
  // The folder outlives the process, so mail() and logins() still work after this.
  void stop() { process_.reset(); }
  std::string mail() const { return read("mail.txt"); }
  std::string logins() const { return read("logins.txt"); }

 private:
  // A file that does not exist yet reads as an empty string, which is the answer before the first
  // mail or login.
  std::string read(const char* name) const {
    std::ifstream in(dir_.path() / name);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  // Declared before process_ and therefore destroyed after it, so the folder is still there while
  // the child process object is torn down.
  testsupport::TempDir dir_{"mail-sink"};
  int port_ = 0;
  std::unique_ptr<testsupport::ChildProcess> process_;
};

}  // namespace brellix::corvane::heartbeat::mailtest
