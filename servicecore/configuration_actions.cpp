/*
 * Reads the configured actions from the registry into a list of entries and answers queries on
 * that list. readActions walks the subkeys of the targets node and, by the type number, creates
 * one settings object and has the matching reader fill it. The readers swallow errors, so an entry
 * can hold incomplete settings; isConfigured tells whether they are usable. The queries work on
 * the entries of the last reading and do not touch the registry.
 */
#include "servicecore/configuration_actions.h"

#include <algorithm>
#include <exception>

#include "foundation/data_node.h"
#include "servicecore/registry_reading.h"
#include "servicecore/text_utilities.h"

namespace brellix::corvane::configuration {
namespace {

namespace rr = registry_reading;

void readSmtp(const DataNode& node, ActionSmtp& smtp) {
  try {
    smtp.sender = rr::text(node, QStringLiteral("SmtpSender"));
    smtp.senderEmail = rr::text(node, QStringLiteral("SmtpSenderEmail"));
    smtp.recipients = rr::text(node, QStringLiteral("SmtpRecipients"));
    smtp.subject = rr::text(node, QStringLiteral("SmtpSubject"));
  } catch (const std::exception&) {
    // The first missing value ends the reading; the rest stay empty.
  }
}

void readSyslog(const DataNode& node, ActionSyslog& syslog) {
  try {
    syslog.host = rr::text(node, QStringLiteral("SyslogHost"));
    syslog.port = rr::low16(node, QStringLiteral("SyslogPort"));
    syslog.prefix = rr::text(node, QStringLiteral("SyslogPrefix"));
    // Any non-zero number becomes 1, so a stored 5 still passes the test for 0 or 1 in
    // isConfigured. A value missing earlier skips this line and leaves useTcp at 0.
    if (rr::dword(node, QStringLiteral("SyslogUseTCP")) != 0) syslog.useTcp = 1;
  } catch (const std::exception&) {
    // As for e-mail.
  }
}

// Two separate try blocks, so that a missing connection string does not stop the reading of the
// other values. A non-empty connection string wins, and the data source name, user and password
// are then not read at all.
void readDatabase(const DataNode& node, ActionDatabase& database) {
  try {
    database.connectionString = rr::text(node, QStringLiteral("ODBC_ConnectionString"));
  } catch (const std::exception&) {
    // Optional: without it the action connects through a data source name.
  }
  try {
    if (!database.connectionString.isEmpty()) {
      database.connectionMode = 1;
    } else {
      database.connectionMode = 0;
      database.dataSourceName = rr::text(node, QStringLiteral("ODBC_Dsn"));
      database.userName = rr::text(node, QStringLiteral("ODBC_Username"));
      std::string password = rr::text(node, QStringLiteral("ODBC_Password")).toStdString();
      database.password = password;
      wipeString(password);
    }
    database.tablePrefix = rr::text(node, QStringLiteral("ODBC_TablePrefix"));
    // The dot lets the prefix be put directly before a table name: "dbo" becomes "dbo.". An empty
    // prefix stays empty, without a lone dot.
    if (!database.tablePrefix.isEmpty()) database.tablePrefix += QLatin1Char('.');
  } catch (const std::exception&) {
    // The first missing value ends the reading; the rest stay empty.
  }
}

}  // namespace

bool ActionSmtp::isConfigured() const {
  return !sender.isEmpty() && !recipients.isEmpty() && !senderEmail.isEmpty() && !subject.isEmpty();
}

bool ActionSyslog::isConfigured() const {
  // A port that was never read is still 0 and makes the action unconfigured.
  return !host.isEmpty() && port > 0 && (useTcp == 0 || useTcp == 1);
}

bool ActionDatabase::isConfigured() const {
  return !dataSourceName.isEmpty() || !connectionString.isEmpty();
}

Actions::Actions(const std::shared_ptr<DataNode>& rootNode)
    : targetsNode_(rr::child(*rootNode, QStringLiteral("Targets"))) {}

// The names are listed before the old entries are cleared, so a failed listing loses nothing.
// After that point each action stands alone: one that cannot be read is skipped and the others are
// still added.
void Actions::readActions() {
  if (!targetsNode_) return;
  QStringList names;
  try {
    names = targetsNode_->getNodeNames();
  } catch (const std::exception&) {
    return;  // the previous entries stay
  }
  entries_.clear();
  for (const QString& name : names) {
    ActionEntry entry;
    entry.name = name;
    std::shared_ptr<DataNode> node;
    try {
      node = rr::child(*targetsNode_, name);
      entry.type = static_cast<std::int32_t>(rr::dword(*node, QStringLiteral("type")));
      entry.position = static_cast<std::int32_t>(rr::dword(*node, QStringLiteral("Position")));
      entry.enabled = rr::dword(*node, QStringLiteral("enable")) != 0;
    } catch (const std::exception&) {
      continue;  // an action without its three numbers is left out
    }
    try {
      entry.uuid = uuidFromQString(rr::text(*node, QStringLiteral("uuid")));
    } catch (const std::exception&) {
      // An action without a usable id still gets one, but it is not written back here, so it
      // should not be relied on to stay the same after the next reading.
      entry.uuid = newUuid();
    }
    switch (entry.type) {
      case ActionEntry::kTypeDatabase:
        entry.database = std::make_shared<ActionDatabase>();
        readDatabase(*node, *entry.database);
        break;
      case ActionEntry::kTypeEmail:
        entry.email = std::make_shared<ActionSmtp>();
        readSmtp(*node, *entry.email);
        break;
      case ActionEntry::kTypeSyslog:
        entry.syslog = std::make_shared<ActionSyslog>();
        readSyslog(*node, *entry.syslog);
        break;
      // An entry of another type is kept without settings, so it appears in entries() and can be
      // found by name.
      default:
        break;
    }
    entries_.push_back(std::move(entry));
  }
}

namespace {

// Goes by the settings object present, not by the entry's type number. A type without settings of
// its own, such as 1, is held by no entry.
bool holdsKind(const ActionEntry& entry, std::int32_t type) {
  switch (type) {
    case ActionEntry::kTypeEmail:
      return entry.email != nullptr;
    case ActionEntry::kTypeSyslog:
      return entry.syslog != nullptr;
    case ActionEntry::kTypeDatabase:
      return entry.database != nullptr;
    default:
      return false;
  }
}

}  // namespace

std::uint32_t Actions::countActions(std::int32_t type) const {
  // Includes entries without settings: for types 0, 0, 3 and 7 the total is 4, while asking for 0
  // gives 2 and asking for 7 gives 0.
  if (type == -1) return static_cast<std::uint32_t>(entries_.size());
  return static_cast<std::uint32_t>(
      std::count_if(entries_.begin(), entries_.end(),
                    [type](const ActionEntry& e) { return holdsKind(e, type); }));
}

std::vector<ActionEntry> Actions::getActionsOfType(std::int32_t type) const {
  std::vector<ActionEntry> result;
  for (const ActionEntry& entry : entries_) {
    // Disabled and incompletely configured actions are returned too; the caller must test enabled
    // and isConfigured.
    if (holdsKind(entry, type)) result.push_back(entry);
  }
  return result;
}

ActionEntry Actions::findAction(const QString& name) const {
  for (const ActionEntry& entry : entries_) {
    if (entry.name == name) return entry;
  }
  ActionEntry notFound;
  // This is the number of entries, not the next free position: with positions 0 and 5 it is 2,
  // while nextActionPosition returns 6.
  notFound.position = static_cast<std::int32_t>(entries_.size());
  return notFound;
}

std::int32_t Actions::nextActionPosition() const {
  if (entries_.empty()) return 0;
  // Starts from a real entry rather than 0, so that negative positions count as well: a single
  // entry at -3 gives -2.
  std::int32_t highest = entries_.front().position;
  for (const ActionEntry& entry : entries_) highest = std::max(highest, entry.position);
  return highest + 1;
}

}  // namespace brellix::corvane::configuration
