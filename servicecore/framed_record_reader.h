#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "servicecore/buffer_file.h"
#include "servicecore/buffer_file_layout.h"
#include "servicecore/buffer_file_window.h"
#include "servicecore/layout_reader.h"

namespace brellix::logging {

// Reads a framed file (see buffer_record.h) under the salt its layout names: every record whose
// frame checks is given once, by the number its frame gives, wherever it stands; every other byte
// is passed, so damage costs only the records it touched and nothing it altered or forged is
// given. A read that ends counts the numbers below each salt's count (head lines, note, frames; at
// most what a file of its size could hold) that no frame gave. Records of another file's salt are
// read under that salt: one the layout or a head line anywhere in the file names, or one that two
// frames standing on their own (and more than the records without one) check under.
class FramedRecordReader final : public LayoutReader {
 public:
  // `noted` is the file's note (it may change between reads) and outlives the reader.
  FramedRecordReader(BufferFile& file, const RecordTags& tags, const BufferFileLayout& layout,
                     const FileNoted& noted);

  ReadStep read(std::size_t wanted, std::vector<NumberedRecord>& out) override;
  void restart() override;
  // Of the frames that check, by number, each once (nothing is parsed), those `except` does not
  // name; with `others`, by salt, the sequences of other files' salts known by value; with
  // `bySalt`, of every salt known by value, the sequences counted and those `except` names.
  std::optional<std::uint64_t> countWaiting(
      const RecordSet& except, std::map<std::uint64_t, RecordSet>* others,
      std::map<std::uint64_t, SaltSequences>* bySalt) override;
  const PassDamage& found() const override { return read_.damage; }
  std::set<std::uint64_t> saltsFound() const override;
  void learnSalt(std::uint64_t salt) override;
  std::optional<std::set<std::uint32_t>> statesHeld() override;

 private:
  struct OtherRead {
    RecordSet seen;
    std::optional<std::uint64_t> highest;
  };
  // One pass over the frames (a read, or a count): the numbers given (each once) and the highest,
  // of the file's own salt and of each other one (by state).
  struct Pass : FilePass {
    using FilePass::FilePass;

    RecordSet seen;
    std::optional<std::uint64_t> highest;
    std::map<std::uint32_t, OtherRead> others;
    // The head lines passed, wherever they stand (files joined), by their salt's state.
    std::map<std::uint32_t, OtherSalt> heads;
    // The states of the frames that checked under no salt read (a frame of a salt another file
    // holds, or text that looks like a frame).
    std::set<std::uint32_t> unread;
    // Whether a read was asked of it (a read pass only).
    bool isBegun = false;
  };
  // Frames that checked, the number a read gives each, and their records' bytes one after another.
  struct Checked {
    std::vector<buffer_record::Frame> frames;
    std::vector<std::uint64_t> numbers;
    std::string bytes;
  };

  // Adds the frames that check to `checked` until it holds `wanted` or the file ends.
  ReadStep scan(Pass& pass, std::size_t wanted, Checked& checked);
  // Of a frame that checks under none of the salts read: whether its state is that of a head
  // line the pass passed, or one that enough frames of the file share to be another file's
  // records (a tally of the whole file, kept); nothing on a read error.
  std::optional<bool> acceptsOtherState(std::uint32_t state, Pass& pass);
  // Passes `count` bytes that are no frame: damage, unless they are the document's head or tail.
  // A head line among them is kept.
  void passJunk(Pass& pass, std::size_t count);
  // Takes up what the head lines a read passed tell: the salt of records known by their frames
  // alone, and the count of each salt.
  void takeHeads();
  // Gives the records of `checked` to `out`, parsed together where they can be.
  void give(Checked& checked, std::vector<NumberedRecord>& out);
  // The numbers up to each salt's count that no frame gave: lost.
  void countMissing();
  // The salt value of the records a read numbers `number`, when known.
  std::optional<std::uint64_t> saltOfNumber(std::uint64_t number) const;

  BufferFile& file_;
  const RecordTags& tags_;
  const BufferFileLayout layout_;
  const FileNoted& noted_;
  // The other salts: the layout's, and those reading found (which every later read reads too);
  // the tally that found them; the damage deciding found, and that finding them is.
  std::map<std::uint32_t, OtherSalt> others_;
  std::optional<FileTally> tally_;
  std::string layoutDamage_;
  Pass read_;
};

// Reads a framed file whose salt nothing tells: no frame can be checked, so it gives no record;
// each number its frames give, and each record that stands without one, is counted as lost.
class UnkeyedRecordReader final : public LayoutReader {
 public:
  explicit UnkeyedRecordReader(const BufferFileLayout& layout);

  ReadStep read(std::size_t wanted, std::vector<NumberedRecord>& out) override;
  void restart() override;
  std::optional<std::uint64_t> countWaiting(const RecordSet&, std::map<std::uint64_t, RecordSet>*,
                                            std::map<std::uint64_t, SaltSequences>*) override {
    return 0;
  }
  const PassDamage& found() const override { return found_; }

 private:
  const BufferFileLayout layout_;
  PassDamage found_;
  bool isDone_ = false;
};

// The sequences of the frames of `file` that check under `state`, read a piece at a time; nothing
// on a read error (`error` says it). With `isNamed`, set when a head line anywhere in the file
// names a salt of that state.
std::optional<RecordSet> sequencesOfFramesUnder(BufferFile& file, std::uint32_t state,
                                                std::string& error, bool* isNamed = nullptr);

}  // namespace brellix::logging
