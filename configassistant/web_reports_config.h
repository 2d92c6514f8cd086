#pragma once

#include <QString>
#include <cstdint>
#include <vector>

namespace brellix::wizard {

// Writes the web reports' first configuration, "conf/configuration.xml" below their folder,
// with the web login's database connection and the SMTP settings. An existing, non-empty file
// is never touched. The file is replaced whole (written aside, then renamed) with mode 0600,
// since it holds the web login's password.
class WebReportsConfigWriter {
 public:
  explicit WebReportsConfigWriter(QString filePath);

  // Empty when written or left alone; otherwise why the file could not be written.
  QString writeWebReportsConfig(const QString& webConnectionString, const QString& schema,
                                const QString& smtpServer, std::uint32_t smtpPort, bool smtpSsl,
                                const QString& defaultSender, const QString& dbName,
                                const QString& webDbPassword, const QString& dbPort,
                                const QString& dbInstance, bool dbSsl, std::int32_t dbType);
  void addSettingElement(const QString& name, const QString& value, bool inRoot);

  // The file's path below the web reports' folder.
  static QString configurationPath(const QString& webReportsLocation);
  // True when the file is missing or empty.
  static bool needsConfiguration(const QString& webReportsLocation);
  // The server named by the connection string's "server=" entry, without instance and port.
  static QString serverFromConnectionString(const QString& connectionString);

 private:
  struct Setting {
    QString name;
    QString value;
    bool inRoot;
  };

  QString filePath_;
  // In document order; written with a fixed attribute order, so equal settings give equal files.
  std::vector<Setting> settings_;
};

}  // namespace brellix::wizard
