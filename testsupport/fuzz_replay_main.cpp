// Runs a fuzz target's LLVMFuzzerTestOneInput once on every file named on the command line
// (folders are walked), so the ordinary test build replays the committed corpora without
// a fuzzing engine. A crash or sanitizer report fails the run; an empty corpus is an error.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

bool replayFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::cerr << "cannot open " << path << "\n";
    return false;
  }
  const std::vector<char> bytes{std::istreambuf_iterator<char>(in),
                                std::istreambuf_iterator<char>()};
  // Copy into a buffer of exactly the input's size so ASan catches a read past its end.
  std::vector<uint8_t> input(bytes.begin(), bytes.end());
  const auto* data = input.empty() ? nullptr : input.data();
  (void)LLVMFuzzerTestOneInput(data, input.size());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize != nullptr) {
    (void)LLVMFuzzerInitialize(&argc, &argv);
  }
  size_t replayed = 0;
  for (int i = 1; i < argc; ++i) {
    const std::filesystem::path arg = argv[i];
    std::error_code error;
    if (std::filesystem::is_directory(arg, error)) {
      for (const auto& entry : std::filesystem::recursive_directory_iterator(arg)) {
        if (!entry.is_regular_file()) continue;
        if (!replayFile(entry.path())) return 1;
        ++replayed;
      }
    } else {
      if (!replayFile(arg)) return 1;
      ++replayed;
    }
  }
  if (replayed == 0) {
    std::cerr << "no corpus files replayed\n";
    return 1;
  }
  std::cout << "replayed " << replayed << " inputs\n";
  return 0;
}
