#pragma once

#include <QString>
#include <QStringList>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/eventlog/event_store.h"
#include "platform/status.h"
#include "servicecore/buffer_file.h"
#include "servicecore/buffer_record.h"

namespace brellix::logging {

class LoggingFile;

// Keeps one XML buffer file: a document whose records are inserted, batch by batch, in front of
// its closing tag, so that the file is a complete document after every batch:
//
//   <?xml version="1.0" ?>            every line ends with CR LF
//   <?cvbuffer 2 SALT COUNT CHECK?>   the file's head line (buffer_record::headLine)
//   <networkservices>
//   <?r SEQ LEN CHECK ID?>            each record's frame (buffer_record::frameLine)
//   <syslog>                          the record's element path below the outer tag
//   <message> ... </message>          the record text as given (its lines end with CR LF)
//                                     an empty line after each record
//   </syslog>
//   <?cvbuffer 2 SALT COUNT CHECK?>   the head line again
//   </networkservices>
//
// A new document gets a salt of its own, which its name carries from before its first byte on
// (buffer_record::saltedName): the writer renames the empty file it opened to that name. So the
// salt its frames check under is known whatever damage does to its head lines.
//
// A batch is written at once, on the caller's thread, in one write ending with the closing tag;
// the head line's count is then brought up to date in place. Each record is framed with the next
// number of the file and its identity: one it brings (a record read back keeps its own), or else
// the next of a stem drawn for the file. A batch that does not fit (a full disk) keeps the
// records that went in whole and closes the document after them over bytes already on disk; the
// caller keeps the others, and hears how many went in. While the disk stays full (or the file is
// at the process's file size limit) a batch is refused at once after a look at the room left, and
// the failure is said once until it passes. On a disk that keeps room for others (setRoomKept),
// a batch takes only the records that leave it, and is refused as for a full disk when none does.
// A file that a batch brought to its bound (setFileBound) is handed to the owner after the batch,
// and the next batch begins a new file. The file is readable by its owner only.
//
// The writer holds the file's lock (BufferFile::openLocked) from its open to its close, so no
// other process reads back or writes a file it is writing; when another process holds the lock
// of its name, it writes under the name `otherName` gives (the owning buffer's next free name).
// A file that does not look like one of ours (foreign or older first lines, no closing tag after
// a head line at its end, as a batch cut off by a kill leaves it, or a name without a salt, as
// the version before left its files) is never written into: with `otherName` it is renamed to
// such a name, where the owner reads back its whole records, otherwise moved aside (never
// deleted), and a new document begins. A document of its own that stops looking complete stays
// under its name, for its owner to read back, and a new document begins.
//
// Threads: any thread may write; batches run one at a time. The buffer that owns the writer
// takes the file away between batches while it holds `holdFile()`, and a batch waits for that.
// No lock is held while a batch uses the file.
class LoggingXml {
 public:
  // A free name to write under (or to hand a damaged file to) in the file's folder.
  using OtherName = std::function<QString()>;
  // Notes beside a file, with its path, its salt and how many records it was given: before the
  // first batch goes into an empty file (a count of 0: 0 when the batch may go in, or an errno
  // value, and the batch then fails, as a write would), and after each batch that put records in.
  using FileNoter =
      std::function<int(const std::string& path, const buffer_record::FileHead& head)>;
  // Called with the open file (and its lock) once a batch has brought it to its bound: the owner
  // readies it for reading back (a name no later file of the writer's takes, which a name with a
  // salt is already; BufferFile::setPath) and says whether it did. The writer then closes it,
  // which lets its lock go.
  using FileHandover = std::function<bool(BufferFile& file)>;

  struct Record {
    // A run of opening tags below the document's own, as "<networkservices><syslog>".
    QString elementPath;
    // The record's finished, well-formed text.
    std::string text;
    // The identity it got when first kept; none for a record kept now for the first time.
    platform::eventlog::RecordIdentity identity;
  };

  // `elementPath` is a run of opening tags such as "<networkservices><snmp>"; its first tag is
  // the document's outer tag. Opens or creates the file.
  LoggingXml(const QString& elementPath, const QString& fileName, LoggingFile* textLog,
             OtherName otherName = {});
  // finish().
  ~LoggingXml();
  LoggingXml(const LoggingXml&) = delete;
  LoggingXml& operator=(const LoggingXml&) = delete;

  // Writes `records` into the file as one batch; how many went in, from the first: all, or
  // fewer when the file could not take them (`status` says why; the others are not in it).
  std::size_t write(const std::vector<Record>& records, platform::Status& status);

  // While it lives, no batch is written (one under way is waited for); no lock is held.
  class [[nodiscard]] FileHold {
   public:
    explicit FileHold(LoggingXml& writer);
    ~FileHold();
    FileHold(FileHold&& other) noexcept : writer_(std::exchange(other.writer_, nullptr)) {}
    FileHold(const FileHold&) = delete;
    FileHold& operator=(const FileHold&) = delete;
    FileHold& operator=(FileHold&&) = delete;

   private:
    LoggingXml* writer_;
  };
  FileHold holdFile();
  // The next batch opens the file anew (after the owner replaced or deleted it).
  void closeFile();
  // Hands the open file, with its lock, to the caller, who must hold the file (holdFile); the
  // next batch opens the file's own name anew. A file that is not open comes back closed.
  BufferFile surrenderFile();

  // Says what is left to say (the records appended, a failure that lasted) and closes the file;
  // later batches are refused. The owner calls it once no other thread writes any more.
  void finish();

