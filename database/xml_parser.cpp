/*
 * Loads a schema file into a DOM tree and answers each query by walking that tree afresh. load()
 * checks the nesting with a streaming reader before it builds the DOM, and until it has run the
 * read methods find an empty document and return empty lists. Tables are the children of the root
 * element, whatever their tag, and are looked up by their name attribute. A failed lookup gives a
 * null element, which has no children, so the loops over it end at once.
 */
#include "database/xml_parser.h"

#include <QDomDocument>
#include <QDomElement>
#include <QFile>
#include <QXmlStreamReader>
#include <optional>
#include <utility>

namespace brellix::sql::parser {
namespace {

std::string text(const QString& value) { return value.toUtf8().toStdString(); }

QString q(const std::string& value) { return QString::fromUtf8(value.c_str()); }

// A missing, malformed or out-of-range number becomes 0: "12" gives 12, "abc" gives 0.
int toInt(const QString& value) {
  bool ok = false;
  const int number = value.toInt(&ok);
  return ok ? number : 0;
}

PermissionGrant grantOf(const QDomElement& permissions, const std::string& columns) {
  PermissionGrant grant;
  grant.columns = columns;
  // Creates the user's entry before any name is read, so an element without children still yields
  // the user with an empty list. The tags of the children are not looked at, only their text.
  auto& names = grant.userPermissions[text(permissions.attribute("user"))];
  for (auto child = permissions.firstChildElement(); !child.isNull();
       child = child.nextSiblingElement()) {
    names.push_back(text(child.text()));
  }
  return grant;
}

// A schema nests a handful of levels (database, table, column, foreign key, grant). The DOM
// builder recurses once per level, so a deeper file must be refused before it is built.
constexpr int kMaxElementDepth = 32;

// The line and column of the first element nested deeper than the limit, if any. Other damage
// is left to the DOM builder, which describes it.
std::optional<std::pair<qint64, qint64>> findTooDeepElement(const QByteArray& content) {
  QXmlStreamReader reader(content);
  int depth = 0;
  // atEnd() also turns true after a parse error, so malformed content ends the loop and falls
  // through to nullopt.
  while (!reader.atEnd()) {
    switch (reader.readNext()) {
      case QXmlStreamReader::StartElement:
        // The root counts as level 1, so level 32 still passes and the first element on level 33
        // is reported.
        if (++depth > kMaxElementDepth) {
          return std::pair{reader.lineNumber(), reader.columnNumber()};
        }
        break;
      case QXmlStreamReader::EndElement:
        --depth;
        break;
      default:
        break;
    }
  }
  return std::nullopt;
}

}  // namespace

XmlParser::XmlParser(std::string fileName)
    : fileName_(std::move(fileName)), document_(std::make_unique<QDomDocument>()) {}

// The header only declares QDomDocument, and unique_ptr needs the complete type to delete it, so
// the destructor has to be defined here.
XmlParser::~XmlParser() = default;

bool XmlParser::load() {
  QFile file(q(fileName_));
  if (!file.open(QIODevice::ReadOnly)) {
    loadError_ = "cannot open " + fileName_ + ": " + text(file.errorString());
    return false;
  }
  const QByteArray content = file.readAll();
  file.close();
  if (content.isEmpty()) {
    loadError_ = fileName_ + " is empty";
    return false;
  }
  if (const auto where = findTooDeepElement(content)) {
    loadError_ = fileName_ + ":" + std::to_string(where->first) + ":" +
                 std::to_string(where->second) + ": elements are nested deeper than " +
                 std::to_string(kMaxElementDepth) + " levels";
    return false;
  }
  QString message;
  int line = 0;
  int column = 0;
  // The false turns namespace processing off.
  if (!document_->setContent(content, false, &message, &line, &column)) {
    loadError_ = fileName_ + ":" + std::to_string(line) + ":" + std::to_string(column) + ": " +
                 text(message);
    return false;
  }
  // Drops the message of an earlier failed call, so that loadError() matches the latest result.
  loadError_.clear();
  return true;
}

std::vector<std::string> XmlParser::listTables() const {
  std::vector<std::string> names;
  for (auto table = document_->documentElement().firstChildElement(); !table.isNull();
       table = table.nextSiblingElement()) {
    const auto name = table.attribute("name");
    // Elements without a name are left out, as findTable could not find them again. A name used
    // twice is listed twice, and both entries then lead to the first such table.
    if (!name.isEmpty()) names.push_back(text(name));
  }
  return names;
}

QDomElement XmlParser::findTable(const std::string& name) const {
  const QString wanted = q(name);
  for (auto table = document_->documentElement().firstChildElement(); !table.isNull();
       table = table.nextSiblingElement()) {
    // A missing attribute reads as an empty string, so without the first test an empty name would
    // match the first nameless element.
    if (!wanted.isEmpty() && table.attribute("name") == wanted) return table;
  }
  return {};
}

// Looks only at the table's direct children. An unknown table needs no test of its own, because
// its null element has no first child.
QDomElement XmlParser::findView(const std::string& table, const std::string& view) const {
  const auto element = findTable(table);
  for (auto child = element.firstChildElement("view"); !child.isNull();
       child = child.nextSiblingElement("view")) {
    if (child.attribute("name") == q(view)) return child;
  }
  return {};
}

std::vector<ColumnDefinition> XmlParser::readColumns(const std::string& table) const {
  std::vector<ColumnDefinition> columns;
  const auto element = findTable(table);
  for (auto node = element.firstChildElement("column"); !node.isNull();
       node = node.nextSiblingElement("column")) {
    ColumnDefinition column;
    column.name = text(node.attribute("name"));
    column.type = columnTypeFromName(text(node.attribute("type")));
    column.length = toInt(node.attribute("length"));
    // The comparisons are exact and case-sensitive: a column is nullable unless the attribute says
    // "false", while the key and autoincrement flags need their precise words.
    column.nullable = node.attribute("null") != "false";
    column.primaryKey = node.attribute("key") == "primary";
    column.autoIncrement = node.attribute("autoincrement") == "true";
    // The foreign key is read by position. The first child element must be fkey_table; the next
    // two give the column and the key name whatever their tags. Children with the texts users, id
    // and fk_user thus give table users, column id and name fk_user. Without a third element the
    // name stays empty, and with an empty second one no key is recorded.
    const auto first = node.firstChildElement();
    if (!first.isNull() && first.tagName() == "fkey_table") {
      const auto referencedColumn = first.nextSiblingElement();
      if (!referencedColumn.isNull() && !referencedColumn.text().isEmpty()) {
        column.hasForeignKey = true;
        column.foreignTable = text(first.text());
        column.foreignColumn = text(referencedColumn.text());
        column.foreignKeyName = text(referencedColumn.nextSiblingElement().text());
      }
    }
    columns.push_back(std::move(column));
  }
  return columns;
}

std::vector<IndexDefinition> XmlParser::readIndexes(const std::string& table) const {
  std::vector<IndexDefinition> indexes;
  const auto element = findTable(table);
  if (element.isNull()) return indexes;
  // Searches all descendants of the table, not just its direct children.
  const auto nodes = element.elementsByTagName("index");
  for (int i = 0; i < nodes.count(); ++i) {
    const auto node = nodes.at(i).toElement();
    IndexDefinition index;
    index.name = text(node.attribute("name"));
    index.unique = node.attribute("unique").compare("true", Qt::CaseInsensitive) == 0;
    const auto type = node.attribute("type");
    // Independent of the unique flag, which comes from its own attribute; other or missing types
    // give 0.
    index.type = type == "CLUSTERED" ? 1 : type == "UNIQUE" ? 2 : 0;
    // toShort() gives 0 for text that is no number or does not fit 16 bits: "90" gives 90, "70000"
    // gives 0.
    index.fillFactor = static_cast<std::int16_t>(node.attribute("fillfactor").toShort());
    index.drop = node.attribute("action").compare("DROP", Qt::CaseInsensitive) == 0;
    // Each child element counts as an index column, in file order, and is ascending unless marked
    // exactly "descending".
    for (auto child = node.firstChildElement(); !child.isNull();
         child = child.nextSiblingElement()) {
      index.columns.push_back(
          {text(child.attribute("name")), child.attribute("order") == "descending"});
    }
    indexes.push_back(std::move(index));
  }
  return indexes;
}

std::vector<ViewDefinition> XmlParser::readViews(const std::string& table) const {
  std::vector<ViewDefinition> views;
  const auto element = findTable(table);
  if (element.isNull()) return views;
  const auto nodes = element.elementsByTagName("view");
  for (int i = 0; i < nodes.count(); ++i) {
    const auto node = nodes.at(i).toElement();
    ViewDefinition view;
    view.name = text(node.attribute("name"));
    for (auto column = node.firstChildElement("column"); !column.isNull();
         column = column.nextSiblingElement("column")) {
      view.columns.push_back(text(column.attribute("name")));
    }
    views.push_back(std::move(view));
  }
  return views;
}

std::vector<PermissionGrant> XmlParser::readViewPermissions(const std::string& table,
                                                            const std::string& view) const {
  std::vector<PermissionGrant> grants;
  const auto element = findView(table, view);
  // Each permissions element gives a grant of its own; several for the same user are not merged.
  for (auto node = element.firstChildElement("permissions"); !node.isNull();
       node = node.nextSiblingElement("permissions")) {
    grants.push_back(grantOf(node, {}));
  }
  return grants;
}

// Collects column and table grants in file order, then appends the sequence grants derived from
// the table grants.
std::vector<PermissionGrant> XmlParser::readTablePermissions(const std::string& table) const {
  std::vector<PermissionGrant> grants;
  std::string autoIncrementColumn;
  const auto element = findTable(table);
  for (auto child = element.firstChildElement(); !child.isNull();
       child = child.nextSiblingElement()) {
    if (child.tagName() == "column") {
      if (child.attribute("autoincrement") == "true") {
        // With several such columns the last one wins.
        autoIncrementColumn = text(child.attribute("name"));
      }
      const auto permissions = child.firstChildElement("permissions");
      if (child.hasChildNodes() && !permissions.isNull()) {
        grants.push_back(grantOf(permissions, text(child.attribute("name"))));
      }
    } else if (child.tagName() == "permissions") {
      grants.push_back(grantOf(child, {}));
    }
  }
  if (autoIncrementColumn.empty()) return grants;
  // Inserting into a serial column draws from its sequence, which needs its own grant.
  std::vector<PermissionGrant> sequenceGrants;
  // New grants go to a separate vector, because appending to grants inside this loop could
  // invalidate its iterators.
  for (const auto& grant : grants) {
    // Only table-wide grants lead to a sequence grant; an INSERT limited to a column is passed
    // over.
    if (!grant.columns.empty()) continue;
    for (const auto& [user, names] : grant.userPermissions) {
      for (const auto& name : names) {
        // If user app holds INSERT and SELECT and the serial column is id, this adds one grant:
        // UPDATE for app on the sequence of id.
        if (name != "INSERT") continue;
        PermissionGrant sequence;
        sequence.objectKind = kGrantOnSequence;
        sequence.columns = autoIncrementColumn;
        sequence.userPermissions[user] = {"UPDATE"};
        sequenceGrants.push_back(std::move(sequence));
      }
    }
  }
  grants.insert(grants.end(), sequenceGrants.begin(), sequenceGrants.end());
  return grants;
}

}  // namespace brellix::sql::parser
