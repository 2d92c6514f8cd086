// Connection strings from settings and the wizard. Splitting must keep the text exactly, and a
// rebuilt string must read back as the same entries (those with a value).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "database/connection_string.h"
#include "database/database_odbc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  using brellix::sql::ConnectionStringParser;

  std::string joined;
  for (const auto& piece : brellix::sql::splitConnectionPieces(text)) joined += piece + ";";
  if (!joined.empty()) joined.pop_back();
  if (joined != text) {
    std::fprintf(stderr, "pieces do not join to the text: \"%s\"\n", joined.c_str());
    std::abort();
  }

  (void)brellix::sql::DatabaseOdbc::makeServerConnectionString(text);

  ConnectionStringParser parser(text);
  (void)parser.detectDatabaseType();
  (void)parser.getServer();
  (void)parser.getInstance();
  (void)parser.getPort();
  (void)parser.getDatabase();
  (void)parser.getUser();
  (void)parser.getPassword();
  (void)parser.usesWindowsAuthentication();
  ConnectionStringParser upgraded(text);
  upgraded.upgradeDriver({"SQL Server", "SQL Server Native Client 11.0", "MySQL ODBC 5.1 Driver"});
  (void)upgraded.toString();
  parser.rebuild();
  const std::string rebuilt = parser.toString();
  // Rebuilding leaves out entries without a value (an empty result stands for the source) and
  // adds Trusted_Connection for Windows authentication.
  const auto withValues = [](std::map<std::string, std::string> entries) {
    std::erase_if(entries, [](const auto& entry) {
      return entry.second.empty() || entry.first == "trusted_connection";
    });
    return entries;
  };
  if (withValues(ConnectionStringParser::parseEntries(rebuilt)) != withValues(parser.entries())) {
    std::fprintf(stderr, "rebuilt text \"%s\" reads back differently\n", rebuilt.c_str());
    std::abort();
  }
  return 0;
}
