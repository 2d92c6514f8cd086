/*
 * Puts one front before the readers of the different buffer file layouts. The first call that can
 * read the file settles its layout and makes the matching reader, to which reads, counts and
 * restarts are then passed on. Only takeNotedKey replaces that reader, so it belongs before the
 * first read. Until the layout is settled there is no reader, and questions about damage get an
 * empty result.
 */
#include "servicecore/buffer_record_reader.h"

#include "servicecore/framed_record_reader.h"
#include "servicecore/older_record_reader.h"

namespace brellix::logging {

BufferRecordReader::BufferRecordReader(BufferFile& file, const std::vector<QString>& recordPaths)
    : file_(file), tags_(recordPaths) {
  (void)decide();  // a read error is said by the next read or count, which decide again
}

BufferRecordReader::~BufferRecordReader() = default;

bool BufferRecordReader::decide() {
  if (layout_) return true;
  // An empty result stands for a read error and leaves layout_ unset, so the next call tries
  // again.
  layout_ = decideLayout(file_, tags_, readError_);
  if (!layout_) return false;
  makeReader();
  return true;
}

void BufferRecordReader::makeReader() {
  switch (layout_->kind) {
    case BufferFileLayout::Kind::Framed:
      reader_ = std::make_unique<FramedRecordReader>(file_, tags_, *layout_, noted_);
      break;
    case BufferFileLayout::Kind::Older:
      reader_ = std::make_unique<OlderRecordReader>(file_, tags_, *layout_);
      break;
    case BufferFileLayout::Kind::Unkeyed:
      reader_ = std::make_unique<UnkeyedRecordReader>(*layout_);
      break;
  }
}

BufferRecordReader::Step BufferRecordReader::read(std::size_t wanted, std::vector<Record>& out) {
  readError_.clear();
  if (!decide()) return Step::ReadError;
  const Step step = reader_->read(wanted, out);
  if (step == Step::ReadError) readError_ = reader_->readError();
  return step;
}

void BufferRecordReader::restart() {
  if (reader_) reader_->restart();
  readError_.clear();
}

std::optional<std::uint64_t> BufferRecordReader::countWaiting(
    const RecordSet& except, std::map<std::uint64_t, RecordSet>* others,
    std::map<std::uint64_t, SaltSequences>* bySalt) {
  if (!decide()) return std::nullopt;
  if (others != nullptr) others->clear();
  if (bySalt != nullptr) bySalt->clear();
  return reader_->countWaiting(except, others, bySalt);
}

bool BufferRecordReader::takeNotedKey(std::uint64_t noted) {
  if (!layout_) return false;
  std::optional<BufferFileLayout> taken = layoutUnderNote(*layout_, noted);
  if (!taken) return false;
  // Under the same key the reader stays, and its place in the file with it. Another key makes a
  // new reader, which drops the old one's place and findings.
  if (taken->key != layout_->key) {
    layout_ = std::move(taken);
    makeReader();
  }
  return true;
}

const std::string& BufferRecordReader::damage() const { return found().first; }

const std::vector<SaltLoss>& BufferRecordReader::saltLosses() const { return found().losses; }

bool BufferRecordReader::holdsSalt(std::uint64_t salt) {
  if (!decide()) return false;
  if (key() == salt || namesSalt(salt)) return true;
  std::string error;
  bool isNamed = false;
  // The file is searched for frames only when neither its key nor a salt already found answers. A
  // read error stays in the local `error` and counts as not held.
  const std::optional<RecordSet> held =
      sequencesOfFramesUnder(file_, buffer_record::saltState(salt), error, &isNamed);
  if (!held || (held->empty() && !isNamed)) return false;
  reader_->learnSalt(salt);
  return true;
}

std::set<std::uint64_t> BufferRecordReader::otherSalts() const {
  if (!layout_) return {};
  std::set<std::uint64_t> salts = layout_->heldSalts();
  if (reader_) salts.merge(reader_->saltsFound());
  // Erased last, so that the key is left out whichever of the two sets named it.
  if (layout_->key) salts.erase(*layout_->key);
  return salts;
}

std::uint64_t BufferRecordReader::lost() const {
  std::uint64_t lost = found().lost;
  for (const SaltLoss& loss : found().losses) lost += loss.missing.size();
  return lost;
}

std::uint64_t BufferRecordReader::lostBesides(const RecordSet& stored) const {
  // This part is a bare count without sequences, so `stored` cannot lower it. With 2 here and 3
  // sequences missing under one salt, lost() gives 5; if `stored` names one of those 3, this gives
  // 4.
  std::uint64_t lost = found().lost;
  for (const SaltLoss& loss : found().losses) lost += loss.countBesides(stored);
  return lost;
}

std::optional<RecordSet> BufferRecordReader::sequencesUnder(BufferFile& file, std::uint32_t state,
                                                            std::string& error) {
  return sequencesOfFramesUnder(file, state, error);
}

}  // namespace brellix::logging
