#include "database/query_parameter.h"

#include <utility>

namespace brellix::sql {

QueryParameter::QueryParameter(std::string columnName, std::uint16_t parameterFlags)
    : flags(parameterFlags), name(std::move(columnName)) {
  if ((flags & (Literal | Bind)) == 0) flags |= Bind;
  unquoted = (flags & Unquoted) != 0;
}

}  // namespace brellix::sql
