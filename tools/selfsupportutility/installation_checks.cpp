// The checks of the installation: services, registry, folders, audit policy, other software and
// the actions' state.

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>

#include "agentconfig/corvane_read.h"
#include "foundation/exceptions.h"
#include "foundation/mail_address.h"
#include "foundation/paths.h"
#include "foundation/registry.h"
#include "foundation/registry_store.h"
#include "foundation/service_control.h"
#include "foundation/string_helpers.h"
#include "foundation/string_utilities.h"
#include "platform/accounts/account.h"
#include "platform/services/service_changes.h"
#include "platform/services/service_reader.h"
#include "platform/services/service_types.h"
#include "platform/text_case.h"
#include "platform/visible_text.h"
#include "tools/selfsupportutility/self_support_dialog.h"

namespace {

constexpr const char* kProductKey = "Software\\brellix\\Corvane";

using platform::equalsIgnoringCase;

// The text of a string value read into a buffer of `bufferSize` bytes; nothing when it cannot
// be read.
std::optional<std::string> readString(CRegistry& registry, const char* key, const char* name,
                                      std::uint32_t bufferSize) {
  // The buffer starts as zeros and is cut at the first one: "Corvane Agent" in a buffer of 128
  // bytes becomes a string of 13. Without the cut the trailing zeros would count as text and every
  // comparison with a plain name would fail.
  std::string buffer(bufferSize, '\0');
  if (registry.GetStringValue(key, name, buffer.data(), bufferSize) == 0) return std::nullopt;
  buffer.resize(std::strlen(buffer.c_str()));
  return buffer;
}

// What a stopped service's last start or run left to say, as the manager recorded it: ": its
// last start was refused: ..." or how a run that was not clean ended, with the code; nothing
// for a clean end or when it cannot be read (the state said it is stopped).
std::string howItStopped(const char* name) {
  platform::services::ClientOptions options;
  options.root = brellix::paths::corvaneRoot();
  platform::services::ServiceReader reader(std::move(options));
  const auto ended = reader.queryStatus(name);
  // The state is asked for again here, after the caller saw the service stopped. If it has been
  // started in between, nothing is added to the caller's sentence.
  if (!ended || ended->state != platform::services::State::Stopped) return {};
  std::string text;
  if (ended->endCause == platform::services::EndCause::StartRefused) {
    // The text begins with a semicolon and has no full stop, because callers put it between "is
    // stopped" and their own closing ".".
    text = "; its last start was refused: " + ended->refusal;
  } else if (!platform::services::isCleanEnd(*ended)) {
    text = "; its last run did not end cleanly: " + platform::services::endText(*ended);
  } else {
    return {};
  }
  return platform::escapeControlBytes(text) + " (code " +
         std::to_string(platform::services::uncleanEndCode(*ended)) + ")";
}

}  // namespace

int CSelfSupportUtilityDlg::checkAgentService(std::string& status) {
  CServiceControl service("Corvane", "localhost");
  // QueryState returns service states and error numbers in one int: 1 is stopped, 4 running and
  // 1060 not installed. All but 4 end in 134, so only the text tells them apart.
  switch (service.QueryState()) {
    case 1:
      status = "The Corvane agent is stopped" + howItStopped("Corvane") + ".";
      return 134;
    case 4:
      status = "OK, Corvane service running.";
      return 0;
    case 1060:
      status = "The Corvane service is not installed.";
      return 134;
    default:
      status = "An unknown error ocurred.";
      return 134;
  }
}

