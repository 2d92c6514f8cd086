// Schema files: any bytes load or fail with an error naming the file, and what loads answers
// every question the loader asks.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "database/xml_parser.h"

namespace {

// The file the parser reads, in a scratch folder removed at exit.
struct ScratchFile {
  ScratchFile() {
    std::string pattern = std::filesystem::temp_directory_path() / "schema_fuzz.XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    dir = pattern;
    path = (dir / "schema.xml").string();
  }
  ~ScratchFile() {
    std::error_code ignored;  // best effort: scratch space only
    std::filesystem::remove_all(dir, ignored);
  }
  std::filesystem::path dir;
  std::string path;
};

const std::string& schemaPath() {
  static const ScratchFile file;
  return file.path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = schemaPath();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  brellix::sql::parser::XmlParser parser(path);
  if (!parser.load()) {
    if (parser.loadError().find(path) == std::string::npos) {
      std::fprintf(stderr, "load error does not name the file: %s\n", parser.loadError().c_str());
      std::abort();
    }
    return 0;
  }
  for (const auto& table : parser.listTables()) {
    (void)parser.readColumns(table);
    (void)parser.readIndexes(table);
    (void)parser.readTablePermissions(table);
    for (const auto& view : parser.readViews(table)) {
      (void)parser.readViewPermissions(table, view.name);
    }
  }
  return 0;
}
