#include "servicecore/xml_log_file_parser.h"

#include <QXmlStreamReader>

namespace brellix::logging {
namespace {

// Buffer files nest a handful of levels (<networkservices><syslog><message><field>). A deeper
// file is damaged or hostile, and each extra level costs the element path time.
constexpr int kMaxElementDepth = 32;

}  // namespace

XmlLogFileParser::XmlLogFileParser() = default;

XmlLogFileParser::~XmlLogFileParser() = default;

void XmlLogFileParser::subscribe(const QString& path, DataSubscriber* subscriber) {
  std::scoped_lock lock(mutex_);
  subscribers_[path] = subscriber;
}

DataSubscriber* XmlLogFileParser::subscriberFor(const QString& path) {
  std::scoped_lock lock(mutex_);
  auto it = subscribers_.find(path);
  return it == subscribers_.end() ? nullptr : it->second;
}

QString XmlLogFileParser::elementPath() const { return path_; }

std::int32_t XmlLogFileParser::nextCount(const QString& name) const {
  auto it = counters_.find(name);
  return it == counters_.end() ? 0 : it->second;
}

void XmlLogFileParser::store(const QString& name, const QString& value) {
  if (isQtMapForm_) {
    qtFields_[name] = value;
  } else {
    fields_[name.toStdString()] = value.toStdString();
  }
}

bool XmlLogFileParser::startDocument() { return true; }

bool XmlLogFileParser::endDocument() { return true; }

bool XmlLogFileParser::startElement(const QString& qualifiedName,
                                    const QXmlStreamAttributes& attributes) {
  // The path grows and shrinks with the elements rather than being joined at each of them: a
  // record's fields are most of a file's elements.
  pathLengths_.push_back(path_.size());
  path_ += QLatin1Char('<') + qualifiedName + QLatin1Char('>');
  if (isInsideRecord_) {
    // Text of an enclosing field before this element is its own.
    storeText();
    currentElement_ = qualifiedName;
    currentText_.clear();
    for (const QXmlStreamAttribute& attribute : attributes) {
      const QString counterName =
          qualifiedName + QLatin1Char('_') + attribute.qualifiedName().toString();
      const std::int32_t n = nextCount(counterName);
      store(counterName + QLatin1Char('_') + QString::number(n), attribute.value().toString());
      counters_[counterName] = n + 1;
    }
    isElementOpen_ = true;
    return true;
  }
  if (subscriberFor(path_) != nullptr) {
    isInsideRecord_ = true;
    recordDepth_ = pathLengths_.size();
    qtFields_.clear();
    fields_.clear();
    counters_.clear();
    store(QStringLiteral("object_identifier"), path_);
  }
  return true;
}

void XmlLogFileParser::storeText() {
  if (!isElementOpen_ || !hasText_) return;
  // The text joined from all its pieces, stored once.
  store(currentElement_ + QLatin1Char('_') + QString::number(nextCount(currentElement_)),
        currentText_);
  hasText_ = false;
}

bool XmlLogFileParser::characters(const QString& text) {
  if (!isInsideRecord_ || !isElementOpen_) return true;
  currentText_ += text;
  hasText_ = true;
  return true;
}

bool XmlLogFileParser::endElement(const QString& qualifiedName) {
  if (isInsideRecord_) {
    storeText();
    if (isElementOpen_) counters_[qualifiedName] = nextCount(qualifiedName) + 1;
    // Only the record's own element can end it.
    if (pathLengths_.size() == recordDepth_) {
      std::scoped_lock lock(mutex_);
      auto it = subscribers_.find(path_);
      if (it != subscribers_.end() && it->second != nullptr) {
        if (isQtMapForm_) {
          it->second->onRecordQt(qtFields_);
        } else {
          it->second->onRecord(fields_);
        }
        isInsideRecord_ = false;
        ++delivered_;
      }
    }
  }
  if (!pathLengths_.empty()) {
    path_.truncate(pathLengths_.back());
    pathLengths_.pop_back();
  }
  isElementOpen_ = false;
  hasText_ = false;
  currentText_.clear();
  return true;
}

bool XmlLogFileParser::handle(QXmlStreamReader& reader) {
  const auto token = reader.readNext();
  if (token == QXmlStreamReader::StartElement && ++depth_ > kMaxElementDepth) {
    reader.raiseError(
        QStringLiteral("elements are nested deeper than %1 levels").arg(kMaxElementDepth));
    return false;
  }
  if (token == QXmlStreamReader::EndElement && --depth_ == 0) hasRootEnded_ = true;
  switch (token) {
    case QXmlStreamReader::StartDocument:
      startDocument();
      break;
    case QXmlStreamReader::EndDocument:
      endDocument();
      break;
    case QXmlStreamReader::StartElement:
      startElement(reader.qualifiedName().toString(), reader.attributes());
      break;
    case QXmlStreamReader::EndElement:
      endElement(reader.qualifiedName().toString());
      break;
    case QXmlStreamReader::Characters:
      characters(reader.text().toString());
      break;
    default:
      break;
  }
  return !reader.hasError();
}

namespace {

void describeError(const QXmlStreamReader& reader, QString* errorText) {
  if (errorText == nullptr) return;
  *errorText = reader.errorString() + QStringLiteral(" at line ") +
               QString::number(reader.lineNumber()) + QStringLiteral(", column ") +
               QString::number(reader.columnNumber());
}

}  // namespace

bool XmlLogFileParser::parse(const QByteArray& document, QString* errorText) {
  begin();
  feed(document, true);
  const Step step = read(SIZE_MAX, errorText);
  reader_.reset();
  return step == Step::End;
}

void XmlLogFileParser::begin() {
  reader_ = std::make_unique<QXmlStreamReader>();
  path_.clear();
  pathLengths_.clear();
  isInsideRecord_ = false;
  isElementOpen_ = false;
  hasText_ = false;
  currentText_.clear();
  depth_ = 0;
  hasRootEnded_ = false;
  isLastFed_ = false;
}

void XmlLogFileParser::feed(const QByteArray& bytes, bool isLast) {
  if (!reader_) begin();
  if (!bytes.isEmpty()) reader_->addData(bytes);
  isLastFed_ = isLast;
}

XmlLogFileParser::Step XmlLogFileParser::read(std::size_t maxRecords, QString* errorText) {
  if (!reader_) begin();
  QXmlStreamReader& reader = *reader_;
  delivered_ = 0;
  while (delivered_ < maxRecords) {
    if (reader.atEnd() && !reader.hasError()) return Step::End;
    if (handle(reader)) continue;
    // The bytes fed so far are used up: more may follow, unless the last were fed.
    if (reader.error() == QXmlStreamReader::PrematureEndOfDocumentError) {
      if (!isLastFed_) return Step::NeedData;
      // Read piecewise, the reader cannot tell the end of the data after the document's element
      // from a pause before more of it.
      if (depth_ == 0 && hasRootEnded_) return Step::End;
    }
    describeError(reader, errorText);
    return Step::Damaged;
  }
  return Step::Records;
}

}  // namespace brellix::logging
