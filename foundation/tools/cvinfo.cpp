// cvinfo: prints the foundation's view of this machine: the operating system as the programs see
// it, what the machine really runs, and where the machine state lives.
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>

#include "foundation/os_version_info.h"
#include "foundation/paths.h"
#include "foundation/shared_constants.h"
#include "foundation/string_helpers.h"
#include "platform/command_line.h"
#include "platform/visible_text.h"

namespace {

// Gives the flag rows of the listing one fixed wording.
const char* yesNo(bool value) { return value ? "yes" : "no"; }

// Any number outside the three known constants gives "unknown" instead of failing. The caller
// prints the number next to the name, so an unlisted value can still be read from the row.
const char* productTypeName(int type) {
  switch (type) {
    case brellix::osversion::kProductTypeWorkstation:
      return "workstation";
    case brellix::osversion::kProductTypeServer:
      return "server";
    case brellix::osversion::kProductTypeDomainController:
      return "domain controller";
    default:
      return "unknown";
  }
}

// Pads the label to 22 columns so that the values line up: "Product" has 7 characters and gets 15
// spaces. A label of 22 or more gets a single space; without that case the unsigned subtraction
// would wrap to a huge count.
void printRow(std::string_view label, const std::string& value) {
  // A value may come from a variable (CORVANE_ROOT) or a file of the machine.
  std::cout << "  " << label << std::string(label.size() < 22 ? 22 - label.size() : 1, ' ')
            << platform::escapeControlBytes(value) << '\n';
}

// The error_code overload turns a failed lookup into false instead of an exception, so one folder
// that cannot be examined does not end the listing.
void printFolder(std::string_view label, const std::filesystem::path& path) {
  std::error_code ec;
  const bool present = std::filesystem::is_directory(path, ec);
  printRow(label, path.string() + (present ? "" : "  (not created yet)"));
}

// Takes the stream as a parameter because main() renders the text into a string rather than
// printing it directly.
void printUsage(std::ostream& out) {
  out << "Usage: cvinfo [--help | --version]\n"
         "Prints the operating system as the programs see it, the machine's own facts and the\n"
         "folders of the machine state under CORVANE_ROOT (default "
      << brellix::paths::kDefaultRoot
      << ").\n"
         "Exit status: 0 success, 1 its output could not all be written, 2 bad command line.\n";
}

}  // namespace

// Settles the command line and the root folder before the first row is printed, so an early return
// leaves no partial listing on standard output.
int main(int argc, char** argv) {
  {
    namespace cl = platform::command_line;
    cl::prepareProcess("cvinfo");
    const auto parsed = cl::parse(argc, argv, {});
    // answerCommon() takes the usage as a finished string, so it is rendered on every run, even
    // when it is not shown. A value in `done` is the exit status and ends the program here.
    std::ostringstream usage;
    printUsage(usage);
    if (auto done = cl::answerCommon(parsed, "cvinfo", usage.str())) return *done;
    // cvinfo takes no plain arguments. Only the first one is named in the error, however many
    // there are.
    if (!parsed.words.empty()) {
      return cl::usageError("cvinfo", cl::problems::unexpectedArgument(parsed.words[0]));
    }
    // Comes after answerCommon(), so a request answered there does not depend on the root being
    // usable, and before the first use of the folder functions below.
    if (auto refused = brellix::paths::refuseEmptyRoot("cvinfo")) return *refused;
  }

  // `facts` is bound by reference while the two records are held by value, so `os` has to stay in
  // scope until the last row that reads `facts`.
  const brellix::osversion::OsVersionInfo os;
  const brellix::osversion::VersionRecord version = os.getVersion();
  const brellix::osversion::PlatformRecord platform = os.getPlatform();
  const brellix::osversion::SystemFacts& facts = os.getSystemFacts();

  std::cout << "Operating system as the programs see it\n";
  printRow("Product", version.productName);
  printRow("Edition", version.edition);
  printRow("OS level", std::to_string(version.osLevel));
  printRow("Service pack", std::to_string(version.servicePackMajor));
  printRow("64-bit", yesNo(platform.is64Bit));
  printRow("Product type", std::to_string(platform.productType) + " (" +
                               productTypeName(platform.productType) + ")");
  printRow("Server Core", yesNo(platform.isServerCore));
  printRow("Hyper-V host", yesNo(platform.isHyperVHost));
  printRow("Terminal server", yesNo(platform.isTerminalServer));

  std::cout << "\nThis machine\n";
  printRow("Kernel", facts.kernelName + " " + facts.kernelRelease);
  printRow("Kernel build", facts.kernelVersion);
  printRow("Machine", facts.machine);
  printRow("Host name", brellix::getHostName(false));
  printRow("Fully qualified name", brellix::getHostName(true));
  // An empty path stands for no os-release file, and one placeholder row then replaces the three
  // distribution rows.
  if (facts.osReleasePath.empty()) {
    printRow("Distribution", "(no os-release file)");
  } else {
    // Looks keys up with find() because the map is const here; a key that the file lacks gives an
    // empty string.
    auto field = [&facts](const char* key) {
      auto it = facts.osRelease.find(key);
      return it == facts.osRelease.end() ? std::string() : it->second;
    };
    const std::string pretty = field("PRETTY_NAME");
    // The ready-made name wins. Without it the row is put together from two fields: NAME "Foo" and
    // VERSION_ID "3" give "Foo 3".
    printRow("Distribution", pretty.empty() ? field("NAME") + " " + field("VERSION_ID") : pretty);
    printRow("Distribution id", field("ID") + " " + field("VERSION_ID"));
    printRow("Read from", facts.osReleasePath);
  }

  namespace paths = brellix::paths;
  std::cout << "\nMachine state\n";
  printRow("CORVANE_ROOT", paths::corvaneRoot().string());
  printFolder("Product folder", paths::productFolder());
  printFolder("  temp", paths::productTempFolder());
  printFolder("  logs", paths::productLogFolder());
  printFolder("  secure", paths::productSecureFolder());
  printFolder("%SYSTEMROOT%", paths::windowsFolder());
  printFolder("Registry store", paths::registryStoreFolder());
  printFolder("Event store", paths::eventLogStoreFolder());
  printFolder("Service manager", paths::serviceManagerFolder());
  printFolder("Credentials", paths::credentialStoreFolder());
  printFolder("Named locks", paths::namedLockFolder());
  // Shows the constant as it is stored and then expanded, so the result can be compared with the
  // folders listed above.
  std::cout << "\n  \"" << brellix::constants::kLogFolder << "\" expands to\n  "
            << brellix::expandEnvironmentString(brellix::constants::kLogFolder) << '\n';
  return 0;
}
