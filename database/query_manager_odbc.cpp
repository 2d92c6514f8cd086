/*
 * Runs the statements of a query object through ODBC and copies the fetched rows into the caller's
 * variables. execute() gets a statement handle, binds the marked parameters, sends the text and,
 * when the connection turns out to be lost, disconnects the database so that the next run starts
 * anew. fetch() then reads the columns of one row in the order of the data parameters. The handle,
 * the bindings and the parameter lists belong together: the driver keeps addresses into them from
 * binding until the statement has run. Freeing and fetching take the database's statement lock
 * themselves, while execute() relies on run() holding it.
 */
#include "database/query_manager_odbc.h"

#include <sql.h>
#include <sqlext.h>

#include "database/database_odbc.h"
#include "database/text_codec.h"
#include "foundation/unix_time.h"

namespace brellix::sql {

// Cuts a text at the semicolons outside quotes and drops the pieces that hold only white space:
// "a;b; " gives "a" and "b", while "'x;y'" stays whole. A quote that is not closed makes the rest
// of the text one piece.
std::vector<std::string> splitStatements(const std::string& text) {
  std::vector<std::string> statements;
  std::string current;
  char quote = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    current += c;
    if (quote != 0) {
      // A backslash takes the next character with it, so an escaped quote does not end the string.
      // Between backticks a backslash is an ordinary character.
      if (c == '\\' && quote != '`' && i + 1 < text.size()) {
        current += text[++i];
      } else if (c == quote) {
        quote = 0;  // a doubled quote closes and reopens, which reads the same
      }
    } else if (c == '\'' || c == '"' || c == '`') {
      quote = c;
    } else if (c == ';') {
      // The semicolon was appended above with every other character and is not part of the
      // statement.
      current.pop_back();
      if (current.find_first_not_of(" \t\r\n") != std::string::npos) statements.push_back(current);
      current.clear();
    }
  }
  if (current.find_first_not_of(" \t\r\n") != std::string::npos) statements.push_back(current);
  return statements;
}

// What the driver needs for one bound parameter. It reads the value and the indicator only when
// the statement runs, so each binding is allocated on its own and keeps its address while the
// vector grows.
struct QueryManagerOdbc::ParameterBinding {
  SQLSMALLINT cType = 0;
  SQLSMALLINT sqlType = 0;
  SQLULEN columnSize = 0;
  SQLPOINTER value = nullptr;
  SQLLEN indicator = 0;
  SQL_TIMESTAMP_STRUCT timestamp{};
  std::u16string text;
};

QueryManagerOdbc::QueryManagerOdbc(DatabaseOdbc& database)
    : QueryManager(database), odbc_(database) {}

QueryManagerOdbc::~QueryManagerOdbc() {
  // Leave the database's list first, so that a disconnect on another thread no longer
  // reaches this half-destroyed object.
  database_.detachQueryManager(this);
  // Called here while the object still is a QueryManagerOdbc, so that close() reaches this class's
  // freeStatement().
  close();
  bindings_.clear();
}

std::string QueryManagerOdbc::recordFailure(std::int32_t returnCode) {
  // checkReturn() has to go first, so that lastOdbcError() speaks of this failure and not of an
  // earlier one.
  odbc_.checkReturn(returnCode, odbc::HandleType::Statement, statement_.get());
  return odbc_.lastOdbcError().toString(returnCode);
}

void* QueryManagerOdbc::getStatement() {
  if (statement_ && database_.isStatementCurrent(statementTime_)) return statement_.get();
  // The old handle goes before connect(), because freeStatement() chooses between freeing and
  // merely forgetting it by isConnected(), which must still describe the state before the
  // reconnect.
  if (statement_) freeStatement();
  if (!database_.connect()) return nullptr;
  SQLHANDLE handle = SQL_NULL_HANDLE;
  const SQLRETURN rc = SQLAllocHandle(SQL_HANDLE_STMT, odbc_.connectionHandle(), &handle);
  if (!SQL_SUCCEEDED(rc)) {
    lastError_ = "Unable to allocate a statement handle (" + std::to_string(rc) + ")";
    odbc_.checkReturn(rc, odbc::HandleType::Connection, odbc_.connectionHandle());
    return nullptr;
  }
  statement_ = odbc::Handle(odbc::HandleType::Statement, handle);
  statementTime_ = brellix::secondsSince1970();
  return handle;
}

