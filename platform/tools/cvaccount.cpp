// cvaccount: tests an account's logon the way the programs do (PAM under one service per logon
// type) and lists, grants and revokes the rights of local accounts (the right to log on as a
// service among them) in the registry store of a CORVANE_ROOT.

#include <algorithm>
#include <cctype>
#include <charconv>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "platform/accounts/account.h"
#include "platform/accounts/account_rights.h"
#include "platform/accounts/logon.h"
#include "platform/secret_input.h"
#include "platform/services/event_relay.h"
#include "platform/shell_word.h"
#include "platform/tools/tool_args.h"
#include "platform/visible_text.h"

namespace {

namespace acc = platform::accounts;
namespace problems = platform::command_line::problems;
using platform::Status;
using platform::tools::kExitFailed;
using platform::tools::kExitOk;

constexpr const char* kUsage = R"(Usage: cvaccount [--root DIR] COMMAND ...

Commands:
  logon [--type service|interactive|network] ACCOUNT
                          Read the password from standard input (the first line) and log on
                          as ACCOUNT with PAM (service "corvane-logon-<type>", default
                          interactive). A service logon also needs SeServiceLogonRight.
  rights [ACCOUNT]        List the rights granted to ACCOUNT; without one, every uid that
                          holds a right, with the account it was granted to (marked
                          "deleted" when that account is gone).
  grant ACCOUNT [RIGHT]   Grant RIGHT (default SeServiceLogonRight) to ACCOUNT, an account
                          this machine has; for that right also make the account's folder
                          of event records that wait (eventlog-kept/<uid>, which only root
                          may make).
  revoke ACCOUNT|--uid UID [RIGHT]
                          Revoke RIGHT (default SeServiceLogonRight) from ACCOUNT, or from
                          the account its uid was granted to; a deleted account is named as
                          the listing names it.

ACCOUNT is a local user: "user", ".\user" or "<this host>\user". PAM reads its configuration
from DIR/pam.d when that folder exists and only root or the caller may write it, else from the
system's. Granting and revoking need write access to the registry store.

Options:
  --root DIR   Use DIR instead of $CORVANE_ROOT (default /var/lib/corvane).
  --help       Show this text.
  --version    Show the version.

Exit status: 0 success, 1 failure, 2 bad command line.
)";

constexpr platform::tools::ToolReport kReport("cvaccount");

// `args` without the command; those from `dataFrom` on came after "--".
int logon(const std::filesystem::path& root, std::vector<std::string> args, std::size_t dataFrom) {
  acc::LogonType type = acc::LogonType::Interactive;
  if (args.size() == 3 && args[0] == "--type" && dataFrom > 0) {
    if (args[1] == "service") {
      type = acc::LogonType::Service;
    } else if (args[1] == "network") {
      type = acc::LogonType::Network;
    } else if (args[1] != "interactive") {
      return kReport.usage(
          problems::badValue("--type", "service, interactive or network", args[1]));
    }
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.size() != 1) {
    return kReport.usage(
        problems::commandTakes("logon", "[--type service|interactive|network] ACCOUNT"));
  }
  if (acc::namesNoUser(args[0])) {
    return kReport.usage(problems::badValue("ACCOUNT", "a local user name", args[0]));
  }
  std::string domain = ".";
  std::string user = args[0];
  if (auto slash = user.find('\\'); slash != std::string::npos) {
    domain = user.substr(0, slash);
    user.erase(0, slash + 1);
  }
  std::string password;
  if (!platform::readSecretLine("Password: ", password)) {
    std::cerr << "cvaccount: no password on standard input\n";
    return kExitFailed;
  }
  Status status = acc::logonUser(domain, user, password, type, root);
  platform::wipeSecret(password);
  if (!status) return kReport.fail("logon", status);
  std::cout << "logon of " << platform::escapeControlBytes(args[0]) << " succeeded\n";
  return kExitOk;
}

// Whether the account a record was granted to is still the uid's: a deleted account's uid may
// be another's now.
bool isLive(const acc::RightsHolder& holder) {
  const auto now = acc::userNameOf(holder.uid);
  return now && (holder.name.empty() || *now == holder.name);
}

// Every uid that holds a right, with the account it was granted to.
int listHolders(const acc::AccountRights& store) {
  auto holders = store.holders();
  if (!holders) return kReport.fail("read the rights store", holders.status());
  std::cout << "UID\tACCOUNT\tRIGHTS\n";
  for (const auto& holder : *holders) {
    const auto now = acc::userNameOf(holder.uid);
    std::string account;
    if (holder.name.empty()) {
      // Granted before names were kept: the uid's account now, as it is what holds them.
      account = now ? *now + " (name not recorded)" : "(deleted, name not recorded)";
    } else {
      account = holder.name + (isLive(holder) ? "" : " (deleted)");
    }
    std::string rights;
    for (const auto& right : holder.rights) rights += (rights.empty() ? "" : ",") + right;
    std::cout << holder.uid << "\t" << platform::escapeControlBytes(account) << "\t"
              << platform::escapeControlBytes(rights) << "\n";
  }
  return kExitOk;
}

