#include "database/sql_identifier.h"

#include <algorithm>

namespace brellix::sql {
namespace {

bool isIdentifierChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool isValidIdentifier(std::string_view name) {
  if (name.empty() || isDigit(name.front())) return false;
  return std::all_of(name.begin(), name.end(), isIdentifierChar);
}

bool isValidQualifiedName(std::string_view name) {
  const auto dot = name.find('.');
  if (dot == std::string_view::npos) return isValidIdentifier(name);
  return isValidIdentifier(name.substr(0, dot)) && isValidIdentifier(name.substr(dot + 1));
}

bool isValidTablePrefix(std::string_view prefix) {
  if (prefix.empty()) return true;
  if (std::count(prefix.begin(), prefix.end(), '.') > 1) return false;
  if (prefix.front() == '.' || isDigit(prefix.front())) return false;
  return std::all_of(prefix.begin(), prefix.end(),
                     [](char c) { return isIdentifierChar(c) || c == '.'; });
}

bool isValidColumnExpression(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return isIdentifierChar(c) || c == '.' || c == '(' || c == ')';
  });
}

bool isValidColumnList(std::string_view columns) {
  std::size_t start = 0;
  while (start <= columns.size()) {
    auto end = columns.find(',', start);
    if (end == std::string_view::npos) end = columns.size();
    auto piece = columns.substr(start, end - start);
    while (!piece.empty() && piece.front() == ' ') piece.remove_prefix(1);
    while (!piece.empty() && piece.back() == ' ') piece.remove_suffix(1);
    if (!isValidIdentifier(piece)) return false;
    start = end + 1;
  }
  return true;
}

std::string escapeLiteral(std::string_view value, DatabaseType kind) {
  std::string out;
  out.reserve(value.size() + 2);
  for (char c : value) {
    if (c == '\'') out += '\'';
    // MySQL reads a backslash as an escape inside string literals by default.
    if (c == '\\' && kind == DatabaseType::MySql) out += '\\';
    out += c;
  }
  return out;
}

std::string quoteLiteral(std::string_view value, DatabaseType kind) {
  return "'" + escapeLiteral(value, kind) + "'";
}

}  // namespace brellix::sql
