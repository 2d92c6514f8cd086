/*
 * Turns stretches of a buffer file's bytes into record fields through the XML log parser, and
 * notes damage met on the way. The parser hands finished records to a collector, which outlives
 * each single parse: closing a parse or beginning another leaves the records gathered so far.
 * feed() needs a begin() before it, while parseRecords() opens a parse itself when none is open.
 */
#include "servicecore/layout_reader.h"

#include <cstring>

#include "servicecore/xml_log_file_parser.h"

namespace brellix::logging {

std::uint64_t SaltLoss::countBesides(const RecordSet& stored) const {
  RecordSet numbers;
  // Missing ranges hold sequences, `stored` holds read numbers: with base 100, the range 2 to 5
  // becomes 102 to 105 before the two are compared.
  for (const auto& [first, end] : missing.ranges()) numbers.insert(base + first, base + end);
  return numbers.countOutside(stored);
}

class RecordParser::Collector : public DataSubscriber {
 public:
  void onRecord(buffer_record::FieldMap fields) override { records.push_back(std::move(fields)); }
  void onRecordQt(QtFieldMap) override {}

  std::vector<buffer_record::FieldMap> records;
};

RecordParser::RecordParser(const RecordTags& tags)
    : tags_(&tags), collector_(std::make_unique<Collector>()) {}

RecordParser::~RecordParser() = default;
// The parser holds a raw pointer to the collector; it stays valid across a move because the
// collector lives on the heap.
RecordParser::RecordParser(RecordParser&&) noexcept = default;
RecordParser& RecordParser::operator=(RecordParser&&) noexcept = default;

std::vector<buffer_record::FieldMap>& RecordParser::records() { return collector_->records; }

void RecordParser::begin(std::size_t tag) {
  parser_ = std::make_unique<XmlLogFileParser>();
  parser_->setQtMapForm(false);
  for (const QString& path : tags_->paths) parser_->subscribe(path, collector_.get());
  parser_->begin();
  isOpen_ = true;
  // SIZE_MAX fails this test, so a parse from the file's start gets no tags fed ahead.
  if (tag < tags_->prefixes.size()) {
    const std::string& prefix = tags_->prefixes[tag];
    parser_->feed(QByteArray(prefix.data(), static_cast<int>(prefix.size())), false);
    (void)parser_->read(SIZE_MAX);
  }
}

std::optional<std::string> RecordParser::feed(std::string_view bytes, bool isLast) {
  // The XML reader takes a NUL byte for the end of its data and would wait for more there.
  std::optional<std::string> damage;
  if (std::memchr(bytes.data(), 0, bytes.size()) != nullptr) {
    damage = "a NUL byte";
  } else {
    parser_->feed(QByteArray(bytes.data(), static_cast<int>(bytes.size())), isLast);
    QString error;
    const XmlLogFileParser::Step step = parser_->read(SIZE_MAX, &error);
    if (step == XmlLogFileParser::Step::Damaged) {
      damage = error.toStdString();
    } else if (step == XmlLogFileParser::Step::End && !isLast) {
      // The outermost element closed although more bytes are to come.
      damage = "the document ends before the file does";
    }
  }
  if (damage) close();
  return damage;
}

bool RecordParser::parseRecords(std::string_view records, std::size_t count,
                                std::vector<buffer_record::FieldMap>& fields) {
  // The XML reader takes a NUL byte for the end of its data; no record written holds one.
  if (records.find('\0') != std::string_view::npos) return false;
  // The parse stays open between good calls, so the outer tags are fed once for many batches.
  if (!isOpen_) {
    begin(SIZE_MAX);
    const std::string& outer = tags_->outerPrefix;
    parser_->feed(QByteArray(outer.data(), static_cast<int>(outer.size())), false);
    (void)parser_->read(SIZE_MAX);
  }
  parser_->feed(QByteArray(records.data(), static_cast<int>(records.size())), false);
  const XmlLogFileParser::Step step = parser_->read(SIZE_MAX);
  const bool isWhole =
      step != XmlLogFileParser::Step::Damaged && collector_->records.size() == count;
  if (isWhole) fields = std::move(collector_->records);
  // Leftovers would spoil the next call's count; this also empties the moved-from vector.
  collector_->records.clear();
  // A parse that went wrong begins anew.
  if (!isWhole) close();
  return isWhole;
}

FilePass::FilePass(BufferFile& file, const RecordTags& tags, const std::string& layoutDamage)
    : window(file), parser(tags) {
  // note() keeps the first damage, so a layout's damage is not replaced by later errors.
  damage.first = layoutDamage;
}

void FilePass::noteDamage(const std::string& error) {
  parser.close();
  damage.note(error);
}

}  // namespace brellix::logging
