/*
 * Writes ODBC connection strings from separate settings and takes existing ones apart again.
 * Parsing, splitting and driver replacement share tokenize, which understands brace-quoted values
 * and records where each entry sits in the text. The parser keeps both the text and a map of its
 * entries, and borrows a builder of the detected kind just for its key names, so reading and
 * writing agree on them. Setters change the map and leave the text to be rebuilt by toString,
 * whereas upgradeDriver edits the text in place. Buffers that may hold a password go through
 * secureClear before they are replaced or destroyed.
 */
#include "database/connection_string.h"

#include <algorithm>
#include <cctype>

#include "database/db_credentials.h"
#include "database/odbc_drivers.h"
#include "foundation/string_helpers.h"

namespace brellix::sql {
namespace {

std::string toLower(std::string_view text) { return toLowerCopy(std::string(text)); }

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && toLower(a) == toLower(b);
}

// The text before the last occurrence of the separator; the whole text without one.
std::string leftOfLast(const std::string& text, char separator) {
  const auto pos = text.rfind(separator);
  return pos == std::string::npos ? text : text.substr(0, pos);
}

// Returns at least one piece, and "a," gives "a" and an empty one. getInstance and getPort rely on
// this when they test for exactly two pieces.
std::vector<std::string> splitKeepEmpty(const std::string& text, char separator) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (;;) {
    const auto pos = text.find(separator, start);
    // At the last piece pos is npos, so the count is larger than what is left and substr stops at
    // the end of the text.
    pieces.push_back(text.substr(start, pos - start));
    if (pos == std::string::npos) break;
    start = pos + 1;
  }
  return pieces;
}

// One entry of a connection string as written: where it starts and ends in the text, its key
// as written and its value with any braces removed.
struct RawEntry {
  // Offsets into the tokenized text: begin is the first character of the key, end is one past the
  // entry and so points at its ";" or at the end of the text.
  std::size_t begin = 0;
  std::size_t end = 0;
  std::string key;
  std::string value;
  // Tells "key=" with an empty value from a bare "key" without an equals sign; parseEntries keeps
  // the first and drops the second.
  bool hasValue = false;
};

// Splits at ";" outside braces. A value that starts with "{" runs to the matching "}", where
// "}}" stands for one "}".
std::vector<RawEntry> tokenize(std::string_view text) {
  std::vector<RawEntry> entries;
  std::size_t pos = 0;
  // The test includes the end position so that a trailing ";" yields a last empty entry: "a=1;"
  // gives "a=1" and an empty piece. Empty text gives a single empty entry.
  while (pos <= text.size()) {
    RawEntry entry;
    entry.begin = pos;
    // Whichever comes first decides: a ";" before any "=" means that the piece has no value.
    const auto equals = text.find_first_of("=;", pos);
    if (equals == std::string_view::npos || text[equals] == ';') {
      entry.end = equals == std::string_view::npos ? text.size() : equals;
      entry.key = std::string(text.substr(pos, entry.end - pos));
      entries.push_back(entry);
      if (equals == std::string_view::npos) break;
      pos = equals + 1;
      continue;
    }
    entry.key = std::string(text.substr(pos, equals - pos));
    entry.hasValue = true;
    std::size_t cursor = equals + 1;
    // A brace quotes only as the very first character of the value; further in, it is ordinary
    // text and a ";" still ends the entry.
    if (cursor < text.size() && text[cursor] == '{') {
      ++cursor;
      // Without a closing brace the value runs to the end of the text, semicolons included.
      while (cursor < text.size()) {
        if (text[cursor] == '}') {
          // The pair must be checked before the single brace, or the value would end too early:
          // "{a}}b}" reads as "a}b".
          if (cursor + 1 < text.size() && text[cursor + 1] == '}') {
            entry.value += '}';
            cursor += 2;
            continue;
          }
          ++cursor;
          break;
        }
        entry.value += text[cursor++];
      }
      // Anything between the closing brace and the next ";" belongs to the value as well.
      const auto semicolon = text.find(';', cursor);
      const auto stop = semicolon == std::string_view::npos ? text.size() : semicolon;
      entry.value += std::string(text.substr(cursor, stop - cursor));
      cursor = stop;
    } else {
      const auto semicolon = text.find(';', cursor);
      const auto stop = semicolon == std::string_view::npos ? text.size() : semicolon;
      entry.value = std::string(text.substr(cursor, stop - cursor));
      cursor = stop;
    }
    entry.end = cursor;
    entries.push_back(std::move(entry));
    if (cursor >= text.size()) break;
    pos = cursor + 1;
  }
  return entries;
}

}  // namespace

