#include "configassistant/target_writer.h"

#include "configassistant/qt_string_helpers.h"
#include "configassistant/setup_session.h"
#include "foundation/registry.h"
#include "foundation/registry_store.h"

namespace brellix::wizard {
namespace {

constexpr char kTargetsKey[] = "SOFTWARE\\brellix\\Corvane\\Targets\\";

// One writer bound to an action key, opened once for all its values, taking QString data as
// UTF-8. A key that cannot be opened gets no values.
class KeyWriter {
 public:
  explicit KeyWriter(const QString& keyPath)
      : key_(brellix::openRegistryKey(brellix::RegistryRoot::LocalMachine,
                                      qt::toUtf8StdString(keyPath),
                                      brellix::registry_access::kSetValue)) {}
  void dword(const char* name, std::uint32_t value) {
    if (key_) (void)registry_.SetDwordValue(*key_, name, value);
  }
  void text(const char* name, const QString& value) {
    if (key_) (void)registry_.SetStringValue(*key_, name, qt::toUtf8StdString(value).c_str());
  }

 private:
  CRegistry registry_;
  platform::Result<brellix::RegistryHandle> key_;
};

}  // namespace

void TargetWriter::setName(const QString& name) {
  name_ = name;
  keyPath_ = QString::fromLatin1(kTargetsKey) + name;
}

void TargetWriter::createKey() const {
  CRegistry registry;
  (void)registry.CreateKey(qt::toUtf8StdString(keyPath_).c_str());
}

void TargetWriter::writeCommonValues(bool enable) const {
  KeyWriter key(keyPath_);
  key.dword("backup_count", 0);
  key.dword("enable", enable ? 1 : 0);
  key.dword("ID", static_cast<std::uint32_t>(position_));
  key.dword("Position", static_cast<std::uint32_t>(position_));
  key.text("guid", {});
  key.text("uuid", {});
}

std::int32_t TargetWriter::create(const SetupSession& session, bool enable) {
  position_ = session.nextFreeTargetPosition();
  createKey();
  writeCommonValues(enable);
  return position_;
}

void TargetWriter::writeDatabaseValues() const {
  KeyWriter key(keyPath_);
  key.dword("type", 3);
  key.dword("limit", 0);
  key.dword("ODBC_AlwaysAppendBinaryData", 0);
  key.text("ODBC_ConnectionString", connectionString_);
  key.text("ODBC_Dsn", {});
  key.dword("ODBC_IgnoreBinary", 1);
  key.text("ODBC_Password", {});
  key.text("ODBC_TablePrefix", tablePrefix_);
  key.dword("ODBC_UseLatestDriver", 0);
  key.text("ODBC_Username", {});
}

std::int32_t TargetWriter::createDatabaseTarget(const SetupSession& session) {
  create(session, true);
  writeDatabaseValues();
  return position_;
}

void TargetWriter::writeTemporaryConnectionString() const {
  createKey();
  KeyWriter(keyPath_).text("ODBC_ConnectionString_Temp", connectionString_);
}

SmtpActionSettings::SmtpActionSettings()
    : subject(QStringLiteral("CV [$COUNT] $EVENTSOURCE:$EVENTCATEGORY:$EVENTID by $FILTER")),
      sender(QStringLiteral("$HOSTNAME")),
      senderEmail(QStringLiteral("$HOSTNAME@") + kPlaceholderMailDomain) {}

std::int32_t SmtpActionSettings::createSmtpTarget(const SetupSession& session, bool enable,
                                                  std::uint32_t eventFields, bool footer) {
  create(session, enable);
  writeSmtpValues(eventFields, footer);
  return position_;
}

void SmtpActionSettings::writeSmtpValues(std::uint32_t eventFields, bool footer) const {
  KeyWriter key(keyPath_);
  key.text("Charset", {});
  key.text("HtmlFont", QStringLiteral("Verdana"));
  key.text("HtmlFontsize", QStringLiteral("11px"));
  key.dword("type", 0);
  key.dword("limit", 0);
  constexpr std::uint32_t kMini[] = {0, 3, 5, 6, 7, 255, 255, 255};
  for (int i = 0; i < 8; ++i) key.dword(("mini_" + std::to_string(i)).c_str(), kMini[i]);
  key.dword("SmtpEventFields", eventFields);
  key.dword("SmtpFooter", footer ? 1 : 0);
  key.text("SmtpHostname", server);
  key.text("SmtpHostname2", server2);
  key.dword("SmtpStyle", 3);
  key.dword("SmtpImportanceHigh", 1);
  key.dword("SmtpImportanceLiteral", 0);
  key.dword("SmtpImportanceLow", 1);
  key.dword("SmtpLimit", 0);
  key.dword("SmtpMiniEmail", 0);
  key.text("SmtpPassword", password);
  key.text("SmtpPassword2", password2);
  key.dword("SmtpPort", static_cast<std::uint32_t>(port));
  key.dword("SmtpPort2", static_cast<std::uint32_t>(port2));
  key.text("SmtpRASEntry", {});
  key.dword("SmtpRASHangup", 0);
  key.text("SmtpRecipients", recipients);
  key.text("SmtpSender", sender);
  key.text("SmtpSenderEmail", senderEmail);
  key.dword("SmtpSSL", ssl ? 1 : 0);
  key.dword("SmtpSSL2", ssl2 ? 1 : 0);
  key.text("SmtpSubject", subject);
  key.text("SmtpUsername", user);
  if (logActivity >= 0) key.dword("log_activity", static_cast<std::uint32_t>(logActivity));
}

}  // namespace brellix::wizard
