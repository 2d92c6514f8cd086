#pragma once

#include <QString>
#include <boost/uuid/uuid.hpp>
#include <cstdint>
#include <memory>
#include <vector>

#include "servicecore/secret_string.h"

namespace brellix {
class DataNode;
}

namespace brellix::corvane::configuration {

// The settings of one kind of configured action.
struct ActionBase {
  virtual ~ActionBase() = default;
  // Whether the settings are complete enough to be used.
  virtual bool isConfigured() const = 0;
};

// E-mail (type 0).
struct ActionSmtp : ActionBase {
  QString sender;
  QString senderEmail;
  QString recipients;
  QString subject;
  bool isConfigured() const override;
};

// Syslog forwarding (type 2).
struct ActionSyslog : ActionBase {
  QString host;
  std::uint16_t port = 0;
  QString prefix;
  std::uint16_t useTcp = 0;
  bool isConfigured() const override;
};

// Database over ODBC (type 3).
struct ActionDatabase : ActionBase {
  // 1: a connection string is configured; 0: a data source name.
  std::int32_t connectionMode = 0;
  // "ODBC_TablePrefix" followed by "." when not empty.
  QString tablePrefix;
  QString connectionString;
  QString dataSourceName;
  QString userName;
  SecretString password;
  bool isConfigured() const override;
};

// One configured action. Copies share the settings objects.
struct ActionEntry {
  static constexpr std::int32_t kTypeEmail = 0;
  static constexpr std::int32_t kTypeSyslog = 2;
  static constexpr std::int32_t kTypeDatabase = 3;
  // The type of the entry findAction returns when no action has the name.
  static constexpr std::int32_t kTypeNotFound = 255;

  bool enabled = true;
  std::int32_t position = 0;
  QString name;
  // All zeros in the not-found entry.
  boost::uuids::uuid uuid{};
  std::shared_ptr<ActionDatabase> database;
  std::shared_ptr<ActionSmtp> email;
  std::shared_ptr<ActionSyslog> syslog;
  std::int32_t type = kTypeNotFound;
};

// The actions ("targets") configured under the subkey "Targets" of the product key, one subkey
// per action, in the registry's order. Not synchronised: the network services read and copy it
// under their configuration lock, the wizard uses it from one thread.
class Actions {
 public:
  // Opens "Targets" under the root node; throws the registry error when it cannot be opened.
  explicit Actions(const std::shared_ptr<DataNode>& rootNode);
  // No targets node: the list stays empty (the product key or "Targets" is missing).
  Actions() = default;

  // Re-reads the entries; keeps the previous ones when the subkeys cannot be listed.
  void readActions();

  // With -1 the number of entries; with 0, 2 or 3 the number holding settings of that kind.
  std::uint32_t countActions(std::int32_t type) const;
  std::vector<ActionEntry> getActionsOfType(std::int32_t type) const;
  // The first entry of exactly that name, or an entry of type 255 positioned after the others.
  ActionEntry findAction(const QString& name) const;
  // The highest position plus one; 0 for no entries.
  std::int32_t nextActionPosition() const;
  const std::vector<ActionEntry>& entries() const { return entries_; }

 private:
  std::shared_ptr<DataNode> targetsNode_;
  std::vector<ActionEntry> entries_;
};

}  // namespace brellix::corvane::configuration
