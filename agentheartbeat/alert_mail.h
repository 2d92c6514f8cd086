#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "servicecore/secret_string.h"

class CCorvaneRead;

namespace brellix::corvane::heartbeat {

class MxCache;

// One mail server to try.
struct MailServerEntry {
  std::string host;
  std::int32_t port = 25;
  std::string user;
  SecretString password;
  bool useTls = false;
  bool acceptAnyCertificate = false;
};

// What one send achieved.
struct MailOutcome {
  bool isSent = false;
  bool isConnected = false;  // some server took the connection and the login
  std::string connectedHost;
  std::string failedValue;  // the sender, the recipients or "." when one was refused
  std::string lastError;
  int attempts = 0;  // connection attempts made
  // 1 for implicit TLS or a plain server, 3 for STARTTLS (2 and 4 are never made).
  int lastAttempt = 0;
};

// Sends one alert mail over SMTP through libcurl: each server of the list in turn, a TLS server
// first with implicit TLS, then with STARTTLS required (TLS 1.2 or newer only; certificates
// are checked unless the server accepts any), a plain server once. A server's login is given
// to that server only. `connectTimeout` bounds the connection up to the server's greeting,
// `attemptTime` each attempt as a whole (connect, dialogue and goodbye); a `stop` ends the
// attempt in flight within a second and makes no further one. Sender, recipients or subject
// holding a line break are refused before anything is sent.
MailOutcome sendMail(const std::vector<MailServerEntry>& servers, const std::string& senderName,
                     const std::string& senderAddress, const std::string& recipients,
                     const std::string& subject, const std::string& body,
                     std::chrono::milliseconds connectTimeout = std::chrono::seconds(30),
                     std::chrono::milliseconds attemptTime = std::chrono::seconds(120),
                     const std::atomic<bool>* stop = nullptr);

// The heartbeat's alert mail to the e-mail target `targetIndex` of the configuration: its one or
// two servers (port 0 means 25), else the best four mail exchangers of the first recipient's
// domain on port 25 without TLS or login. A refused sender, recipient list or send writes event 501
// (source "Corvane", category 0) with the target's "SmtpHostname", the refused value and the
// reason; a server that cannot be reached, or a send a stop ended, is only logged. True when the
// mail went out, or when there is no e-mail target to send to.
bool sendAlertMail(const CCorvaneRead& configuration, int targetIndex, const std::string& subject,
                   const std::string& body, MxCache& mxCache,
                   std::chrono::milliseconds connectTimeout = std::chrono::seconds(30),
                   std::chrono::milliseconds attemptTime = std::chrono::seconds(120),
                   const std::atomic<bool>* stop = nullptr);

// The subject and body of the mail about the stopped local agent.
std::string agentStoppedSubject();
std::string agentStoppedBody(const std::string& computerName);

}  // namespace brellix::corvane::heartbeat