// Cuts the original text by the recorded offsets, so quoting is untouched and joining the pieces
// with ";" gives back the input.
std::vector<std::string> splitConnectionPieces(std::string_view text) {
  std::vector<std::string> pieces;
  for (const auto& raw : tokenize(text)) {
    pieces.emplace_back(text.substr(raw.begin, raw.end - raw.begin));
  }
  return pieces;
}

std::string getDefaultAdminUser(DatabaseType kind) {
  switch (kind) {
    case DatabaseType::SqlServer:
      return "sa";
    case DatabaseType::MySql:
      return "root";
    case DatabaseType::Oracle:
      return "SYSTEM";
    case DatabaseType::PostgreSql:
      return "postgres";
    default:
      return {};
  }
}

std::string driverClause(std::string_view name) {
  // replaceDriver depends on the empty result to recognise that there is no driver to switch to.
  if (name.empty()) return {};
  // Always braced (that marks a connection string, not a DSN); "}" inside is doubled.
  std::string out = "driver={";
  for (char c : name) {
    out += c;
    if (c == '}') out += '}';
  }
  return out + "}";
}

std::string odbcinstKeyPath(std::string_view name) {
  return "Software\\ODBC\\ODBCINST.INI\\" + std::string(name);
}

bool isNativeClient(std::string_view text) {
  return toLower(text).find("native client") != std::string::npos;
}

// The counterpart of tokenize: "a;b}" is written as "{a;b}}}" and read back as "a;b}".
std::string quoteConnectionValue(std::string_view value) {
  // The emptiness test guards front() and back(), which are undefined on an empty view.
  const bool needsBraces = value.find_first_of(";{}=") != std::string_view::npos ||
                           (!value.empty() && (value.front() == ' ' || value.back() == ' '));
  if (!needsBraces) return std::string(value);
  std::string out = "{";
  for (char c : value) {
    out += c;
    if (c == '}') out += '}';
  }
  return out + "}";
}

ConnectionStringBuilder::~ConnectionStringBuilder() { secureClear(password_); }

void ConnectionStringBuilder::setPassword(const std::string& password) {
  // Clears the old password first, because the assignment may release its buffer with the
  // characters still in it.
  secureClear(password_);
  password_ = password;
}

std::string ConnectionStringBuilder::getDriverName() const {
  switch (type_) {
    case DatabaseType::SqlServer:
      return std::string(kDriverSqlServer);
    case DatabaseType::MySql:
      return std::string(kDriverMySql51);
    case DatabaseType::Oracle:
      return std::string(kDriverOracle);
    case DatabaseType::PostgreSql:
      return std::string(kDriverPostgreSqlUnicode);
    default:
      return {};
  }
}

// Empty for SQL Server, where the port is part of the server value after a comma; the parser's
// getPort takes it from there.
std::string ConnectionStringBuilder::getPortKey() const {
  return type_ == DatabaseType::MySql || type_ == DatabaseType::PostgreSql ? "port" : "";
}

std::string ConnectionStringBuilder::getDatabaseKey() const {
  return type_ == DatabaseType::Oracle ? "" : "database";
}

// The key names must stay in lower case, because the parser uses them to look up entries whose
// keys have been lowered.
std::string ConnectionStringBuilder::getUserKey() const {
  return type_ == DatabaseType::MySql ? "user" : "uid";
}

std::string ConnectionStringBuilder::getPasswordKey() const {
  return type_ == DatabaseType::MySql ? "password" : "pwd";
}

// For SQL Server, server "db" with instance "X" and port 1433 gives "db\X,1433;Network=DBMSSOCN".
// A port of 0 counts as not set and is left out.
std::string ConnectionStringBuilder::getServerValue() const {
  if (type_ == DatabaseType::SqlServer) {
    std::string server = server_;
    if (!instance_.empty()) server += "\\" + instance_;
    if (port_ != 0) server += "," + std::to_string(port_);
    // Only the server part is quoted. Quoting the whole result would swallow the ";" and turn the
    // Network entry, which selects TCP/IP, into part of the server name.
    return quoteConnectionValue(server) + ";Network=DBMSSOCN";
  }
  std::string value = quoteConnectionValue(server_);
  if (port_ != 0) value += ";" + getPortKey() + "=" + std::to_string(port_);
  return value;
}