// Unlike the agent itself, this service is optional, so 1060 is a good answer here. The tests then
// narrow down: state unknown, stopped, otherwise not running, unsuitable account, and last an
// account that would fail at the next start. Each of these returns 135.
int CSelfSupportUtilityDlg::checkHeartbeatAgent(std::string& status) {
  constexpr const char* kName = "CorvaneHeartbeatMonitor";
  CServiceControl service(kName, "localhost");
  char account[255] = {};
  const int state = service.QueryState(account, sizeof account);
  if (state == 1060) {
    status = "OK, Heartbeat Agent not installed.";
    return 0;
  }
  // A service that cannot be queried is not known to be missing: its state is not known.
  if (state == -1) {
    status = "The state of the Heartbeat Agent could not be read: " + service.GetLastErrorReason();
    return 135;
  }
  // Its account matters only to a process that runs: a stopped one monitors nothing.
  if (state == 1) {
    status = "The Heartbeat Agent is stopped" + howItStopped(kName) + ".";
    return 135;
  }
  // The -1 of a failed query has to be handled before this point, since the cast below would turn
  // it into 4294967295 and look it up as a state.
  if (state != 4) {
    status = "The Heartbeat Agent is not running: its state is " +
             std::string(platform::services::stateText(static_cast<std::uint32_t>(state))) + ".";
    return 135;
  }
  // Every name of root counts: ".\LocalSystem" and "root" run it as the system account too.
  const auto runsAs = platform::accounts::resolveAccount(account);
  // The name is compared as well as the uid, so "LocalSystem" is caught even when the account
  // cannot be resolved. Any other name that cannot be resolved passes here and is left to the
  // check of the next start.
  if (equalsIgnoringCase(account, "LocalSystem") || (runsAs && runsAs->uid == 0)) {
    status =
        "The Heartbeat Agent is running under the LocalSystem account, which is not recommended "
        "when monitoring remote Corvane agents. While the LocalSystem account has administrative "
        "permissions on the local host, it does in many cases not have enough permissions to "
        "query remote machines.";
    return 135;
  }
  // What its next start would find of the account: gone, or without the right to run a service.
  platform::services::ClientOptions options;
  options.root = brellix::paths::corvaneRoot();
  const auto config = platform::services::ServiceReader(options).queryConfig(kName);
  // A configuration that cannot be read is wrapped as a failed account, so the single test below
  // handles both failures and reports whichever status came first.
  const auto startAs = config ? platform::services::startAccount(*config, options.root)
                              : platform::Result<platform::accounts::Account>(config.status());
  if (!startAs) {
    status = std::string("The Heartbeat Agent is running under the ") + account +
             " user account, but its next start will be refused: " +
             platform::escapeControlBytes(startAs.status().message()) + " (code " +
             std::to_string(startAs.status().code()) + ").";
    return 135;
  }
  status = std::string("OK, Heartbeat agent running under the ") + account + " user account.";
  return 0;
}

int CSelfSupportUtilityDlg::checkRegistryAccess(std::string& status) {
  // A key or value that is not there was read fine: its absence is said as a state, not as the
  // bare error text a failed read gets. A key that holds nothing is missing configuration as
  // much as a missing one: the check of the database configuration makes the empty key, so a
  // fresh machine gets the same answer at every run.
  const std::string unconfigured = std::string("The key HKEY_LOCAL_MACHINE\\") + kProductKey +
                                   " holds no configuration: Corvane has not been configured on "
                                   "this machine yet.";
  // The check goes from the outside in: the key opens, it holds something, and its "eula" value
  // can be read. Each step that fails returns 136 with a text of its own.
  auto key = brellix::openRegistryKey(brellix::RegistryRoot::LocalMachine, kProductKey,
                                      brellix::registry_access::kRead);
  if (!key) {
    status = key.status().code() == platform::win32::kFileNotFound
                 ? unconfigured
                 : brellix::errorCodeToString(key.status().code());
    return 136;
  }
  // A failed info() is not reported here; the read of "eula" below then gives the answer. A key
  // with subkeys but no values passes this test and is caught there.
  if (auto held = key->info(); held && held->subkeyCount == 0 && held->valueCount == 0) {
    status = unconfigured;
    return 136;
  }
  auto eula = key->getValue("eula");
  std::uint32_t code = eula ? platform::win32::kSuccess : eula.status().code();
  // The value must fit in four bytes, the size of a DWORD. Five bytes or more count as a failed
  // read with the "more data" error. Neither the type nor the content is looked at.
  if (eula && eula->data.size() > 4) code = platform::win32::kMoreData;
  if (code == platform::win32::kFileNotFound) {
    status = std::string("The value \"eula\" of HKEY_LOCAL_MACHINE\\") + kProductKey +
             " does not exist.";
    return 136;
  }
  if (code != platform::win32::kSuccess) {
    status = brellix::errorCodeToString(code);
    return 136;
  }
  status = "OK";
  return 0;
}

