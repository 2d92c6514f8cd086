#include "database/db_credentials.h"

#include <string.h>

#include <utility>

namespace brellix::sql {

void wipeSecret(std::string& text) {
  // explicit_bzero is not removed as a dead store before the release of the buffer.
  ::explicit_bzero(text.data(), text.size());
  text.clear();
}

DbCredentials::DbCredentials(std::string user, std::string password)
    : user_(std::move(user)), password_(std::move(password)) {}

DbCredentials::DbCredentials(DbCredentials&& other) : DbCredentials(other) {
  wipeSecret(other.user_);
  wipeSecret(other.password_);
}

DbCredentials& DbCredentials::operator=(const DbCredentials& other) {
  if (this != &other) {
    wipeSecret(user_);
    wipeSecret(password_);
    user_ = other.user_;
    password_ = other.password_;
  }
  return *this;
}

DbCredentials& DbCredentials::operator=(DbCredentials&& other) {
  if (this != &other) {
    *this = static_cast<const DbCredentials&>(other);
    wipeSecret(other.user_);
    wipeSecret(other.password_);
  }
  return *this;
}

DbCredentials::~DbCredentials() {
  wipeSecret(user_);
  wipeSecret(password_);
}

}  // namespace brellix::sql
