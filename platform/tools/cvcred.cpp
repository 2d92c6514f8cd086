// cvcred: stores a secret (an account's password) protected for the calling user in the
// registry store, and checks that a stored one reads back. Secrets are read from standard input
// and never shown.

#include <iostream>
#include <string>
#include <vector>

#include "platform/credentials/data_protector.h"
#include "platform/registry/registry.h"
#include "platform/secret_input.h"
#include "platform/tools/tool_args.h"

namespace {

namespace reg = platform::registry;
namespace problems = platform::command_line::problems;
using platform::Status;

using platform::tools::kExitFailed;
using platform::tools::kExitOk;

constexpr const char* kUsage = R"(Usage: cvcred [--root DIR] COMMAND KEY NAME

Stores secrets protected for the calling user in the registry store of a CORVANE_ROOT.

Commands:
  protect KEY NAME   Read a secret from standard input (the first line), protect it for the
                     calling user and store it as the REG_BINARY value NAME of KEY, creating KEY
                     when it is missing.
  check KEY NAME     Unprotect the value NAME of KEY and say whether it reads back; the secret
                     itself is never shown.

KEY starts with HKEY_LOCAL_MACHINE (HKLM) or HKEY_CURRENT_USER (HKCU), followed by key names
separated by backslashes. A stored account password, for example:
  cvcred protect 'HKCU\Software\brellix\Corvane\Authentication\<id>' windows_password

Options:
  --root DIR   Use DIR instead of $CORVANE_ROOT (default /var/lib/corvane).
  --help       Show this text.
  --version    Show the version.

Exit status: 0 success, 1 failure, 2 bad command line.
)";

constexpr platform::tools::ToolReport kReport("cvcred");

// Relies on main having checked the words: args holds exactly the command, KEY and NAME, so the
// indexes 0 to 2 are valid without a check here. Each failure returns at once with its exit
// status.
int run(const std::filesystem::path& root, const std::vector<std::string>& args) {
  reg::Root hiveRoot;
  std::string path;
  // Splits KEY into a root and the path below it, both filled in through the arguments. It runs
  // before either store object is built, so a bad KEY ends as a usage error with no secret asked
  // for.
  if (!reg::parseRootName(args[1], hiveRoot, path)) {
    return kReport.usage("\"" + args[1] +
                         "\" does not start with HKEY_LOCAL_MACHINE or HKEY_CURRENT_USER");
  }
  const std::string& name = args[2];
  reg::Registry registry(root / "registry");
  platform::credentials::DataProtector protector(root / "credentials");

  if (args[0] == "protect") {
    std::string secret;
    if (!platform::readSecretLine("Secret: ", secret)) {
      std::cerr << "cvcred: no secret on standard input\n";
      return kExitFailed;
    }
    // Protecting comes before the key is created, so a failure here leaves no new, empty key in
    // the registry.
    auto blob = protector.protect(secret);
    // The plain text is no longer needed once the blob is made. Wiping it before the result is
    // looked at covers the failing return on the next line too.
    platform::wipeSecret(secret);
    if (!blob) return kReport.fail("protect the secret", blob.status());
    auto key = registry.createKey(hiveRoot, path);
    if (!key) return kReport.fail("open " + args[1], key.status());
    if (Status s = key->setValue(name, reg::kTypeBinary, blob.value()); !s) {
      return kReport.fail("store " + name + " in " + args[1], s);
    }
    // The count is the size of the protected blob, not the length of the secret typed in.
    std::cout << "stored " << blob->size() << " protected bytes as "
              << platform::escapeControlBytes(name) << "\n";
    return kExitOk;
  }
  // Only "check" gets here, since main refuses other commands and the branch above returns on
  // every path. Read access is enough, as nothing is written.
  auto key = registry.openKey(hiveRoot, path, reg::Access::Read);
  if (!key) return kReport.fail("open " + args[1], key.status());
  auto value = key->getValue(name);
  if (!value) return kReport.fail("read " + name, value.status());
  // protect stores its blob as REG_BINARY, so a value of another type is refused before its data
  // reaches unprotect.
  if (value->type != reg::kTypeBinary) {
    std::cerr << "cvcred: " << platform::escapeControlBytes(name) << " is not a REG_BINARY value\n";
    return kExitFailed;
  }
  std::string secret;
  // The status is kept rather than tested at once, so that the wipe below runs whether or not
  // unprotect succeeded.
  Status s = protector.unprotect(value->data, secret);
  // Taken before the wipe, because the success message needs the length and the string is not used
  // afterwards.
  const std::size_t length = secret.size();
  platform::wipeSecret(secret);
  if (!s) return kReport.fail("unprotect " + name, s);
  std::cout << platform::escapeControlBytes(name) << " reads back (" << length << " bytes)\n";
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  platform::command_line::prepareProcess("cvcred");
  platform::tools::ToolArgs args;
  // NAME is a value's name, which may be anything.
  const auto isFreeText = [](const std::vector<std::string>&, std::size_t index) {
    // Words count from the command: in "check KEY NAME", 0 is check, 1 is KEY and 2 is NAME, the
    // same positions run reads.
    return index == 2;
  };
  if (auto done =
          platform::tools::parseToolArgs(argc, argv, kReport, kUsage, args, {}, isFreeText)) {
    return *done;
  }
  if (args.words.empty()) return kReport.usage(problems::noCommand("protect or check"));
  const std::string& command = args.words[0];
  if (command != "protect" && command != "check") {
    return kReport.usage(problems::unknownCommand(command));
  }
  // This count is what makes args[1] and args[2] valid in run. It comes after the command check,
  // so a mistyped command is reported as unknown whatever follows it.
  if (args.words.size() != 3) return kReport.usage(problems::commandTakes(command, "KEY NAME"));
  return run(args.root, args.words);
}
