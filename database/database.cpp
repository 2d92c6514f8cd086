/*
 * Keeps the state that any kind of connection shares and runs the driver's hooks in a fixed
 * sequence. connect() and disconnect() call connectImpl() and disconnectImpl() under the statement
 * and state locks, and a positive connectTime_ marks the object as connected. That same time lets
 * isStatementCurrent() reject statements left from an earlier connection. The texts, credentials
 * and prefix sit behind infoMutex_, which is held just for a copy or a move, so these methods can
 * be called with the other locks held.
 */
#include "database/database.h"

#include <algorithm>
#include <chrono>

#include "database/query_manager.h"
#include "foundation/unix_time.h"

namespace brellix::sql {

Database::Database() = default;

Database::~Database() = default;

void Database::setCredentials(const std::string& user, const std::string& password) {
  std::scoped_lock guard(infoMutex_);
  credentials_ = DbCredentials(user, password);
}

DbCredentials Database::credentials() const {
  std::scoped_lock guard(infoMutex_);
  return credentials_;
}

void Database::setTablePrefix(const std::string& prefix) {
  std::scoped_lock guard(infoMutex_);
  tablePrefix_ = prefix;
}

std::string Database::getTablePrefix() const {
  std::scoped_lock guard(infoMutex_);
  return tablePrefix_;
}

std::string Database::getDbmsName() const {
  std::scoped_lock guard(infoMutex_);
  return dbmsName_;
}

std::string Database::getLastError() const {
  std::scoped_lock guard(infoMutex_);
  return lastConnectionError_.empty() ? lastStatementError_ : lastConnectionError_;
}

void Database::touch() { lastUse_ = brellix::secondsSince1970(); }

bool Database::lock(int index, int timeoutSeconds) {
  if (index < 0 || index >= kLockCount) return false;
  if (timeoutSeconds == -1) {
    locks_[index].lock();
    return true;
  }
  // A deadline already reached fails at once, without a try.
  if (timeoutSeconds <= 0) return false;
  return locks_[index].try_lock_for(std::chrono::seconds(timeoutSeconds));
}

void Database::unlock(int index) {
  if (index < 0 || index >= kLockCount) return;
  locks_[index].unlock();
}

// With a connect time of 1000, a statement allocated at 999 belongs to an earlier connection and
// fails, while 1000 passes. After disconnect() the time is 0 and nothing passes.
bool Database::isStatementCurrent(std::int64_t allocationTime) const {
  std::scoped_lock guard(stateMutex_);
  const auto connected = connectTime_.load();
  return connected > 0 && allocationTime >= connected;
}

bool Database::connect() {
  // Lock 3 before the state lock: a running statement takes them in this order too.
  std::scoped_lock statement(locks_[kStatementLock]);
  std::scoped_lock state(stateMutex_);
  // A thread that waited while another one connected finds the work done here.
  if (connectTime_.load() > 0) return true;
  if (!connectImpl()) return false;
  // Set before readServerVersion(), whose query runs through this object and must find it
  // connected.
  connectTime_ = brellix::secondsSince1970();
  clearErrors();
  readServerVersion();
  return true;
}

bool Database::disconnect(bool statementLockHeld) {
  // When the caller holds lock 3, this stays unlocked and its destructor releases nothing.
  std::unique_lock<RecursiveTimedMutex> statement(locks_[kStatementLock], std::defer_lock);
  if (!statementLockHeld) statement.lock();
  std::scoped_lock state(stateMutex_);
  {
    std::scoped_lock list(locks_[kQueryListLock]);
    // Statements belong to the connection handle, so they are closed before disconnectImpl() frees
    // it.
    for (auto* query : queries_) query->close();
  }
  const bool result = disconnectImpl(false);
  // Reset only now, because disconnectImpl() may still ask isConnected().
  connectTime_ = 0;
  return result;
}

void Database::attachQueryManager(QueryManager* query) {
  std::scoped_lock list(locks_[kQueryListLock]);
  if (std::find(queries_.begin(), queries_.end(), query) == queries_.end()) {
    queries_.push_back(query);
  }
}

void Database::detachQueryManager(QueryManager* query) {
  std::scoped_lock list(locks_[kQueryListLock]);
  queries_.erase(std::remove(queries_.begin(), queries_.end(), query), queries_.end());
}

void Database::setType(DatabaseType type, std::string dbmsName) {
  type_ = type;
  std::scoped_lock guard(infoMutex_);
  dbmsName_ = std::move(dbmsName);
}

void Database::recordConnectionError(std::string text, std::int32_t returnCode) {
  lastReturnCode_ = returnCode;
  std::scoped_lock guard(infoMutex_);
  lastConnectionError_ = std::move(text);
}

void Database::recordStatementError(std::string text) {
  std::scoped_lock guard(infoMutex_);
  lastStatementError_ = std::move(text);
}

void Database::clearErrors() {
  std::scoped_lock guard(infoMutex_);
  lastConnectionError_.clear();
  lastStatementError_.clear();
}

}  // namespace brellix::sql
