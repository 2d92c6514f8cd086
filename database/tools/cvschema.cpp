// cvschema: brings a database up to a schema file, as the configuration assistant does, and
// prints what it did. The connection string comes from the environment, so that its password
// does not show in the process list.
//
//   export CVSCHEMA_CONNECTION='driver={PostgreSQL Unicode};server=...;pwd=...;'
//   cvschema schema.xml [table-prefix] [sql-log-file]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "database/dbxml_loader.h"
#include "database/xml_parser.h"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 4) {
    std::fprintf(stderr,
                 "usage: CVSCHEMA_CONNECTION=<connection string> %s <schema.xml> [table-prefix] "
                 "[sql-log-file]\n",
                 argv[0]);
    return 2;
  }
  const char* connection = std::getenv("CVSCHEMA_CONNECTION");
  if (connection == nullptr || *connection == '\0') {
    std::fprintf(stderr, "cvschema: CVSCHEMA_CONNECTION is not set\n");
    return 2;
  }
  const std::string prefix = argc > 2 ? argv[2] : "";
  // Read the file first: its errors name the file and the place, which the loader's error log
  // does not, and a damaged file never reaches the database.
  brellix::sql::parser::XmlParser schema(argv[1]);
  if (!schema.load()) {
    std::fprintf(stderr, "cvschema: %s\n", schema.loadError().c_str());
    return 1;
  }
  brellix::sql::parser::DBXMLoader loader;
  if (!loader.setup(argv[1], connection, prefix, {})) {
    std::fprintf(stderr, "cvschema: empty connection string\n");
    return 2;
  }
  const auto started = std::chrono::steady_clock::now();
  loader.start();
  // The loader runs to its end; waiting for the thread is waiting for the run.
  loader.waitForEnd();
  const auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started);
  const auto sqlLog = loader.getSqlLog();
  if (argc > 3) {
    std::ofstream out(argv[3]);
    out << sqlLog;
    if (!out) {
      std::fprintf(stderr, "cvschema: cannot write %s\n", argv[3]);
      return 1;
    }
  }
  std::size_t statements = 0;
  for (char c : sqlLog) statements += c == '\n' ? 1 : 0;
  std::printf("cvschema: %zu statements in %.3f s\n", statements, elapsed.count());
  if (loader.hasError()) {
    std::fprintf(stderr, "%s\n", loader.getErrorLog().c_str());
    return 1;
  }
  return 0;
}
