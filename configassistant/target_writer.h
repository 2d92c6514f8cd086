#pragma once

#include <QString>
#include <cstdint>

namespace brellix::wizard {

class SetupSession;

// One action ("target") key of the agent under "SOFTWARE\brellix\Corvane\Targets": the values
// every action has, and those of a database action. Writes go through the registry wrapper and
// are not checked one by one: a value that cannot be written is missing afterwards. GUI thread.
class TargetWriter {
 public:
  TargetWriter() = default;
  explicit TargetWriter(const QString& name) { setName(name); }
  virtual ~TargetWriter() = default;
  TargetWriter(const TargetWriter&) = default;
  TargetWriter& operator=(const TargetWriter&) = default;

  void setName(const QString& name);
  const QString& getName() const { return name_; }
  const QString& getKeyPath() const { return keyPath_; }
  std::int32_t getPosition() const { return position_; }
  void setConnectionString(const QString& text) { connectionString_ = text; }
  void setTablePrefix(const QString& prefix) { tablePrefix_ = prefix; }

  // Opens the key, creating it when missing.
  void createKey() const;
  // "backup_count", "enable", "ID", "Position", "guid", "uuid".
  void writeCommonValues(bool enable) const;
  // Takes the next free action position, creates the key and writes the common values.
  std::int32_t create(const SetupSession& session, bool enable);
  void writeDatabaseValues() const;
  std::int32_t createDatabaseTarget(const SetupSession& session);
  // "ODBC_ConnectionString_Temp" (the key is created when missing).
  void writeTemporaryConnectionString() const;

 protected:
  QString keyPath_;
  QString name_;
  std::int32_t position_ = 0;
  QString connectionString_;
  QString tablePrefix_;
};

// The values of one e-mail action.
class SmtpActionSettings : public TargetWriter {
 public:
  SmtpActionSettings();

  // Creates the action and writes the e-mail values.
  std::int32_t createSmtpTarget(const SetupSession& session, bool enable, std::uint32_t eventFields,
                                bool footer);
  void writeSmtpValues(std::uint32_t eventFields, bool footer) const;

  QString server;
  QString server2;
  QString subject;
  QString recipients;
  QString user;
  QString password;
  QString password2;
  QString sender;
  QString senderEmail;
  std::int32_t port = 25;
  std::int32_t port2 = 25;
  bool ssl = false;
  bool ssl2 = false;
  // Written only when 0 or more.
  std::int32_t logActivity = -1;
};

}  // namespace brellix::wizard