int CSelfSupportUtilityDlg::checkInstallationDirectory(std::string& status) {
  CRegistry registry;
  // This has to come before the look at "installdir": a host with only the agent may lack that
  // value, and would otherwise get 140 for a normal setup.
  const auto displayName =
      readString(registry, "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Corvane Agent",
                 "DisplayName", 128);
  if (displayName && equalsIgnoringCase(*displayName, "Corvane Agent")) {
    status = "Not applicable, only Corvane Agent is installed on this host.";
    return 0;
  }
  const auto installDir = readString(registry, kProductKey, "installdir", 255);
  if (!installDir) {
    status =
        "No installdir value present in registry. You can ignore this error if you only have the "
        "Corvane agent installed on this machine.";
    return 140;
  }
  // The registry value is converted to a native path before the file system sees it. An empty
  // result is refused below together with a path that is no directory.
  const std::string path = brellix::paths::toNativePath(*installDir);
  std::error_code error;
  // The overload with an error code does not throw, so a folder that cannot be examined is treated
  // like a missing one.
  if (path.empty() || !std::filesystem::is_directory(path, error)) {
    status =
        "Unable to open installation directory. Please make sure that the "
        "HKLM\\Software\\brellix\\Corvane\\installdir value points to the directory where Corvane "
        "was installed.";
    return 140;
  }
  // On success the status is the converted path itself, not an "OK" text.
  status = path;
  return 0;
}

int CSelfSupportUtilityDlg::verifyProcessTracking(std::string& status) {
  std::string errorText;
  if (isAuditEnabled(kAuditProcessTracking, errorText, options_.audit)) {
    status = "Process Tracking is enabled.";
    return 0;
  }
  // isAuditEnabled returns false both for a policy that does not record this and for one it could
  // not read. Only the second fills `errorText`, which is why it starts empty and is tested here;
  // the code is 141 either way.
  status = !errorText.empty() ? errorText
                              : "Process Tracking is not enabled, Corvane will not be able to "
                                "collect process tracking information";
  return 141;
}

int CSelfSupportUtilityDlg::verifyLogonTracking(std::string& status) {
  std::string errorText;
  if (isAuditEnabled(kAuditLogon, errorText, options_.audit)) {
    status = "Logon Tracking is enabled.";
    return 0;
  }
  // As for process tracking, a filled `errorText` means the policy could not be read and takes the
  // place of the general advice.
  status = !errorText.empty()
               ? errorText
               : "Logon Tracking is not enabled, Corvane will not be able to collect logon "
                 "information";
  return 142;
}

int CSelfSupportUtilityDlg::lookForMcAfee(std::string& status) {
  CRegistry registry;
  // The presence of the key alone decides; no value below it is read.
  if (registry.KeyExists("SOFTWARE\\Network Associates\\TVD\\Shared Components\\On Access "
                         "Scanner\\BehaviourBlocking") != 0) {
    status =
        "McAfee is installed on this machine and might prevent the management console from "
        "sending configuration updates to it.";
    return 121;
  }
  status = "OK, McAfee not installed.";
  return 0;
}

