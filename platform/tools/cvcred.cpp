// cvcred: stores a secret (an account's password) protected for the calling user in the
// registry store, and checks that a stored one reads back. Secrets are read from standard input
// and never shown.

#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "platform/credentials/data_protector.h"
#include "platform/registry/registry.h"
#include "platform/secret_input.h"

namespace {

namespace reg = platform::registry;
using platform::Status;

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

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

Exit status: 0 success, 1 failure, 2 bad command line.
)";

int fail(const std::string& what, const Status& status) {
  std::cerr << "cvcred: " << what << ": " << status.toString() << "\n";
  return kExitFailed;
}

int run(const std::filesystem::path& root, const std::vector<std::string>& args) {
  reg::Root hiveRoot;
  std::string path;
  if (!reg::parseRootName(args[1], hiveRoot, path)) {
    std::cerr << "cvcred: " << args[1] << " does not start with HKLM or HKCU\n";
    return kExitUsage;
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
    auto blob = protector.protect(secret);
    platform::wipeSecret(secret);
    if (!blob) return fail("protect the secret", blob.status());
    auto key = registry.createKey(hiveRoot, path);
    if (!key) return fail("open " + args[1], key.status());
    if (Status s = key->setValue(name, reg::kTypeBinary, blob.value()); !s) {
      return fail("store " + name + " in " + args[1], s);
    }
    std::cout << "stored " << blob->size() << " protected bytes as " << name << "\n";
    return kExitOk;
  }
  auto key = registry.openKey(hiveRoot, path, reg::Access::Read);
  if (!key) return fail("open " + args[1], key.status());
  auto value = key->getValue(name);
  if (!value) return fail("read " + name, value.status());
  if (value->type != reg::kTypeBinary) {
    std::cerr << "cvcred: " << name << " is not a REG_BINARY value\n";
    return kExitFailed;
  }
  std::string secret;
  Status s = protector.unprotect(value->data, secret);
  const std::size_t length = secret.size();
  platform::wipeSecret(secret);
  if (!s) return fail("unprotect " + name, s);
  std::cout << name << " reads back (" << length << " bytes)\n";
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args;
  std::optional<std::string> root;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return kExitOk;
    }
    if (args.empty() && arg == "--root") {
      if (++i >= argc) {
        std::cerr << "cvcred: --root needs a directory\nTry 'cvcred --help'.\n";
        return kExitUsage;
      }
      root = argv[i];
    } else if (args.empty() && arg.rfind("--", 0) == 0) {
      std::cerr << "cvcred: unknown option " << arg << "\nTry 'cvcred --help'.\n";
      return kExitUsage;
    } else {
      args.push_back(arg);
    }
  }
  if (args.size() != 3 || (args[0] != "protect" && args[0] != "check")) {
    std::cerr << "cvcred: expected protect or check with KEY and NAME\nTry 'cvcred --help'.\n";
    return kExitUsage;
  }
  if (!root) {
    const char* env = std::getenv("CORVANE_ROOT");
    root = env != nullptr && *env != '\0' ? env : "/var/lib/corvane";
  }
  return run(*root, args);
}
