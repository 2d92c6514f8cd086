/*
 * Keeps user names and passwords from outliving their holder: a move copies both texts and then
 * wipes the source.
 */
#include "database/db_credentials.h"

#include <utility>

#include "foundation/string_helpers.h"

namespace brellix::sql {

DbCredentials::DbCredentials(std::string user, std::string password)
    : user_(std::move(user)), password_(std::move(password)) {}

// The named parameter is an lvalue, so this delegates to the copy constructor and leaves the
// source intact for wiping.
DbCredentials::DbCredentials(DbCredentials&& other) : DbCredentials(other) {
  secureClear(other.user_);
  secureClear(other.password_);
}

DbCredentials& DbCredentials::operator=(const DbCredentials& other) {
  // Without this check, self-assignment would wipe the texts before copying them.
  if (this != &other) {
    secureClear(user_);
    secureClear(password_);
    user_ = other.user_;
    password_ = other.password_;
  }
  return *this;
}

DbCredentials& DbCredentials::operator=(DbCredentials&& other) {
  if (this != &other) {
    *this = static_cast<const DbCredentials&>(other);
    secureClear(other.user_);
    secureClear(other.password_);
  }
  return *this;
}

DbCredentials::~DbCredentials() {
  secureClear(user_);
  secureClear(password_);
}

}  // namespace brellix::sql
