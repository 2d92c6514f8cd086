#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "servicecore/buffer_file.h"
#include "servicecore/buffer_file_layout.h"
#include "servicecore/buffer_file_window.h"
#include "servicecore/layout_reader.h"

namespace brellix::logging {

// Reads a file of the older layout (no frames), without checks. A record's opening tag
// ("<message>") opens a record wherever it stands (record texts are escaped), so the bytes are
// cut at those tags and a record damage touched is read alone: damage loses only the record it is
// in (a record that holds a text like a frame, and what stands in it, is one), and each opening
// tag whose record could not be read is counted. Records are numbered from 0 in the order they
// stand; their identity is that number under the file's key (a digest of the whole file, which
// only its copies share, or the key the version before gave it).
class OlderRecordReader final : public LayoutReader {
 public:
  OlderRecordReader(BufferFile& file, const RecordTags& tags, const BufferFileLayout& layout);

  ReadStep read(std::size_t wanted, std::vector<NumberedRecord>& out) override;
  void restart() override;
  // The records a read gives besides those `except` names (each is parsed).
  std::optional<std::uint64_t> countWaiting(
      const RecordSet& except, std::map<std::uint64_t, RecordSet>* others,
      std::map<std::uint64_t, SaltSequences>* bySalt) override;
  const PassDamage& found() const override { return read_.damage; }

 private:
  // One pass over the records (a read, or a count).
  struct Pass : FilePass {
    using FilePass::FilePass;

    bool isStarted = false;
    // After damage, the bytes up to this file offset are read record by record, and the first
    // skipDelivered records they give were given already.
    std::int64_t carefulUntil = 0;
    std::size_t skipDelivered = 0;
    std::uint64_t next = 0;
  };

  ReadStep read(Pass& pass, std::size_t wanted, std::vector<NumberedRecord>& out);
  // The next record tag at or after `from` (counted from the window's text), reading on as
  // needed: an opening one, or with `isOpen` given a closing one too (`isOpen` tells which); npos
  // when none follows (all the file is in the window then); `tag` gets its index.
  std::size_t findTag(Pass& pass, std::size_t from, std::size_t& tag, bool& isError,
                      bool* isOpen = nullptr);
  // Of a record that holds a text like a frame (opening tag `tag` at the window's start): where
  // it ends, past a record that stands in it; npos on a read error.
  std::size_t endOfHolder(Pass& pass, std::size_t tag);
  // The records in `text` when each record tag is closed before the next opens (SIZE_MAX
  // otherwise).
  std::size_t countWhole(std::string_view text) const;

  BufferFile& file_;
  const RecordTags& tags_;
  const BufferFileLayout layout_;
  Pass read_;
};

}  // namespace brellix::logging
