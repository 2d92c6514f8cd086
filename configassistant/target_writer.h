#pragma once

#include <QString>
#include <cstdint>

#include "configassistant/secret_text.h"

namespace brellix::wizard {

class RegistryWrites;

// One action ("target") key of the agent under "SOFTWARE\brellix\Corvane\Targets": the values
// every action has, and those of a database action. Every write goes through `writes`, which
// notes each one that fails. GUI thread.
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
  void setConnectionString(const SecretText& text) { connectionString_ = text; }
  void setTablePrefix(const QString& prefix) { tablePrefix_ = prefix; }

  // Opens the key, creating it when missing.
  bool createKey(RegistryWrites& writes) const;
  // "backup_count", "enable", "ID", "Position", "guid", "uuid".
  void writeCommonValues(RegistryWrites& writes, bool enable) const;
  // Takes the next free action position, creates the key and writes the common values; false
  // (the reason noted in `writes`) when the agent's configuration cannot be read or the key not
  // created, in which case nothing is written.
  bool create(RegistryWrites& writes, bool enable);
  void writeDatabaseValues(RegistryWrites& writes) const;
  bool createDatabaseTarget(RegistryWrites& writes);
  // "ODBC_ConnectionString_Temp" (the key is created when missing).
  void writeTemporaryConnectionString(RegistryWrites& writes) const;

 protected:
  std::string key() const;

  QString keyPath_;
  QString name_;
  std::int32_t position_ = 0;
  SecretText connectionString_;
  QString tablePrefix_;
};

// The values of one e-mail action.
class SmtpActionSettings : public TargetWriter {
 public:
  SmtpActionSettings();

  // Creates the action and writes the e-mail values.
  bool createSmtpTarget(RegistryWrites& writes, bool enable, std::uint32_t eventFields,
                        bool footer);
  void writeSmtpValues(RegistryWrites& writes, std::uint32_t eventFields, bool footer) const;

  QString server;
  QString server2;
  QString subject;
  QString recipients;
  QString user;
  SecretText password;
  SecretText password2;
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
