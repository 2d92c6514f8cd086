/*
 * Stores an action of the agent as values beneath its own registry key. create() leads the way: it
 * takes a position, makes the key and writes the shared values, and the database and e-mail
 * variants add their own values once it has succeeded. The path and the position are members, so
 * setName() has to run before a write, and writeCommonValues() called outside create() stores
 * whatever position the object holds, 0 at first.
 */
#include "configassistant/target_writer.h"

#include "configassistant/qt_string_helpers.h"
#include "configassistant/registry_writes.h"
#include "configassistant/setup_session.h"

namespace brellix::wizard {
namespace {

constexpr char kTargetsKey[] = "SOFTWARE\\brellix\\Corvane\\Targets\\";

}  // namespace

void TargetWriter::setName(const QString& name) {
  name_ = name;
  // The prefix ends in a backslash, so the name is appended directly: "Events A" gives
  // "SOFTWARE\brellix\Corvane\Targets\Events A".
  keyPath_ = QString::fromLatin1(kTargetsKey) + name;
}

std::string TargetWriter::key() const { return qt::toUtf8StdString(keyPath_); }

bool TargetWriter::createKey(RegistryWrites& writes) const { return writes.createKey(key()); }

void TargetWriter::writeCommonValues(RegistryWrites& writes, bool enable) const {
  const auto position = static_cast<std::uint32_t>(position_);
  writes.dwords(
      key(),
      {{"backup_count", 0}, {"enable", enable ? 1 : 0}, {"ID", position}, {"Position", position}});
  writes.text(key(), "guid", {});
  writes.text(key(), "uuid", {});
}

// The result tells whether the key exists, not whether its values were stored: a value that fails
// is noted in `writes` and create() still returns true. position_ changes even on failure, so it
// means something only after true.
bool TargetWriter::create(RegistryWrites& writes, bool enable) {
  QString error;
  position_ = SetupSession::nextFreeTargetPosition(error);
  if (!error.isEmpty()) {
    // Position 0 may belong to an action that could not be read: never write over it.
    writes.fail(QStringLiteral("Action \"%1\" not written: %2").arg(name_, error));
    return false;
  }
  if (!createKey(writes)) return false;
  writeCommonValues(writes, enable);
  return true;
}

void TargetWriter::writeDatabaseValues(RegistryWrites& writes) const {
  // Type 3 marks a database action, where writeSmtpValues() writes 0. The connection string goes
  // in whole, while the separate DSN, user and password values are written empty.
  writes.dwords(key(), {{"type", 3}, {"limit", 0}, {"ODBC_AlwaysAppendBinaryData", 0}});
  writes.text(key(), "ODBC_ConnectionString", connectionString_.utf8());
  writes.text(key(), "ODBC_Dsn", {});
  writes.dword(key(), "ODBC_IgnoreBinary", 1);
  writes.text(key(), "ODBC_Password", {});
  writes.text(key(), "ODBC_TablePrefix", qt::toUtf8StdString(tablePrefix_));
  writes.dword(key(), "ODBC_UseLatestDriver", 0);
  writes.text(key(), "ODBC_Username", {});
}

bool TargetWriter::createDatabaseTarget(RegistryWrites& writes) {
  if (!create(writes, true)) return false;
  writeDatabaseValues(writes);
  return true;
}

void TargetWriter::writeTemporaryConnectionString(RegistryWrites& writes) const {
  // Skips create(): no position is taken and no common value is written, so an existing action
  // keeps its place.
  if (!createKey(writes)) return;
  writes.text(key(), "ODBC_ConnectionString_Temp", connectionString_.utf8());
}

// The base is built without a name, so setName() must follow before the action is created. The
// words starting with $ are stored as they stand; nothing here replaces them.
SmtpActionSettings::SmtpActionSettings()
    : subject(QStringLiteral("CV [$COUNT] $EVENTSOURCE:$EVENTCATEGORY:$EVENTID by $FILTER")),
      sender(QStringLiteral("$HOSTNAME")),
      senderEmail(QStringLiteral("$HOSTNAME@") + kPlaceholderMailDomain) {}

bool SmtpActionSettings::createSmtpTarget(RegistryWrites& writes, bool enable,
                                          std::uint32_t eventFields, bool footer) {
  if (!create(writes, enable)) return false;
  writeSmtpValues(writes, eventFields, footer);
  return true;
}

void SmtpActionSettings::writeSmtpValues(RegistryWrites& writes, std::uint32_t eventFields,
                                         bool footer) const {
  const std::string k = key();
  // The two passwords go round this helper because they are SecretText, which supplies its UTF-8
  // form itself.
  auto text = [&](const char* name, const QString& value) {
    writes.text(k, name, qt::toUtf8StdString(value));
  };
  text("Charset", {});
  text("HtmlFont", QStringLiteral("Verdana"));
  text("HtmlFontsize", QStringLiteral("11px"));
  writes.dwords(k, {{"type", 0},
                    {"limit", 0},
                    {"mini_0", 0},
                    {"mini_1", 3},
                    {"mini_2", 5},
                    {"mini_3", 6},
                    {"mini_4", 7},
                    {"mini_5", 255},
                    {"mini_6", 255},
                    {"mini_7", 255},
                    {"SmtpEventFields", eventFields},
                    {"SmtpFooter", footer ? 1 : 0}});
  text("SmtpHostname", server);
  text("SmtpHostname2", server2);
  writes.dwords(k, {{"SmtpStyle", 3},
                    {"SmtpImportanceHigh", 1},
                    {"SmtpImportanceLiteral", 0},
                    {"SmtpImportanceLow", 1},
                    {"SmtpLimit", 0},
                    {"SmtpMiniEmail", 0}});
  writes.text(k, "SmtpPassword", password.utf8());
  writes.text(k, "SmtpPassword2", password2.utf8());
  // The second server's values are written even when it is unused: with the defaults that is an
  // empty host, port 25 and SSL off.
  writes.dwords(k, {{"SmtpPort", static_cast<std::uint32_t>(port)},
                    {"SmtpPort2", static_cast<std::uint32_t>(port2)}});
  text("SmtpRASEntry", {});
  writes.dword(k, "SmtpRASHangup", 0);
  text("SmtpRecipients", recipients);
  text("SmtpSender", sender);
  text("SmtpSenderEmail", senderEmail);
  writes.dwords(k, {{"SmtpSSL", ssl ? 1 : 0}, {"SmtpSSL2", ssl2 ? 1 : 0}});
  text("SmtpSubject", subject);
  text("SmtpUsername", user);
  // The default of -1 leaves the value out, so an existing key keeps what it has; 0 counts as a
  // setting and is written.
  if (logActivity >= 0) writes.dword(k, "log_activity", static_cast<std::uint32_t>(logActivity));
}

}  // namespace brellix::wizard
