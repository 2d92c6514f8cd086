/*
 * Builds the web reports' first XML configuration from the wizard's values and puts it in place in
 * one step. writeWebReportsConfig gathers the settings in a list, root elements first, then walks
 * the list to write the XML into a QSaveFile. The target changes only at commit(), so any return
 * before that leaves it as it was. The result is an empty string for success and for a file left
 * alone, or an error text.
 */
#include "configassistant/web_reports_config.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>
#include <QXmlStreamWriter>
#include <map>
#include <string>

#include "database/connection_string.h"

namespace brellix::wizard {
namespace {

// A code not listed here, such as 0 or 5, gives an empty string, and the dbType element is then
// written without text.
QString databaseKindName(std::int32_t dbType) {
  switch (dbType) {
    case 2:
      return QStringLiteral("Microsoft SQL Server");
    case 3:
      return QStringLiteral("MySQL");
    case 4:
      return QStringLiteral("Oracle");
    case 6:
      return QStringLiteral("PostgreSQL");
    default:
      return {};
  }
}

}  // namespace

WebReportsConfigWriter::WebReportsConfigWriter(QString filePath) : filePath_(std::move(filePath)) {}

QString WebReportsConfigWriter::configurationPath(const QString& webReportsLocation) {
  return QDir(webReportsLocation).filePath(QStringLiteral("conf/configuration.xml"));
}

bool WebReportsConfigWriter::needsConfiguration(const QString& webReportsLocation) {
  const QFileInfo info(configurationPath(webReportsLocation));
  // An empty file counts as missing, matching the size test with which writeWebReportsConfig
  // decides whether to write.
  return !info.exists() || info.size() == 0;
}

QString WebReportsConfigWriter::serverFromConnectionString(const QString& connectionString) {
  // Through the brace-aware parser, so a value holding ";" or "=" is not taken apart.
  const auto entries = sql::ConnectionStringParser::parseEntries(connectionString.toStdString());
  const auto found = entries.find("server");
  if (found == entries.end()) return {};
  QString server = QString::fromStdString(found->second);
  // First the instance is cut off, then the port: "db1\\SQLEXPRESS,1433" becomes "db1", and so
  // does "db1,1433".
  server = server.section(QLatin1Char('\\'), 0, 0);
  server = server.section(QLatin1Char(','), 0, 0);
  return server;
}

// The order of the calls is the order in the document. Root settings have to come before the first
// profile setting, because the profile element, once opened, stays open to the end of the list.
void WebReportsConfigWriter::addSettingElement(const QString& name, const QString& value,
                                               bool inRoot) {
  settings_.push_back({name, value, inRoot});
}

QString WebReportsConfigWriter::writeWebReportsConfig(
    const QString& webConnectionString, const QString& schema, const QString& smtpServer,
    std::uint32_t smtpPort, bool smtpSsl, const QString& defaultSender, const QString& dbName,
    const QString& webDbPassword, const QString& dbPort, const QString& dbInstance, bool dbSsl,
    std::int32_t dbType) {
  // size() is 0 for a missing file, so both a missing and an empty one go on to be written.
  if (QFileInfo(filePath_).size() > 0) return {};

  // Starts from an empty list, so a second call on the same writer doesn't repeat the first call's
  // elements.
  settings_.clear();
  addSettingElement(QStringLiteral("debugSQL"), QStringLiteral("false"), true);
  addSettingElement(QStringLiteral("logLevel"), QStringLiteral("ERROR"), true);
  const QString kTrue = QStringLiteral("true");
  // An empty value still gets its element, so smtpUser and smtpPassword appear in the file without
  // text.
  const std::pair<const char*, QString> settings[] = {
      {"dbName", dbName},
      {"dbPassword", webDbPassword},
      {"dbPort", dbPort},
      {"dbInstance", dbInstance},
      {"dbSSL", dbSsl ? kTrue : QStringLiteral("false")},
      {"dbSchema", schema},
      {"dbServer", serverFromConnectionString(webConnectionString)},
      {"dbType", databaseKindName(dbType)},
      {"dbUTC", kTrue},
      {"dbUser", QStringLiteral("corvane_web")},
      {"defaultProfile", kTrue},
      {"header", QStringLiteral("Corvane")},
      {"language", QStringLiteral("en")},
      {"name", QStringLiteral("DEFAULT")},
      {"smtpDefaultSender", defaultSender},
      {"smtpPassword", {}},
      {"smtpPort", QString::number(smtpPort)},
      {"smtpSSL", smtpSsl ? QStringLiteral("ssl") : QStringLiteral("clear")},
      {"smtpServer", smtpServer},
      {"smtpUser", {}},
      {"title", QStringLiteral("Corvane")},
  };
  for (const auto& [name, value] : settings) {
    addSettingElement(QString::fromLatin1(name), value, false);
  }
  QSaveFile file(filePath_);
  // Its path, which the file's error text does not name, and why.
  auto cannotWrite = [&file] {
    return QStringLiteral("Error: Cannot write file: ") + file.fileName() + QStringLiteral(": ") +
           file.errorString();
  };
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
    return cannotWrite();
  }
  // The mode is narrowed on the temporary file before anything is written, so the password never
  // sits in a file that others can read. The rename at commit() carries the mode along.
  if (!file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
    file.cancelWriting();
    return cannotWrite();
  }
  QXmlStreamWriter xml(&file);
  xml.setAutoFormatting(true);
  xml.setAutoFormattingIndent(4);
  xml.setCodec("UTF-8");
  // The false is written as standalone="no" in the XML declaration.
  xml.writeStartDocument(QStringLiteral("1.0"), false);
  xml.writeStartElement(QStringLiteral("configuration"));
  xml.writeAttribute(QStringLiteral("version"), QStringLiteral("1"));
  xml.writeAttribute(QStringLiteral("setupMode"), QStringLiteral("true"));
  xml.writeAttribute(QStringLiteral("autoIncrement"), QStringLiteral("1"));
  bool inProfile = false;
  for (const Setting& setting : settings_) {
    // The first setting outside the root opens the one webprofiles element, and the flag keeps
    // later ones from opening another.
    if (!setting.inRoot && !inProfile) {
      xml.writeStartElement(QStringLiteral("webprofiles"));
      xml.writeAttribute(QStringLiteral("id"), QStringLiteral("1"));
      inProfile = true;
    }
    xml.writeStartElement(setting.name);
    // writeCharacters escapes markup, so a password such as a<b&c is stored as a&lt;b&amp;c and
    // reads back unchanged.
    xml.writeCharacters(setting.value);
    xml.writeEndElement();
  }
  // Closes webprofiles if it was opened; the next call closes configuration.
  if (inProfile) xml.writeEndElement();
  xml.writeEndElement();
  xml.writeEndDocument();
  if (xml.hasError()) {
    file.cancelWriting();
    return cannotWrite();
  }
  // Only here does the new file take the target's name. commit() also fails when an earlier write
  // to the file did.
  if (!file.commit()) return cannotWrite();
  return {};
}

}  // namespace brellix::wizard
