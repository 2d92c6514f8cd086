#pragma once

#include <QString>
#include <QStringList>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/status.h"
#include "servicecore/buffer_file.h"

namespace brellix::logging {

class LoggingFile;

// Keeps one XML buffer file: a document whose records are inserted, batch by batch, in front of
// its closing tag, so that the file is a complete document after every batch:
//
//   <?xml version="1.0" ?>            every line ends with CR LF
//   <networkservices>
//   <syslog>                          the record's element path below the outer tag
//   <message> ... </message>          the record text as given (its lines end with CR LF)
//                                     an empty line after each record
//   </syslog>
//   </networkservices>
//
// Callers hand in finished, well-formed record texts with `tryAppend`, which returns at once; a
// writer thread of the object's own, started on demand, writes the first record that comes after
// a write at once, with what joins it meanwhile, and the rest about once a second; it ends when a
// 10-second cycle finds nothing more to write. At most kMaxPending records wait in
// memory: past them a record is refused, and its caller keeps it. A batch that does not fit
// (a full disk) keeps the records that went in whole and closes the document after them; the
// others wait for the next batch. A file that cannot be opened keeps the records pending until
// it can. The file is readable by its owner only.
//
// The writer holds the file's lock (BufferFile::openLocked) from its open to its close, so no
// other process reads back or writes a file it is writing; when another process holds the lock
// of its name, it writes under the name `otherName` gives (the owning buffer's next free name).
// A file that does not look like one of ours (foreign first lines, no closing tag at its end, as
// a batch cut off by a kill leaves it) is never written into: with `otherName` it is renamed to
// such a name, where the owner reads back its whole records, otherwise moved aside (never
// deleted), and a new document begins.
//
// Threads: `tryAppend` may be called from any thread. The buffer that owns the writer takes the
// file away between batches while it holds `holdFile()`, so a batch never overlaps it. Only a
// batch uses the file's handle, and no lock is held while it does.
class LoggingXml {
 public:
  static constexpr std::size_t kMaxPending = 16384;
  // A free name to write under (or to hand a damaged file to) in the file's folder.
  using OtherName = std::function<QString()>;
  // Called before the first batch goes into an empty file, with its path: 0 when the batch may
  // go in, or an errno value (the batch then waits, as on a failed write).
  using FilePreparer = std::function<int(const std::string& path)>;

  // `elementPath` is a run of opening tags such as "<networkservices><snmp>"; its first tag is
  // the document's outer tag. Opens or creates the file; the thread is not started.
  LoggingXml(const QString& elementPath, const QString& fileName, LoggingFile* textLog,
             OtherName otherName = {});
  // finish().
  ~LoggingXml();
  LoggingXml(const LoggingXml&) = delete;
  LoggingXml& operator=(const LoggingXml&) = delete;

  // Queues one record for `elementPath` and starts the writer thread when it does not run. A
  // record queued while the file cannot be opened waits until it can. False (the record is not
  // taken) when kMaxPending records wait or the writer has finished.
  bool append(const QString& elementPath, std::string recordText);
  // The same, but only while the file can be used: when it cannot be opened, or the last batch
  // could not be written, or kMaxPending records wait, or finish() has run, the record is not
  // taken and the error says why (the caller keeps it).
  platform::Status tryAppend(const QString& elementPath, std::string recordText);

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

  // Ends the writer thread, writes the records still pending and closes the file; the number of
  // records that could not be written (they are lost, and the text log says so). The owner
  // calls it once, when no other thread uses the writer any more.
  std::size_t finish();

  // Set before the first append.
  void setFilePreparer(FilePreparer preparer) { prepareFile_ = std::move(preparer); }
  const QString& fileName() const { return fileName_; }
  // The name the writer writes under now (its own, or one `otherName` gave); any thread.
  QString currentFileName() const;
  std::size_t pendingRecords() const;
  bool isThreadRunning() const;

  // The opening tags of an element path ("<a><b>" gives "<a>", "<b>"), and their closing tags
  // in reverse order.
  static QStringList openingTags(const QString& elementPath);
  static QStringList closingTags(const QString& elementPath);
  // The layout of a buffer file, for every writer of one: the document's head (declaration and
  // outer tag), one record in the tags of its element path below the outer one, and the tail.
  static std::string documentHead(const QString& elementPath);
  static std::string recordBytes(const QString& elementPath, std::string_view text);
  static std::string documentTail(const QString& elementPath);

 private:
  struct Pending {
    QString elementPath;
    std::string text;
  };

  void run();
  // Queues a record and starts the thread when needed; returns the ended thread it replaced, to
  // be joined once mutex_ is let go. Needs mutex_.
  std::jthread queueLocked(const QString& elementPath, std::string recordText,
                           std::string& startError);
  // Joins the replaced thread and logs a failed start; without a lock.
  void finishStart(std::jthread& ended, const std::string& startError);
  // Opens the file for reading and writing, creating it when it is missing; true when open.
  // The constructor and batches only.
  bool initFile();
  void closeFileNow();
  // Writes every pending record; false (records kept) when the file could not be written or
  // is held.
  bool writeBatch();
  // The batch itself, with the reason of a failure in `status`.
  bool writeBatchUnlocked(platform::Status& status);
  // Where the next batch goes; -1 when the file cannot be used.
  qint64 insertPosition();
  bool hasValidHeader();
  // "Entries appended to file" with what was appended since it was last said.
  void sayAppended();
  // The offset of the closing line at the end of the file, or -1.
  qint64 closingTagPosition();
  // Opens (or creates) the file under `name` and takes its lock.
  bool openLocked(const QString& name);
  // Hands a file that is not one of ours to the owner (or moves it aside) and starts a new one.
  bool replaceForeignFile(const char* reason);
  void log(std::string_view component, std::int32_t level, const std::string& text) const;

  const QString elementPath_;
  const QString fileName_;
  const QString outerOpeningTag_;
  const QString outerClosingTag_;
  LoggingFile* const textLog_;
  const OtherName otherName_;
  FilePreparer prepareFile_;

  // Used by the constructor, by one batch at a time (isBatchRunning_) and by the destructor
  // once the thread has ended.
  BufferFile file_;
  bool isOpen_ = false;
  qint64 size_ = 0;
  bool isOpenFailureLogged_ = false;
  platform::Status openStatus_;
  // Records appended since the writer last said so; its lines keep the check interval's pace,
  // however often records wake it.
  std::size_t appendedUnsaid_ = 0;

  // Guards the members below.
  mutable std::mutex mutex_;
  // The name the open file has (fileName_, or one otherName_ gave).
  QString currentName_;
  // Why the file cannot be used now; ok while it can. Set by batches.
  platform::Status fileStatus_;
  // Holds of the owner; a batch runs only while there are none.
  int holds_ = 0;
  bool isBatchRunning_ = false;
  std::condition_variable batchDone_;
  bool isReopenWanted_ = false;
  // A record came after a write: the thread writes it without waiting out its interval.
  bool isWriteWanted_ = false;
  std::condition_variable wake_;
  std::vector<Pending> pending_;
  bool isThreadActive_ = false;
  bool isTerminating_ = false;
  bool isFinished_ = false;
  std::jthread thread_;
};

// Renames a file that is not read as a buffer file any more (damaged, foreign) to
// "<name>.damaged-<time>" (with a counter when that exists); the new name, or empty when the
// rename failed.
QString moveFileAside(const QString& fileName);

}  // namespace brellix::logging
