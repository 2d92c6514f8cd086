#pragma once

#include <string>
#include <string_view>

#include "database/database_type.h"

namespace brellix::sql {

// Checks on names that are written bare into DDL and DML, where no parameter can stand in
// for them. Quoting is not an option: it would change their letter case on PostgreSQL.

// ASCII letters, digits and "_", not empty, not starting with a digit.
bool isValidIdentifier(std::string_view name);

// A name with at most one "." between two identifiers ("INFORMATION_SCHEMA.TABLES").
bool isValidQualifiedName(std::string_view name);

// A table prefix: empty, or identifier characters with at most one "." ("corvane.").
bool isValidTablePrefix(std::string_view prefix);

// A column or column expression written by our own code ("USER_NAME(uid)", "VERSION()").
bool isValidColumnExpression(std::string_view name);

// A column list of a column-level grant: identifiers separated by "," and blanks.
bool isValidColumnList(std::string_view columns);

// A text literal for the given kind, with its quotes: a quote (and for MySQL a backslash)
// inside the value is doubled, so the value stays data.
std::string quoteLiteral(std::string_view value, DatabaseType kind);

// The content of a literal without its quotes, escaped as quoteLiteral does.
std::string escapeLiteral(std::string_view value, DatabaseType kind);

}  // namespace brellix::sql
