#include "servicecore/user_account.h"

#include <boost/uuid/uuid_io.hpp>
#include <utility>

#include "foundation/string_utilities.h"

namespace brellix {

UserAccount::UserAccount(std::string name, std::int32_t kind, std::string id)
    : name(std::move(name)), kind(kind), id(std::move(id)) {
  if (this->id.empty()) this->id = generateUuidString();
}

namespace snmp {

SnmpUser::SnmpUser() : UserAccount(std::string(), kSnmpCredentials, std::string()) {}

SnmpUser::~SnmpUser() {
  // The members would wipe themselves; doing it here first keeps the order explicit: both
  // passwords are blank before any text of the record is released.
  authPassword.wipe();
  privPassword.wipe();
}

}  // namespace snmp
}  // namespace brellix