std::string ConnectionStringBuilder::build() const {
  std::string text = driverClause(getDriverName()) + ";";
  text += getServerKey() + "=" + getServerValue() + ";";
  // Oracle has an empty database key, so writing the entry would produce "=" with no name before
  // it.
  if (type_ != DatabaseType::Oracle) {
    text += getDatabaseKey() + "=" + quoteConnectionValue(database_) + ";";
  }
  // Both must be empty for Windows authentication. A user without a password still gets the
  // credential entries, with an empty pwd.
  if (type_ == DatabaseType::SqlServer && user_.empty() && password_.empty()) {
    text += "Trusted_Connection=yes;";
  } else {
    text += getUserKey() + "=" + quoteConnectionValue(user_) + ";" + getPasswordKey() + "=" +
            quoteConnectionValue(password_) + ";";
  }
  if (ssl_ && type_ == DatabaseType::PostgreSql) text += "sslmode=require;";
  return text;
}

std::map<std::string, std::string> ConnectionStringParser::parseEntries(std::string_view text) {
  std::map<std::string, std::string> entries;
  for (auto& raw : tokenize(text)) {
    if (!raw.hasValue || raw.key.empty()) continue;
    // Plain assignment makes the last of several equal keys win, with "UID" and "uid" counting as
    // the same key.
    entries[toLower(raw.key)] = std::move(raw.value);
  }
  return entries;
}

ConnectionStringParser::ConnectionStringParser(const std::string& connectionString)
    : text_(connectionString), sourceText_(connectionString), type_(DatabaseType::NotDetected) {
  // The order matters: detection reads the driver from the entries, and the builder needs the
  // detected kind to supply the right key names to the getters and setters.
  entries_ = parseEntries(text_);
  type_ = detectDatabaseType();
  builder_ = std::make_unique<ConnectionStringBuilder>(type_);
}

ConnectionStringParser::~ConnectionStringParser() {
  secureClear(text_);
  secureClear(sourceText_);
  for (auto& [key, value] : entries_) secureClear(value);
}

// Returns NotDetected when there is no driver entry, as in a DSN string, or when the name is not
// in the table.
DatabaseType ConnectionStringParser::detectDatabaseType() const {
  const auto driver = entry("driver");
  if (driver.empty()) return DatabaseType::NotDetected;
  static constexpr std::pair<std::string_view, DatabaseType> kFamilies[] = {
      {kDriverSqlNativeClient11, DatabaseType::SqlServer},
      {kDriverSqlNativeClient10, DatabaseType::SqlServer},
      {kDriverSqlNativeClient, DatabaseType::SqlServer},
      {kDriverSqlServer, DatabaseType::SqlServer},
      {kDriverMySql351, DatabaseType::MySql},
      {kDriverMySql51, DatabaseType::MySql},
      {kDriverPostgreSqlAnsi, DatabaseType::PostgreSql},
      {kDriverPostgreSqlUnicode, DatabaseType::PostgreSql},
      {kDriverOracle, DatabaseType::Oracle},
  };
  for (const auto& [name, kind] : kFamilies) {
    // Compares whole names, so "SQL Server" does not match "SQL Server Native Client 11.0" and the
    // order of the table has no effect.
    if (equalsIgnoreCase(driver, name)) return kind;
  }
  return DatabaseType::NotDetected;
}

// A missing entry and an empty one look the same to callers. The empty key stands for a setting
// that has no entry of its own in this kind, such as Oracle's database.
std::string ConnectionStringParser::entry(const std::string& key) const {
  if (key.empty()) return {};
  const auto found = entries_.find(key);
  return found == entries_.end() ? std::string() : found->second;
}

std::string ConnectionStringParser::getServer() const {
  const auto server = entry(builder_->getServerKey());
  if (type_ != DatabaseType::SqlServer) return server;
  // The port is cut off before the instance: "db\X,1433" becomes "db\X" and then "db".
  return leftOfLast(leftOfLast(server, ','), '\\');
}

std::string ConnectionStringParser::getInstance() const {
  if (type_ != DatabaseType::SqlServer) return {};
  const auto pieces = splitKeepEmpty(leftOfLast(entry(builder_->getServerKey()), ','), '\\');
  // Anything but exactly one backslash in the part before the port means no instance.
  return pieces.size() == 2 ? pieces[1] : std::string();
}

std::string ConnectionStringParser::getPort() const {
  if (type_ == DatabaseType::SqlServer) {
    const auto pieces = splitKeepEmpty(entry(builder_->getServerKey()), ',');
    return pieces.size() == 2 ? pieces[1] : std::string();
  }
  return entry(builder_->getPortKey());
}

std::string ConnectionStringParser::getDatabase() const {
  return entry(builder_->getDatabaseKey());
}

std::string ConnectionStringParser::getUser() const { return entry(builder_->getUserKey()); }