bool QueryManagerOdbc::bindOne(const QueryParameter& p, int number) {
  auto binding = std::make_unique<ParameterBinding>();
  auto& b = *binding;
  bool null = p.isNull;
  switch (p.valueType) {
    case ValueType::Int32:
    case ValueType::Int32Ref:
      b.cType = SQL_C_SLONG;
      b.sqlType = SQL_INTEGER;
      b.columnSize = 10;
      // For an inline value the address lies inside the parameter itself, so p must be the element
      // of the list and not a temporary copy. The const_cast only suits the ODBC signature; an
      // input parameter is not written to.
      b.value = p.valueType == ValueType::Int32 ? const_cast<std::int32_t*>(&p.intValue) : p.intRef;
      null = null || b.value == nullptr;
      break;
    case ValueType::UInt32:
    case ValueType::UInt32Ref:
      // Values above 2^31 do not fit a signed INTEGER parameter.
      b.cType = SQL_C_ULONG;
      b.sqlType = SQL_BIGINT;
      b.columnSize = 19;
      b.value =
          p.valueType == ValueType::UInt32 ? const_cast<std::uint32_t*>(&p.uintValue) : p.uintRef;
      null = null || b.value == nullptr;
      break;
    case ValueType::Text:
    case ValueType::TextRef:
    case ValueType::TextResult:
    case ValueType::WideText:
    case ValueType::WideTextRef: {
      const std::string* utf8 =
          p.valueType == ValueType::Text ? &p.text
          : (p.valueType == ValueType::WideText || p.valueType == ValueType::WideTextRef)
              ? nullptr
              : p.textRef;
      if (p.valueType == ValueType::WideText) {
        b.text = p.wideText;
      } else if (p.valueType == ValueType::WideTextRef) {
        if (p.wideTextRef != nullptr) b.text = *p.wideTextRef;
        null = null || p.wideTextRef == nullptr;
      } else if (utf8 != nullptr) {
        b.text = toUtf16(*utf8);
      } else {
        null = true;
      }
      b.cType = SQL_C_WCHAR;
      b.sqlType = SQL_WVARCHAR;
      // The size counts characters and the indicator below counts bytes: "abc" gives 3 and 6. An
      // empty text still reports 1, since drivers may reject a size of 0.
      b.columnSize = b.text.empty() ? 1 : b.text.size();
      b.value = b.text.data();
      b.indicator = static_cast<SQLLEN>(b.text.size() * sizeof(char16_t));
      break;
    }
    case ValueType::DateTime:
    case ValueType::DateTimeRef: {
      const SqlDateTime* value = p.valueType == ValueType::DateTime ? &p.dateTime : p.dateTimeRef;
      if (value != nullptr) {
        b.timestamp.year = value->year;
        b.timestamp.month = static_cast<SQLUSMALLINT>(value->month);
        b.timestamp.day = static_cast<SQLUSMALLINT>(value->day);
        b.timestamp.hour = static_cast<SQLUSMALLINT>(value->hour);
        b.timestamp.minute = static_cast<SQLUSMALLINT>(value->minute);
        b.timestamp.second = static_cast<SQLUSMALLINT>(value->second);
      }
      null = null || value == nullptr;
      b.cType = SQL_C_TYPE_TIMESTAMP;
      b.sqlType = SQL_TYPE_TIMESTAMP;
      // The length of "yyyy-mm-dd hh:mm:ss"; the fraction of the second stays 0.
      b.columnSize = 19;
      b.value = &b.timestamp;
      break;
    }
    case ValueType::Double:
      b.cType = SQL_C_DOUBLE;
      b.sqlType = SQL_DOUBLE;
      b.columnSize = 15;
      b.value = const_cast<double*>(&p.doubleValue);
      break;
    case ValueType::Int64:
      b.cType = SQL_C_SBIGINT;
      b.sqlType = SQL_BIGINT;
      b.columnSize = 19;
      b.value = const_cast<std::int64_t*>(&p.int64Value);
      break;
    // A Bool is refused before anything is bound, and the caller then gives up the whole
    // statement.
    case ValueType::Bool:
      lastError_ =
          "The value of \"" + p.name + "\" is a Bool, which cannot be bound; write it as a literal";
      return false;
  }
  const SQLLEN bufferLength = b.cType == SQL_C_WCHAR ? b.indicator : 0;
  if (b.cType != SQL_C_WCHAR) b.indicator = 0;
  // Set last, because NULL must win over the text length or the 0 stored before; the driver then
  // ignores the value pointer.
  if (null) b.indicator = SQL_NULL_DATA;
  const SQLRETURN rc =
      SQLBindParameter(statement_.get(), static_cast<SQLUSMALLINT>(number), SQL_PARAM_INPUT,
                       b.cType, b.sqlType, b.columnSize, 0, b.value, bufferLength, &b.indicator);
  // Moving the unique_ptr leaves the binding itself where it is, so the addresses just given to
  // the driver stay valid.
  bindings_.push_back(std::move(binding));
  if (!SQL_SUCCEEDED(rc)) {
    lastError_ = recordFailure(rc);
    return false;
  }
  return true;
}