  // Set before the first batch.
  void setFileNoter(FileNoter noter) { noteFile_ = std::move(noter); }
  // The room (bytes) the file's disk keeps for others: batches leave it free.
  void setRoomKept(std::uint64_t bytes) { roomKept_ = bytes; }
  // The size (bytes) at which a file is handed to the owner; 0 never.
  void setFileBound(std::uint64_t bytes, FileHandover handover) {
    fileBound_ = bytes;
    handover_ = std::move(handover);
  }
  const QString& fileName() const { return fileName_; }
  // The name the writer writes under now (its own, or one `otherName` gave); any thread.
  QString currentFileName() const;

  // The opening tags of an element path ("<a><b>" gives "<a>", "<b>"), and their closing tags
  // in reverse order.
  static QStringList openingTags(const QString& elementPath);
  static QStringList closingTags(const QString& elementPath);
  // The layout of a buffer file, for every writer of one: the document's head (declaration,
  // head line and outer tag), one framed record in the tags of its element path below the outer
  // one, and the tail (the head line again and the outer closing tag).
  static std::string documentHead(const QString& elementPath, const buffer_record::FileHead& head);
  static std::string recordBytes(const QString& elementPath, std::string_view text);
  static std::string framedRecord(std::uint64_t salt, std::uint64_t sequence,
                                  const platform::eventlog::RecordIdentity& identity,
                                  const QString& elementPath, std::string_view text);
  static std::string documentTail(const QString& elementPath, const buffer_record::FileHead& head);
  // Where the head line of a file starts (after the declaration's line).
  static std::size_t headLineOffset();

 private:
  // Opens the file for reading and writing, creating it when it is missing; true when open.
  // The constructor and batches only.
  bool initFile();
  void closeFileNow();
  // The batch itself, with the reason of a failure in `status`.
  std::size_t writeUnlocked(const std::vector<Record>& records, platform::Status& status);
  // Where the next batch goes, with the file's head read; -1 when the file cannot be used.
  qint64 insertPosition();
  // Reads the head line of an existing file and checks that its end is the closing tag after
  // the same head line; the offset of that tail, or -1 for a file that is not one of ours.
  qint64 tailPosition();
  // Whether the file may grow by `bytes`, as far as the system says (a full disk, or the file
  // size limit, says no at once instead of failing a write).
  bool hasRoomFor(std::size_t bytes);
  // How many of a batch's records (ending at `ends`, then `closingBytes` of tail) fit in the
  // room the disk does not keep for others; all when the system does not say.
  std::size_t countAboveRoomKept(const std::vector<std::size_t>& ends, std::size_t closingBytes);
  // Hands a file that reached its bound to the owner; the next batch begins a new one.
  void handOverFullFile();
  // Says a failed batch once for as long as batches fail; `isWritten` ends such a spell.
  void sayFailure(const std::string& text, std::size_t wanted, std::size_t written);
  void sayFailureOver();
  // "Entries appended to file" with what was appended since it was last said, at most once a
  // second (or now, with `isNow`).
  void sayAppended(bool isNow);
  // Opens (or creates) the file under `name` and takes its lock.
  bool openLocked(const QString& name);
  // Gives the empty file a salt that its name carries (keeping one it carries already), as the
  // head of a new document; false with the reason in `status`.
  bool nameBySalt(platform::Status& status);
  // After a batch put records in: the count beside the file (a second copy of the head line's).
  void noteCount();
  // Hands a file that is not one of ours to the owner (or moves it aside) and starts a new one.
  bool replaceForeignFile(const char* reason);
  void log(std::string_view component, std::int32_t level, const std::string& text) const;

  const QString elementPath_;
  const QString fileName_;
  const QString outerOpeningTag_;
  const QString outerClosingTag_;
  LoggingFile* const textLog_;
  const OtherName otherName_;
  FileNoter noteFile_;
  std::uint64_t roomKept_ = 0;
  std::uint64_t fileBound_ = 0;
  FileHandover handover_;

  // Used by the constructor, by one batch at a time (isBatchRunning_) and by finish().
  BufferFile file_;
  bool isOpen_ = false;
  qint64 size_ = 0;
  // The open file's head: its salt and how many records it was given; and the stem of the
  // identities this writer gives.
  buffer_record::FileHead head_;
  std::uint64_t stem_ = 0;
  bool isOpenFailureLogged_ = false;
  platform::Status openStatus_;
  // Records appended since the writer last said so, and when it did.
  std::size_t appendedUnsaid_ = 0;
  std::chrono::steady_clock::time_point lastSaid_;
  // A failure said once: how many batches failed since, and whether it was for room.
  bool isFailing_ = false;
  bool isFull_ = false;
  std::size_t failedBatches_ = 0;

  // Guards the members below.
  mutable std::mutex mutex_;
  // The name the open file has (fileName_, or one otherName_ gave).
  QString currentName_;
  // Holds of the owner; a batch runs only while there are none.
  int holds_ = 0;
  bool isBatchRunning_ = false;
  std::condition_variable batchDone_;
  bool isReopenWanted_ = false;
  bool isFinished_ = false;
};

// Renames a file that is not read as a buffer file any more (damaged, foreign) to
// "<name>.damaged-<time>" (with a counter when that exists); the new name, or empty when the
// rename failed.
QString moveFileAside(const QString& fileName);
// The name moveFileAside would give `fileName` now, for a caller that renames it itself.
QString asideName(const QString& fileName);

}  // namespace brellix::logging
