#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QXmlStreamAttributes>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class QXmlStreamReader;

#include "servicecore/buffer_record.h"

namespace brellix {

// Receives the records that a buffer file parser reads back.
class DataSubscriber {
 public:
  using QtFieldMap = QMap<QString, QString>;

  // A record in the standard-map form.
  virtual void onRecord(buffer_record::FieldMap fields) = 0;
  // A record in the Qt-map form.
  virtual void onRecordQt(QtFieldMap fields) = 0;
  virtual ~DataSubscriber() = default;
};

namespace logging {

// Turns the records of an XML buffer file back into flat field maps and hands each finished
// record to the subscriber registered for its element path ("<networkservices><snmp><trap>").
// The parser knows nothing of the records' meaning: an element E's text becomes the field
// "E_n" and its attribute A the field "E_A_n", n counting the earlier occurrences within the
// record from 0; "object_identifier" holds the record's element path.
//
// Text that reaches the parser in several pieces (around entity references) is joined. The
// parser reads with QXmlStreamReader and gives each event to the content-handler operations
// below, which a test may also call directly.
//
// Threads: one parse at a time; the subscriber table is guarded by its own lock, which is held
// while a record is delivered, so a subscriber must not subscribe from its delivery.
class XmlLogFileParser {
 public:
  XmlLogFileParser();
  ~XmlLogFileParser();
  XmlLogFileParser(const XmlLogFileParser&) = delete;
  XmlLogFileParser& operator=(const XmlLogFileParser&) = delete;

  // Records whose element path is `path` go to `subscriber` (replacing an earlier one).
  void subscribe(const QString& path, DataSubscriber* subscriber);
  // True (the default): records are delivered through onRecordQt; false: through onRecord.
  void setQtMapForm(bool isQtMapForm) { isQtMapForm_ = isQtMapForm; }

  // Reads a whole document. False, with the reader's error and the place of the damage in
  // `errorText`, when it is not well-formed or nests elements deeper than 32 levels; the records
  // completed before the damage have been delivered then.
  bool parse(const QByteArray& document, QString* errorText = nullptr);

  // The same document read in pieces, so that a large file never needs to be in memory whole:
  // begin, then feed its bytes as they are read, and read records from what was fed; `isLast`
  // says that no bytes follow. read stops after `maxRecords` records were delivered (Records),
  // when the bytes fed are used up (NeedData), at the document's end (End), or at damage
  // (Damaged, with the reason as parse gives it; a document that ends early is damaged).
  enum class Step { Records, NeedData, End, Damaged };
  void begin();
  void feed(const QByteArray& bytes, bool isLast);
  Step read(std::size_t maxRecords, QString* errorText = nullptr);

  // The content-handler operations; each returns true.
  bool startDocument();
  bool endDocument();
  bool startElement(const QString& qualifiedName, const QXmlStreamAttributes& attributes);
  bool endElement(const QString& qualifiedName);
  bool characters(const QString& text);

 private:
  QString elementPath() const;
  // Handles one token of the reader; false once the reader has an error.
  bool handle(QXmlStreamReader& reader);
  DataSubscriber* subscriberFor(const QString& path);
  void store(const QString& name, const QString& value);
  // Stores the open field's text, when it has some.
  void storeText();
  std::int32_t nextCount(const QString& name) const;

  // Guards subscribers_.
  std::mutex mutex_;
  std::map<QString, DataSubscriber*> subscribers_;

  // The record being read, in the active form.
  QMap<QString, QString> qtFields_;
  buffer_record::FieldMap fields_;
  std::map<QString, std::int32_t> counters_;
  bool isInsideRecord_ = false;
  bool isElementOpen_ = false;
  // The open field has text not stored yet.
  bool hasText_ = false;
  bool isQtMapForm_ = true;
  // The path of the open elements, and its length before each of them; the depth of the record
  // being read.
  QString path_;
  std::vector<qsizetype> pathLengths_;
  std::size_t recordDepth_ = 0;
  QString currentElement_;
  // The text of the innermost open element, joined from its pieces.
  QString currentText_;
  // The piecewise read (begin, feed, read).
  std::unique_ptr<QXmlStreamReader> reader_;
  int depth_ = 0;
  bool hasRootEnded_ = false;
  bool isLastFed_ = false;
  std::size_t delivered_ = 0;
};

}  // namespace logging
}  // namespace brellix