bool QueryManagerOdbc::bindParameters() {
  // The driver drops its old addresses before the bindings they point into are destroyed.
  SQLFreeStmt(statement_.get(), SQL_RESET_PARAMS);
  bindings_.clear();
  int number = 1;
  // Markers are numbered from 1 in the order in which they stand in the text, values before
  // conditions: an Update with two bound values and one bound condition uses 1, 2 and 3. Literals
  // stand in the text itself and take no number. For a Select the data parameters are result
  // columns, so they are not bound.
  if (queryType_ == QueryType::Insert || queryType_ == QueryType::Update) {
    for (const auto& parameter : dataParameters_) {
      if ((parameter.flags & Bind) != 0 && (parameter.flags & Literal) == 0) {
        if (!bindOne(parameter, number++)) return false;
      }
    }
  }
  for (const auto& parameter : conditions_) {
    if ((parameter.flags & Bind) != 0 && (parameter.flags & Literal) == 0) {
      if (!bindOne(parameter, number++)) return false;
    }
  }
  return true;
}

bool QueryManagerOdbc::execute() {
  if (getStatement() == nullptr) {
    if (lastError_.empty()) lastError_ = database_.getLastError();
    return false;
  }
  // Closes a cursor left open by an earlier run on this handle; executing again with one open
  // would fail as an invalid cursor state.
  SQLFreeStmt(statement_.get(), SQL_CLOSE);
  if (!bindParameters()) return false;
  if (refuseMassModification()) return false;
  // MariaDB's driver runs one statement per call; the builders write several for one query.
  std::vector<std::string> statements;
  // Bound parameters are numbered over the whole text, so a text with bindings is sent in one
  // piece.
  if (database_.getType() == DatabaseType::MySql && bindings_.empty()) {
    statements = splitStatements(sqlText_);
  }
  // Also reached when splitting found nothing but separators; the text then goes to the server as
  // it is.
  if (statements.empty()) statements.push_back(sqlText_);
  SQLRETURN rc = SQL_SUCCESS;
  for (const auto& statement : statements) {
    auto text = toUtf16(statement);
    rc = SQLExecDirectW(statement_.get(), reinterpret_cast<SQLWCHAR*>(text.data()), SQL_NTS);
    // SQL_NO_DATA passes as a success here, as ODBC 3 returns it for an Update or Delete that
    // touched no row.
    if (!odbc::isSuccess(rc)) break;
    // The results of all but the last statement are discarded; the last one's stay open for
    // fetch().
    if (&statement != &statements.back()) SQLFreeStmt(statement_.get(), SQL_CLOSE);
  }
  if (odbc::isSuccess(rc)) {
    lastError_.clear();
    database_.clearLastError();
    return true;
  }
  // The diagnostics are read and copied before a possible disconnect, which frees the handle they
  // hang on. close() does not touch lastError_, so the message survives that too.
  lastError_ = recordFailure(rc);
  const auto error = odbc_.lastOdbcError();
  if (error.isConnectionLost() || odbc_.isConnectionDead()) {
    // Closes every query object of the database, this one too; the next run reconnects.
    database_.disconnect(true);
  }
  return false;
}