int CSelfSupportUtilityDlg::verifyIisInstallation(std::string& status) {
  constexpr const char* kSubcomponents =
      "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Setup\\Oc Manager\\Subcomponents";
  CRegistry registry;
  if (registry.KeyExists(kSubcomponents) == 0) return internalFailure(status, "Internal Error.");
  std::uint32_t common = 0;
  // A value that cannot be read is set to 0 and so counts as "not installed", which is no finding.
  // For "iis_asp" below a failed read is kept apart from a 0, because there 0 is the one answer
  // that is reported.
  if (registry.GetDwordValue(kSubcomponents, "iis_common", common) == 0) common = 0;
  if (common != 1) {
    status = "IIS not installed.";
    return 0;
  }
  std::uint32_t asp = 0;
  if (registry.GetDwordValue(kSubcomponents, "iis_asp", asp) == 0) {
    status = "Unable to determine if ASP support is installed.";
    return 0;
  }
  if (asp == 0) {
    status =
        "ASP Support is not enabled on IIS. You will have to add ASP support to this IIS "
        "installation before you can host the Web reports on this machine.";
    return 142;
  }
  status = "ASP Support enabled.";
  return 0;
}

// Besides its own answer this leaves sqlExpressFound_ behind, which
// verifySqlServerExpress2005Installation reads to choose its closing text. It must therefore run
// first for that text to be right.
int CSelfSupportUtilityDlg::lookForSqlServerExpress2005(std::string& status) {
  constexpr const char* kUninstall = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
  CRegistry registry;
  for (const std::string& name : registry.EnumSubKeys(
           kUninstall, 1024,
           brellix::registry_access::kQueryValue | brellix::registry_access::kEnumerateSubKeys)) {
    if (name.size() > 128) continue;
    const std::string key = std::string(kUninstall) + "\\" + name;
    const auto displayName = readString(registry, key.c_str(), "DisplayName", 257);
    // The name is lowered and searched for a lower-case part, so "Microsoft SQL Server 2005
    // Express Edition (SQLEXPRESS)" matches whatever its case or suffix. The search text has to
    // stay in lower case.
    if (displayName &&
        brellix::toLowerCopy(*displayName).find("microsoft sql server 2005 express edition") !=
            std::string::npos) {
      sqlExpressFound_ = 1;
      break;
    }
  }
  if (sqlExpressFound_ == 1) {
    status =
        "Microsoft SQL Server Express 2005 found. By default, SQL Server Express does not accept "
        "remote connections and needs to be reconfigured to allow remote access.";
    return 95;
  }
  status = "Microsoft SQL Server Express 2005 not installed.";
  return 0;
}

int CSelfSupportUtilityDlg::verifySqlServerExpress2005Installation(std::string& status) {
  constexpr const char* kDefaultInstance =
      "SOFTWARE\\Microsoft\\Microsoft SQL Server\\MSSQL.1\\MSSQLSERVER";
  constexpr const char* kExpressTcp =
      "SOFTWARE\\Microsoft\\Microsoft SQL Server\\SQLEXPRESS\\MSSQLServer\\SuperSocketNetLib\\Tcp";
  CRegistry registry;
  int result = 0;
  std::uint32_t loginMode = 0;
  // All three conditions must hold for 114. A missing instance, an unreadable LoginMode and the
  // accepted mode 2 all move on to the port check, while a finding here leaves the port
  // unexamined.
  if (registry.KeyExists(kDefaultInstance) != 0 &&
      registry.GetDwordValue(kDefaultInstance, "LoginMode", loginMode) != 0 && loginMode != 2) {
    status =
        "The default instance of SQL Server 2005 is set to \"Windows Authentication Mode\", not a "
        "recommended setup for Corvane. It is recommended that you configure SQL Server for "
        "\"SQL Server and Windows Authentication Mode\"";
    result = 114;
  } else if (registry.KeyExists(kExpressTcp) != 0) {
    const auto port = readString(registry, kExpressTcp, "TcpPort", 33);
    // The port is stored as text and compared as a number: "1434" gives 115 and "1433" passes. A
    // TcpPort that cannot be read is no finding.
    if (port && brellix::stringToLong(*port) != 1433) {
      status = "The default TCP port of this instance of SQL Server 2005 is set to TCP port " +
               *port +
               " instead of the default port 1433. Make sure that you configure your Corvane "
               "database action to communicate with port " +
               *port + ".";
      result = 115;
    }
  }
  // Both texts go with a result of 0: SQL Server Express not being found is said, not reported as
  // a problem.
  if (result == 0) {
    status = sqlExpressFound_ == 1 ? "SQL Server configuration OK."
                                   : "Microsoft SQL Server Express 2005 does not appear to be "
                                     "installed.";
  }
  return result;
}

