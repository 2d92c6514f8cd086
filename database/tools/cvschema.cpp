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
#include <vector>

#include "database/dbxml_loader.h"
#include "database/xml_parser.h"
#include "platform/command_line.h"
#include "platform/visible_text.h"

namespace {

constexpr const char* kUsage =
    "Usage: CVSCHEMA_CONNECTION=<connection string> cvschema SCHEMA.XML [TABLE-PREFIX] "
    "[SQL-LOG-FILE]\n"
    "\n"
    "Brings the database of the ODBC connection string in CVSCHEMA_CONNECTION up to the schema\n"
    "file, as the configuration assistant does, and prints how many statements it ran; with\n"
    "SQL-LOG-FILE also writes them there.\n"
    "  --help       show this text\n"
    "  --version    show the version\n"
    "Exit status: 0 done, 1 the schema or the database failed, or its output could not all be\n"
    "written, 2 usage.\n";

}  // namespace

int main(int argc, char** argv) {
  namespace cl = platform::command_line;
  cl::prepareProcess("cvschema");
  const auto parsed = cl::parse(argc, argv, {});
  if (auto done = cl::answerCommon(parsed, "cvschema", kUsage)) return *done;
  const std::vector<std::string>& words = parsed.words;
  if (words.empty()) {
    return cl::usageError("cvschema", "needs SCHEMA.XML [TABLE-PREFIX] [SQL-LOG-FILE]");
  }
  if (words.size() > 3)
    return cl::usageError("cvschema", cl::problems::unexpectedArgument(words[3]));
  const char* connection = std::getenv("CVSCHEMA_CONNECTION");
  if (connection == nullptr || *connection == '\0') {
    return cl::usageError("cvschema", "CVSCHEMA_CONNECTION is not set");
  }
  const std::string prefix = words.size() > 1 ? words[1] : "";
  // Read the file first: its errors name the file and the place, which the loader's error log
  // does not, and a damaged file never reaches the database.
  brellix::sql::parser::XmlParser schema(words[0]);
  if (!schema.load()) {
    std::fprintf(stderr, "cvschema: %s\n",
                 platform::escapeControlBytes(schema.loadError()).c_str());
    return 1;
  }
  brellix::sql::parser::DBXMLoader loader;
  if (!loader.setup(words[0], connection, prefix, {})) {
    std::fprintf(stderr, "cvschema: empty connection string\n");
    return 2;
  }
  const auto started = std::chrono::steady_clock::now();
  loader.start();
  // The loader runs to its end; waiting for the thread is waiting for the run.
  loader.waitForEnd();
  const auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started);
  const auto sqlLog = loader.getSqlLog();
  if (words.size() > 2) {
    std::ofstream out(words[2]);
    out << sqlLog;
    if (!out) {
      std::fprintf(stderr, "cvschema: cannot write %s\n",
                   platform::escapeControlBytes(words[2]).c_str());
      return 1;
    }
  }
  std::size_t statements = 0;
  for (char c : sqlLog) statements += c == '\n' ? 1 : 0;
  std::printf("cvschema: %zu statements in %.3f s\n", statements, elapsed.count());
  if (loader.hasError()) {
    std::fprintf(
        stderr, "%s\n",
        platform::escapeControlBytes(loader.getErrorLog(), platform::LineBreaks::Kept).c_str());
    return 1;
  }
  return 0;
}
