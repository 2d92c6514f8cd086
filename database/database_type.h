#pragma once

#include <cstdint>

namespace brellix::sql {

// The kind of database server a connection reached; the codes are shared by every class of
// the database layer and by the wizard's state (1 is not used).
enum class DatabaseType : std::int32_t {
  NotDetected = 0,
  SqlServer = 2,
  MySql = 3,
  Oracle = 4,
  Access = 5,
  PostgreSql = 6,
};

}  // namespace brellix::sql