// The account a command names: one this machine has, else one a record of the store names
// (an account deleted since), or, with --uid, the account the uid's record was granted to.
std::optional<acc::AccountId> namedAccount(const acc::AccountRights& store, const std::string& word,
                                           bool isUid, int& exitCode) {
  std::optional<uid_t> uid;
  if (isUid) {
    uid_t value = 0;
    const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
    if (error != std::errc() || end != word.data() + word.size()) {
      exitCode = kReport.usage(problems::badValue("--uid", "a uid", word));
      return std::nullopt;
    }
    uid = value;
  } else {
    auto account = acc::lookupAccount(word);
    if (account) return *account;
    auto holders = store.holders();
    if (holders) {
      std::vector<acc::AccountId> recorded;
      for (const auto& holder : *holders) {
        if (holder.name == word && !isLive(holder)) recorded.push_back({holder.name, holder.uid});
      }
      if (recorded.size() == 1) return recorded.front();
      if (recorded.size() > 1) {
        exitCode = kReport.fail(
            "look up " + word,
            Status::error(platform::win32::kNoneMapped,
                          "rights were granted under several uids to the deleted account " + word +
                              ": name one with --uid (cvaccount rights lists them)"));
        return std::nullopt;
      }
    }
    exitCode = kReport.fail("look up " + word, account.status());
    return std::nullopt;
  }
  auto holders = store.holders();
  if (!holders) {
    exitCode = kReport.fail("read the rights store", holders.status());
    return std::nullopt;
  }
  for (const auto& holder : *holders) {
    if (holder.uid != *uid) continue;
    if (!holder.name.empty()) return acc::AccountId{holder.name, holder.uid};
    return acc::AccountId{acc::userNameOf(holder.uid).value_or("uid " + word), holder.uid};
  }
  exitCode = kReport.fail("look up uid " + word,
                          Status::error(platform::win32::kNoneMapped,
                                        "uid " + word + " holds no right in the rights store"));
  return std::nullopt;
}

// `args` without the command; those from `dataFrom` on came after "--".
int rights(const std::filesystem::path& root, const std::string& command,
           std::vector<std::string> args, std::size_t dataFrom) {
  const acc::AccountRights store(root / "registry");
  const bool isUid = command == "revoke" && args.size() >= 2 && args[0] == "--uid" && dataFrom > 0;
  if (isUid) {
    args.erase(args.begin());
    --dataFrom;
  }
  // An option anywhere else is none this command takes, not an account or a right.
  for (std::size_t i = 0; i < args.size() && i < dataFrom; ++i) {
    if (args[i].starts_with("-")) return kReport.usage(problems::unknownOption(args[i]));
  }
  if (command == "rights" && args.empty()) return listHolders(store);
  if (args.empty() || args.size() > (command == "rights" ? 1u : 2u)) {
    return kReport.usage(problems::commandTakes(command, command == "rights" ? "[ACCOUNT]"
                                                         : command == "grant"
                                                             ? "ACCOUNT [RIGHT]"
                                                             : "ACCOUNT|--uid UID [RIGHT]"));
  }
  if (!isUid && acc::namesNoUser(args[0])) {
    return kReport.usage(problems::badValue("ACCOUNT", "a local user name", args[0]));
  }
  std::optional<acc::AccountId> account;
  if (command == "grant") {
    // Only an account the machine has is granted anything.
    auto live = acc::lookupAccount(args[0]);
    if (!live) return kReport.fail("look up " + args[0], live.status());
    account = *live;
  } else {
    int exitCode = kExitFailed;
    account = namedAccount(store, args[0], isUid, exitCode);
    if (!account) return exitCode;
  }
  if (command == "rights") {
    auto held = store.list(*account);
    if (!held) return kReport.fail("read the rights of " + args[0], held.status());
    for (const auto& right : *held) std::cout << platform::escapeControlBytes(right) << "\n";
    return kExitOk;
  }
  const std::string right = args.size() == 2 ? args[1] : acc::kServiceLogonRight;
  bool isChanged = false;
  Status status = command == "grant" ? store.grant(*account, right, &isChanged)
                                     : store.revoke(*account, right, &isChanged);
  if (!status) return kReport.fail(command + " " + right, status);
  // What the account holds now is what was asked for either way; the line says which it was.
  const char* done = command == "grant" ? (isChanged ? "granted " : "already held: ")
                                        : (isChanged ? "revoked " : "not held, nothing revoked: ");
  std::cout << done << platform::escapeControlBytes(right) << " ("
            << platform::escapeControlBytes(account->name) << ", uid " << account->uid << ")\n";
  const std::string_view service = acc::kServiceLogonRight;
  const bool isServiceRight =
      std::equal(right.begin(), right.end(), service.begin(), service.end(), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) ==
               std::tolower(static_cast<unsigned char>(b));
      });
  if (command == "grant" && isServiceRight) {
    // Its services keep there what the event log or the service manager refuses for now; only
    // root may make it, so that no other account makes it first.
    const std::filesystem::path store = root / "eventlog";
    if (Status made = platform::services::prepareKeptRecordsFolder(store, account->uid); !made) {
      return kReport.fail(
          "make " + platform::shellQuoted(
                        platform::services::keptRecordsFolder(store, account->uid).string()),
          made);
    }
  }
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  platform::command_line::prepareProcess("cvaccount");
  platform::tools::ToolArgs args;
  if (auto done = platform::tools::parseToolArgs(argc, argv, kReport, kUsage, args)) return *done;
  if (args.words.empty())
    return kReport.usage(problems::noCommand("logon, rights, grant or revoke"));
  const std::string command = args.words[0];
  args.words.erase(args.words.begin());
  if (command == "logon")
    return logon(args.root, args.words, args.dataFrom == 0 ? 0 : args.dataFrom - 1);
  if (command == "rights" || command == "grant" || command == "revoke") {
    return rights(args.root, command, args.words, args.dataFrom == 0 ? 0 : args.dataFrom - 1);
  }
  return kReport.usage(problems::unknownCommand(command));
}
