#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "database/column_definition.h"

class QDomDocument;
class QDomElement;

namespace brellix::sql::parser {

struct IndexColumn {
  std::string name;
  bool descending = false;
};

struct IndexDefinition {
  std::string name;
  std::int16_t type = 0;  // 1 CLUSTERED, 2 UNIQUE
  std::int16_t fillFactor = 0;
  std::vector<IndexColumn> columns;
  bool unique = false;
  bool drop = false;
};

struct ViewDefinition {
  std::string name;
  std::vector<std::string> columns;
};

struct PermissionGrant {
  // One user and that user's permission names ("INSERT", "SELECT", ...).
  std::map<std::string, std::vector<std::string>> userPermissions;
  // Empty for a table or view grant; the column of a column-level or sequence grant.
  std::string columns;
  int objectKind = kGrantOnTable;
};

// Reads the schema file ("schema.xml") into a DOM document and answers the schema loader's
// questions about its tables. Lenient: missing attributes take defaults, unknown elements are
// ignored, and a name that is not in the file gives empty lists. Read-only; used by one
// thread at a time.
class XmlParser {
 public:
  explicit XmlParser(std::string fileName);
  ~XmlParser();
  XmlParser(const XmlParser&) = delete;
  XmlParser& operator=(const XmlParser&) = delete;

  // False when the file cannot be opened, is empty, is not well-formed XML or nests elements
  // deeper than 32 levels; loadError() then names the file and, for its content, the place.
  bool load();
  // What load() found wrong, for the error log.
  const std::string& loadError() const { return loadError_; }

  std::vector<std::string> listTables() const;
  std::vector<ColumnDefinition> readColumns(const std::string& table) const;
  std::vector<IndexDefinition> readIndexes(const std::string& table) const;
  std::vector<ViewDefinition> readViews(const std::string& table) const;
  std::vector<PermissionGrant> readViewPermissions(const std::string& table,
                                                   const std::string& view) const;
  std::vector<PermissionGrant> readTablePermissions(const std::string& table) const;

 private:
  QDomElement findTable(const std::string& name) const;
  QDomElement findView(const std::string& table, const std::string& view) const;

  std::string fileName_;
  std::string loadError_;
  std::unique_ptr<QDomDocument> document_;
};

}  // namespace brellix::sql::parser