std::string ConnectionStringParser::getPassword() const {
  return entry(builder_->getPasswordKey());
}

// Works on the current entries, so setUser or setPassword changes the answer at once, even before
// the text is rebuilt.
bool ConnectionStringParser::usesWindowsAuthentication() const {
  return detectDatabaseType() == DatabaseType::SqlServer && getUser().empty() &&
         getPassword().empty();
}

void ConnectionStringParser::setUser(const std::string& user) {
  entries_[builder_->getUserKey()] = user;
  modified_ = true;
}

void ConnectionStringParser::setPassword(const std::string& password) {
  // The reference creates the entry if it is missing; an existing password is cleared before the
  // new one overwrites it.
  auto& value = entries_[builder_->getPasswordKey()];
  secureClear(value);
  value = password;
  modified_ = true;
}

std::string ConnectionStringParser::toString() {
  if (text_.empty()) return sourceText_;
  if (modified_) rebuild();
  return text_;
}

// Entries come out in the map's alphabetical order, not in their original one. SQL Server entries
// for server "db" and database "shop" with an empty uid give "database=shop;driver={SQL
// Server};server=db;Trusted_Connection=yes".
void ConnectionStringParser::rebuild() {
  secureClear(text_);
  for (const auto& [key, value] : entries_) {
    // An entry with an empty value disappears from the rebuilt text, so setting an empty user
    // removes it.
    if (value.empty()) continue;
    // The driver keeps its braces: they mark the text as a connection string, not a DSN.
    text_ +=
        key == "driver" ? driverClause(value) + ";" : key + "=" + quoteConnectionValue(value) + ";";
  }
  // An existing trusted_connection entry has already been written by the loop, whatever its value,
  // and must not be followed by a second one.
  if (usesWindowsAuthentication() && entries_.count("trusted_connection") == 0) {
    text_ += "Trusted_Connection=yes";
  }
}

std::string ConnectionStringParser::findInstalledDriver() const {
  // Leaves early so that the installed drivers are not queried for kinds that have no candidates.
  if (type_ != DatabaseType::SqlServer && type_ != DatabaseType::MySql) return {};
  return findInstalledDriver(installedOdbcDrivers());
}

std::string ConnectionStringParser::findInstalledDriver(
    const std::vector<std::string>& installedDrivers) const {
  std::vector<std::string_view> candidates;
  if (type_ == DatabaseType::SqlServer) {
    // The order is the preference, newest first, and the first installed name wins: with "SQL
    // Server" and Native Client 10.0 present, the latter is returned.
    candidates = {kDriverSqlNativeClient11, kDriverSqlNativeClient10, kDriverSqlNativeClient,
                  kDriverSqlServer};
  } else if (type_ == DatabaseType::MySql) {
    candidates = {kDriverMySql51, kDriverMySql351};
  }
  for (auto candidate : candidates) {
    if (std::find(installedDrivers.begin(), installedDrivers.end(), candidate) !=
        installedDrivers.end()) {
      return std::string(candidate);
    }
  }
  return {};
}

void ConnectionStringParser::upgradeDriver() { replaceDriver(findInstalledDriver()); }

void ConnectionStringParser::upgradeDriver(const std::vector<std::string>& installedDrivers) {
  replaceDriver(findInstalledDriver(installedDrivers));
}

void ConnectionStringParser::replaceDriver(const std::string& name) {
  const std::string clause = driverClause(name);
  if (clause.empty()) return;
  // Only the entry spelt "driver" (as the builder writes it) is replaced; a password that
  // holds braces or the word driver stays as it is.
  std::string upgraded;
  // Offset of the first character not yet carried over. In "driver={SQL Server};server=db" the
  // entry ends at 19, so the new clause is followed by the rest from ";server=db" on.
  std::size_t copied = 0;
  for (const auto& raw : tokenize(text_)) {
    if (raw.hasValue && raw.key == "driver") {
      upgraded += text_.substr(copied, raw.begin - copied) + clause;
      copied = raw.end;
    }
  }
  upgraded += text_.substr(copied);
  // Comes after the last read of the old text, and clears it because it may contain the password.
  secureClear(text_);
  text_ = std::move(upgraded);
  // MARS is switched on only along with a Native Client driver. The search keeps a setting already
  // in the text and stops a repeated upgrade from adding the option twice.
  if (isNativeClient(clause) && text_.find("MARS_Connection=") == std::string::npos) {
    marsOption_ = "MARS_Connection=yes";
    text_ += ";" + marsOption_;
  }
}

}  // namespace brellix::sql
