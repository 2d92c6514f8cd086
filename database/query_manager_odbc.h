#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "database/odbc_handle.h"
#include "database/query_manager.h"

namespace brellix::sql {

class DatabaseOdbc;

// The statements of a text separated by ";" outside quoted strings and names; empty ones are
// left out.
std::vector<std::string> splitStatements(const std::string& text);

// The QueryManager over one ODBC statement handle: binds values (texts as UTF-16), executes
// with SQLExecDirectW, fetches rows with SQLGetData (texts whole, whatever their length, and
// NULL as NULL) and describes result columns. The statement handle is allocated by the first
// run after construction, close() or a reconnect and reused while the connection lasts.
class QueryManagerOdbc : public QueryManager {
 public:
  ~QueryManagerOdbc() override;

  bool fetch() override;
  int getColumnCount() override;
  ColumnDefinition describeColumn(int columnNumber) override;
  std::int64_t getRowCount() override;

 protected:
  bool execute() override;
  void freeStatement() override;

 private:
  friend class DatabaseOdbc;
  explicit QueryManagerOdbc(DatabaseOdbc& database);

  struct ParameterBinding;

  void* getStatement();
  bool bindParameters();
  bool bindOne(const QueryParameter& parameter, int number);
  // Reads one text column whole; false on failure. null tells a NULL value.
  bool readText(int column, std::u16string& value, bool& null);
  // Records a failed statement call and returns its error text.
  std::string recordFailure(std::int32_t returnCode);

  DatabaseOdbc& odbc_;
  odbc::Handle statement_;
  std::vector<std::unique_ptr<ParameterBinding>> bindings_;
};

}  // namespace brellix::sql
