#pragma once

#include <string>

namespace brellix::sql {

// A user name and password pair. Every copy overwrites both texts when it is destroyed or
// assigned over, so a password does not linger in freed memory.
class DbCredentials {
 public:
  DbCredentials() = default;
  DbCredentials(std::string user, std::string password);
  DbCredentials(const DbCredentials& other) = default;
  DbCredentials(DbCredentials&& other);
  DbCredentials& operator=(const DbCredentials& other);
  DbCredentials& operator=(DbCredentials&& other);
  ~DbCredentials();

  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }
  bool isComplete() const { return !user_.empty() && !password_.empty(); }

 private:
  std::string user_;
  std::string password_;
};

}  // namespace brellix::sql