// SQLGetData hands out a long text in pieces, each call going on where the last one stopped. The
// buffer takes 1023 characters and a closing zero. With two-byte characters, a text of 1500 first
// reports 3000 bytes, more than fits, so 1023 are taken; the second call reports 954 bytes, giving
// the other 477.
bool QueryManagerOdbc::readText(int column, std::u16string& value, bool& null) {
  value.clear();
  null = false;
  SQLWCHAR buffer[1024];
  for (;;) {
    SQLLEN indicator = 0;
    const SQLRETURN rc = SQLGetData(statement_.get(), static_cast<SQLUSMALLINT>(column),
                                    SQL_C_WCHAR, buffer, sizeof buffer, &indicator);
    if (rc == SQL_NO_DATA) return true;
    if (!SQL_SUCCEEDED(rc)) {
      lastError_ = recordFailure(rc);
      return false;
    }
    if (indicator == SQL_NULL_DATA) {
      null = true;
      return true;
    }
    const std::size_t capacity = sizeof buffer / sizeof buffer[0] - 1;
    std::size_t count = capacity;
    // The indicator is the length left before this call, not the length delivered; when it is
    // unknown or too large, the buffer is full.
    if (indicator != SQL_NO_TOTAL &&
        static_cast<std::size_t>(indicator) / sizeof(SQLWCHAR) <= capacity) {
      count = static_cast<std::size_t>(indicator) / sizeof(SQLWCHAR);
    }
    for (std::size_t i = 0; i < count; ++i) value += static_cast<char16_t>(buffer[i]);
    // SQL_SUCCESS means that the rest fitted; SQL_SUCCESS_WITH_INFO leads to another call, which
    // ends with SQL_NO_DATA if nothing is left.
    if (rc == SQL_SUCCESS) return true;
  }
}

bool QueryManagerOdbc::fetch() {
  database_.lock(Database::kStatementLock, -1);
  if (!statement_) {
    database_.unlock(Database::kStatementLock);
    return false;
  }
  SQLRETURN rc = SQLFetch(statement_.get());
  if (rc == SQL_NO_DATA || !SQL_SUCCEEDED(rc)) {
    // The end of the rows returns false without recording an error; a real failure also sets
    // lastError_.
    if (rc != SQL_NO_DATA) lastError_ = recordFailure(rc);
    database_.unlock(Database::kStatementLock);
    return false;
  }
  nullColumns_.assign(dataParameters_.size(), false);
  for (std::size_t i = 0; i < dataParameters_.size(); ++i) {
    auto& p = dataParameters_[i];
    // ODBC counts columns from 1, so the parameter at index 0 reads column 1. The parameters must
    // therefore be added in the order of the selected columns.
    const auto column = static_cast<SQLUSMALLINT>(i + 1);
    SQLLEN indicator = 0;
    bool ok = true;
    bool null = false;
    switch (p.valueType) {
      case ValueType::Int32Ref:
      case ValueType::UInt32Ref: {
        // One 32-bit buffer serves both kinds: an unsigned 4000000000 arrives as -294967296 and
        // the cast below restores it.
        std::int32_t value = 0;
        rc = SQLGetData(statement_.get(), column,
                        p.valueType == ValueType::Int32Ref ? SQL_C_SLONG : SQL_C_ULONG, &value,
                        sizeof value, &indicator);
        ok = SQL_SUCCEEDED(rc);
        null = ok && indicator == SQL_NULL_DATA;
        if (ok && p.valueType == ValueType::Int32Ref && p.intRef) *p.intRef = null ? 0 : value;
        if (ok && p.valueType == ValueType::UInt32Ref && p.uintRef) {
          *p.uintRef = null ? 0 : static_cast<std::uint32_t>(value);
        }
        break;
      }
      case ValueType::DateTimeRef: {
        SQL_TIMESTAMP_STRUCT stamp{};
        rc = SQLGetData(statement_.get(), column, SQL_C_TYPE_TIMESTAMP, &stamp, sizeof stamp,
                        &indicator);
        ok = SQL_SUCCEEDED(rc);
        null = ok && indicator == SQL_NULL_DATA;
        if (ok && p.dateTimeRef != nullptr) {
          SqlDateTime value;
          if (!null) {
            value = {
                static_cast<std::int16_t>(stamp.year),   static_cast<std::int16_t>(stamp.month),
                static_cast<std::int16_t>(stamp.day),    static_cast<std::int16_t>(stamp.hour),
                static_cast<std::int16_t>(stamp.minute), static_cast<std::int16_t>(stamp.second)};
          }
          *p.dateTimeRef = value;
        }
        break;
      }
      case ValueType::TextRef:
      case ValueType::TextResult:
      case ValueType::WideTextRef: {
        std::u16string value;
        // readText() empties the value first, so a NULL column reaches the caller's variable as an
        // empty text.
        ok = readText(column, value, null);
        if (ok && p.valueType == ValueType::WideTextRef && p.wideTextRef) *p.wideTextRef = value;
        if (ok && p.valueType != ValueType::WideTextRef && p.textRef) *p.textRef = toUtf8(value);
        rc = ok ? SQL_SUCCESS : SQL_ERROR;
        break;
      }
      default:
        // A skipped parameter still uses up its position, so the later ones keep their column
        // numbers.
        continue;  // inline values are not result columns
    }
    if (!ok) {
      // readText has recorded its failure already.
      if (p.valueType != ValueType::TextRef && p.valueType != ValueType::TextResult &&
          p.valueType != ValueType::WideTextRef) {
        lastError_ = recordFailure(rc);
      }
      break;
    }
    nullColumns_[i] = null;
  }
  database_.unlock(Database::kStatementLock);
  return true;
}