int CSelfSupportUtilityDlg::verifyActions(std::string& status) {
  // The good answer is set first and overwritten by each problem, so with several of them the last
  // action in target order is the one shown.
  status = "All actions are in a valid state.";
  int result = 0;
  auto reader = std::make_unique<CCorvaneRead>();
  if (reader->ReadTargets(false) == 0) {
    // The reader says only that it failed: name what is missing, or what could not be read.
    constexpr const char* kTargets = "Software\\brellix\\Corvane\\Targets";
    const std::string key = "\"HKLM\\" + std::string(kTargets) + "\"";
    CRegistry registry;
    // The order matters: a missing key is ruled out before its subkeys are counted, and only a key
    // that does hold subkeys leads to "could not be read".
    const std::string text = registry.KeyExists(kTargets) == 0
                                 ? "No actions are configured: the key " + key + " is missing."
                             : registry.CountSubKeys(kTargets) == 0
                                 ? "No actions are configured: the key " + key + " holds none."
                                 : "The actions under " + key + " could not be read.";
    return internalFailure(status, text.c_str());
  }
  for (int i = 0; i < reader->targetCount(); ++i) {
    const NotificationTarget& target = *reader->target(i);
    std::string message;
    // The checks run from general to special: switched off, then no active time on any day, then
    // the mail fields. One nonzero day mask is enough to pass the schedule test, and actions of
    // other types are finished after it.
    if (target.enabled == 0) {
      message = "Action \"" + target.keyName + "\" is currently disabled.";
    } else if (std::all_of(target.dayMasks.begin(), target.dayMasks.end(),
                           [](std::int32_t mask) { return mask == 0; })) {
      message = "Action \"" + target.keyName + "\" is currently disabled due to its schedule.";
    } else if (target.type != kTargetMail) {
      continue;
    } else {
      // An e-mail action the mail code cannot use, checked as the wizard checks its fields. An
      // empty server is the recipients' mail exchanger and an empty sender the null sender, but
      // without a recipient no mail goes anywhere.
      QString why;
      // Each field is paired with the function that judges it. Only the first entry spells out
      // std::pair, which fixes the type for the braced ones after it. The order is also the
      // priority, since the loop keeps the first problem it finds.
      for (const auto& [text, check] : {std::pair{&target.smtpServer, &brellix::mailServerProblem},
                                        {&target.smtpServer2, &brellix::mailServerProblem},
                                        {&target.senderAddress, &brellix::mailAddressProblem},
                                        {&target.recipients, &brellix::recipientsProblem}}) {
        // The fields are told apart by address, not by content: an empty text is skipped unless it
        // is the recipients field itself, whose check must also see the empty case.
        if (why.isEmpty() && (!text->empty() || text == &target.recipients)) {
          why = check(QString::fromStdString(*text));
        }
      }
      if (why.isEmpty()) continue;
      if (!why.endsWith(QLatin1Char('.'))) why += QLatin1Char('.');
      message = "Action \"" + target.keyName + "\" cannot send: " + why.toStdString();
    }
    status = platform::shortenText(message, 127);
    // One code stands for any number and kind of action problems; the loop goes on to the
    // remaining actions.
    result = 999;
  }
  return result;
}
