// .reg import from untrusted bytes. Whatever the input, import either fails with a clear status
// and changes nothing, or succeeds; what it stored must export and import again.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "platform/registry/reg_file.h"
#include "platform/registry/registry.h"

namespace {

namespace reg = platform::registry;

[[noreturn]] void fail(const std::string& what, const platform::Status& status) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), status.toString().c_str());
  std::abort();
}

template <typename T>
T take(platform::Result<T> result, const char* what) {
  if (!result) fail(what, result.status());
  return std::move(result).value();
}

std::filesystem::path makeScratchDir() {
  std::string pattern = std::filesystem::temp_directory_path() / "reg_file_fuzz.XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  return pattern;
}

// One machine and one user hive in a scratch folder, emptied after every input.
struct Store {
  Store()
      : dir(makeScratchDir()),
        machine(take(reg::Hive::openMachine(dir), "open the machine hive")),
        user(take(reg::Hive::openCurrentUser(dir), "open the user hive")),
        machineRoot(take(machine->rootKey(reg::Access::Write), "open the machine root")),
        userRoot(take(user->rootKey(reg::Access::Write), "open the user root")) {}
  ~Store() {
    machineRoot = {};
    userRoot = {};
    machine.reset();
    user.reset();
    std::error_code ignored;  // best effort: the folder is the fuzzer's scratch space
    std::filesystem::remove_all(dir, ignored);
  }
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  std::filesystem::path dir;
  std::shared_ptr<reg::Hive> machine;
  std::shared_ptr<reg::Hive> user;
  reg::Key machineRoot;
  reg::Key userRoot;
};

Store& store() {
  static Store s;
  return s;
}

void clear(const reg::Key& root) {
  const auto status = root.deleteTree("");
  if (!status) fail("clear the hive", status);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Store& s = store();
  const reg::ImportTargets targets{s.machine, s.user};
  const auto imported = reg::importRegData(std::span(data, size), targets);
  if (imported) {
    for (const auto format : {reg::RegFormat::Version5, reg::RegFormat::Regedit4}) {
      const auto exported = reg::exportRegData(s.machineRoot, format);
      // REGEDIT4 cannot hold every string; it refuses those with 13 rather than alter them.
      if (!exported && format == reg::RegFormat::Regedit4 &&
          exported.status().code() == platform::win32::kInvalidData) {
        continue;
      }
      if (!exported) fail("export what was imported", exported.status());
      const auto again = reg::importRegData(exported.value(), targets);
      if (!again) fail("import the export again", again.status());
    }
  }
  clear(s.machineRoot);
  clear(s.userRoot);
  return 0;
}