int QueryManagerOdbc::getColumnCount() {
  // 0 stands for no statement, for a failed call and for a statement that returns no columns.
  if (!statement_) return 0;
  SQLSMALLINT count = 0;
  if (!SQL_SUCCEEDED(SQLNumResultCols(statement_.get(), &count))) return 0;
  return count;
}

// Columns are numbered from 1 here, as in ODBC, unlike the positions of isNull().
ColumnDefinition QueryManagerOdbc::describeColumn(int columnNumber) {
  ColumnDefinition column;
  column.nullable = false;
  if (!statement_) return column;
  SQLWCHAR name[128] = {};
  SQLSMALLINT nameLength = 0;
  SQLSMALLINT dataType = 0;
  SQLULEN size = 0;
  SQLSMALLINT digits = 0;
  SQLSMALLINT nullable = 0;
  const SQLRETURN rc =
      SQLDescribeColW(statement_.get(), static_cast<SQLUSMALLINT>(columnNumber), name, 128,
                      &nameLength, &dataType, &size, &digits, &nullable);
  if (!SQL_SUCCEEDED(rc)) {
    lastError_ = recordFailure(rc);
    return column;
  }
  std::u16string text;
  for (int i = 0; i < 128 && name[i] != 0; ++i) text += static_cast<char16_t>(name[i]);
  column.name = toUtf8(text);
  switch (dataType) {
    case SQL_CHAR:
      column.type = ColumnType::Char;
      break;
    case SQL_INTEGER:
      column.type = ColumnType::Int;
      break;
    case SQL_FLOAT:
      column.type = ColumnType::Float;
      break;
    case SQL_DOUBLE:
      column.type = ColumnType::DoublePrecision;
      break;
    case SQL_VARCHAR:
      column.type = ColumnType::Varchar;
      break;
    case SQL_TYPE_TIMESTAMP:
      column.type = ColumnType::DateTime;
      break;
    case SQL_WVARCHAR:
      column.type = ColumnType::NVarchar;
      break;
    case SQL_WCHAR:
      column.type = ColumnType::NChar;
      break;
    case SQL_BIGINT:
      column.type = ColumnType::BigInt;
      break;
    case SQL_VARBINARY:
      column.type = ColumnType::Binary;
      break;
    default:
      column.type = ColumnType::Undefined;
      break;
  }
  // The size is unsigned and can exceed the 32-bit length: 4294967295 becomes 2147483647 here,
  // where a plain cast would give -1.
  column.length = static_cast<std::int32_t>(size > 0x7FFFFFFF ? 0x7FFFFFFF : size);
  // A column whose nullability the driver does not know counts as nullable.
  column.nullable = nullable != SQL_NO_NULLS;
  return column;
}

std::int64_t QueryManagerOdbc::getRowCount() {
  // -1 means that the number is not known: there is no statement or the call failed. Drivers may
  // also report -1 themselves.
  if (!statement_) return -1;
  SQLLEN count = 0;
  const SQLRETURN rc = SQLRowCount(statement_.get(), &count);
  if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) return -1;
  return count;
}

void QueryManagerOdbc::freeStatement() {
  database_.lock(Database::kStatementLock, -1);
  if (statement_) {
    if (database_.isConnected()) {
      const int rc = statement_.reset();
      // reset() has already forgotten the handle, so there is none left to pass along with the
      // return code.
      if (!SQL_SUCCEEDED(rc)) odbc_.checkReturn(rc, odbc::HandleType::Statement, nullptr);
    } else {
      // The driver released it together with its connection.
      statement_.release();
    }
  }
  // The bindings go only after the statement, which may hold addresses into them until then.
  bindings_.clear();
  statementTime_ = 0;
  database_.unlock(Database::kStatementLock);
}

}  // namespace brellix::sql
