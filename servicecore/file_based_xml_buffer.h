#pragma once

#include <QString>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "platform/status.h"
#include "servicecore/arp_update.h"
#include "servicecore/buffer_file.h"
#include "servicecore/buffer_record.h"
#include "servicecore/completed_item_list.h"
#include "servicecore/logging_xml.h"
#include "servicecore/queue_item_kind.h"
#include "servicecore/read_back.h"
#include "servicecore/read_back_marks.h"
#include "servicecore/snmp_trap.h"
#include "servicecore/syslog_message.h"
#include "servicecore/unsaid_losses.h"
#include "servicecore/xml_log_file_parser.h"

namespace brellix {

namespace logging {
class LoggingFile;
}  // namespace logging

// Where queue items go when a receiver has not completed them by their deadline: one XML buffer
// file per buffered receiver ("<folder>/<base name>_<receiver id>.xml"), written by a
// LoggingXml writer, and a monitor thread that reads the files back later and hands the records
// on (deliver). A record that is not taken stays in a file. A record is in a file once its batch
// is written: until then its item stays with the caller (the queue), and one that a full disk
// refuses stays there too, for the event log or a later batch, whichever takes it first.
//
// Ownership: a buffer file belongs to the process that holds its lock (BufferFile): the writer of
// a live file, or the read-back that took it, for as long as the process lives or until the file
// is gone. A process reads back only files it holds; a file whose lock another process holds is
// left alone, so two processes on one machine root never take each other's records, and files of
// ended processes are taken by the next one that finds them.
//
// Read-back: a receiver's own file is taken first (renamed to "<base name>_<receiver id>.<n>.xml"
// with its lock held, while its writer writes no batch; the writer then begins a new file), and
// from then on each record is in that one file only: records handed on never go back to a buffer
// writer. Each file taken is read back by a BufferReadBack (servicecore/read_back.h), which
// reaches the buffer through ReadBackHost only and says how records are noted beside the file,
// and what becomes of a file cut off or damaged.
//
// Buffered receivers are entered by the owner with a state: 1 while the receiver takes items
// (its records are read back and handed on), 0 while it does not (its records stay in its
// file). The monitor reads every buffer file in the folder, also those of receivers of an
// earlier run of the service; what becomes of each record read back is the derived class's
// decision (classify): a file's read-back stops at a record that cannot go on now, so records
// go on in their order, and passes one that nothing in this run takes (it stays in the file).
//
// Threads: any thread may append and enter receivers (an append writes its batch on the caller's
// thread); the monitor runs on its own thread, and a pass (readBackupFiles) on the caller's. The
// buffer lock guards the maps only and is never held across file I/O, parsing, logging or a
// hand-over; the read-back lock serializes passes. A receiver's writer serializes the use of its
// file: a take holds it from the surrender of the file to its rename, so no batch lands in between;
// records are handed on while no lock of the buffer is held, but the receiver of deliver must not
// append to the buffer.
//
// Room: a writer hands its file to the read-back once it holds a small share of its disk (a
// sixty-fourth, 64 KiB to 4 MiB), so that the records stored give their room back file by file.
// On the disk of the event log (setLogFolder), the writers leave free what the log needs to
// store them: the room its write-ahead log may take there and two files' worth more. While
// records wait in files and the disk is down to twice that room, the log's workers write only
// what is read back (isLogRoomKept), so that the room goes to the records that give theirs back.
class FileBasedXmlBuffer : public DataSubscriber, private ReadBackHost {
 public:
  explicit FileBasedXmlBuffer(logging::LoggingFile* textLog = nullptr);
  // Stops the monitor and writes every record still pending.
  ~FileBasedXmlBuffer() override;
  FileBasedXmlBuffer(const FileBasedXmlBuffer&) = delete;
  FileBasedXmlBuffer& operator=(const FileBasedXmlBuffer&) = delete;

  // Set these before the buffer is used.
  void setTextLog(logging::LoggingFile* textLog) { textLog_ = textLog; }
  // A native path.
  void setBackupFolder(const QString& folder);
  void setBaseName(const QString& baseName);
  const QString& backupFolder() const { return backupFolder_; }

  // The event log's folder, whose disk the buffer files leave room on when they share it. Set
  // before verifyBackupDirectory.
  void setLogFolder(const QString& folder) { logFolder_ = folder; }

  // Creates the folder (and missing parents) unless it exists, and measures its disk; false
  // when it cannot.
  bool verifyBackupDirectory();
  // The same, with why the folder cannot be used; logs nothing.
  platform::Status openBackupDirectory() const;

  // Enters (or re-enters) a buffered receiver with its state (see above).
  void enterReceiver(const ReceiverId& receiver, std::uint16_t state);
  std::optional<std::uint16_t> receiverState(const ReceiverId& receiver) const;

  // The buffer files of this buffer in the folder (records wait in them: those not yet stored)
  // and their size.
  struct FilesLeft {
    std::size_t count = 0;
    std::uintmax_t bytes = 0;
    std::size_t records = 0;
  };
  FilesLeft filesLeft() const;
  // The records this buffer could not read in damaged files (kept aside as they were), or that
  // notes said were waiting in files no longer there; with those an earlier run lost and its stop
  // did not count (it was killed), taken up by verifyBackupDirectory.
  std::size_t unreadableRecords() const;
  // Once a stop's line has counted unreadableRecords: they are not counted again by a later start.
  void forgetCountedLosses();
  // Whether records wait in buffer files on the event log's disk and the disk is down to twice
  // the room kept for the log: what the log stores then comes from the files. Any thread.
  bool isLogRoomKept() const;

  // Writes records to the receiver's buffer file (created with its first record), as one batch,
  // and starts the monitor unless the buffer is shutting down; how many went in, from the first
  // (`status` says why the others did not: the file cannot be opened or written, a full disk,
  // or the writers are closed). A batch an I/O error cut short is tried once more at once.
  std::size_t appendRecords(const std::vector<logging::LoggingXml::Record>& records,
                            const ReceiverId& receiver, const QString& elementPath,
                            platform::Status& status);
  QString backupFileName(const ReceiverId& receiver) const;

  // One pass over the buffer files of the folder: records that may be handed on now go to
  // deliver, as far as the receivers take them; the others stay in their file.
  void readBackupFiles();

  // Starts the monitor when it does not run (and the buffer is not shutting down) and asks it
  // for a pass now.
  void wakeMonitor();
  // The same for a pass over the files already taken only (records read back went).
  void wakeForProgress() override;
  bool isMonitorRunning() const;

  // The monitor is neither started nor continued from now on.
  void setShuttingDown();
  bool isShuttingDown() const;
  // Sets shutting down and waits for the monitor to end.
  void stopMonitor();
  // Has every writer close its file, then notes which records read back were stored. A later
  // append is refused.
  void shutdownWriters();
  // stopMonitor, then shutdownWriters.
  void shutdown();

 protected:
  // Handed on now; kept in its file and read again later (the read of the file stops there); or
  // kept in its file because nothing in this run takes it (the read passes it).
  using Disposition = ReadBackHost::Disposition;

  // Decides what becomes of one record read back; may readdress it by changing "uuid_0".
  Disposition classify(buffer_record::FieldMap& record) override = 0;
  // Whether records of the receiver's files may be handed on now (its file is taken then);
  // by default unless the receiver is entered as not taking.
  bool mayTake(const ReceiverId& owner) override;
  // A number that changes when what classify passes (Skip) may change.
  std::uint64_t outputsVersion() override { return 0; }
  // The element path and text of a record that stays in its file (also one whose receiver field
  // is damaged).
  std::pair<QString, std::string> keptRecord(const buffer_record::FieldMap& record) override = 0;
  // How many more records of the kind of `record` the receivers take now.
  std::size_t roomFor(const buffer_record::FieldMap& record) override = 0;
  // Hands records on, each with the custody its item must hold until it is done with (told
  // whether the record was stored); the number taken: all, or none (they then stay in the file).
  std::size_t deliver(const std::vector<buffer_record::FieldMap>& records,
                      const std::vector<std::shared_ptr<ItemCustody>>& custodies) override = 0;

  // The record paths the parser hands back; called by the derived constructor.
  void subscribeRecordPath(const QString& recordPath);

  // A loss line, written to the text log now: whether it is there.
  bool sayNow(const std::string& text) const;
  void log(std::int32_t level, const std::string& text) const override;
  logging::LoggingFile* textLog() const { return textLog_; }

 private:
  class FileClaim;

  std::optional<std::uint16_t> receiverStateLocked(const ReceiverId& receiver) const;
  // The receiver's writer, made when it has none; null once the writers are closed. A writer is
  // never made while a take has its file (claimFile).
  std::shared_ptr<logging::LoggingXml> writerOf(const ReceiverId& receiver,
                                                const QString& elementPath);
  // A writer's file that reached its bound goes under a numbered name, where it is read back.
  bool handOverFile(const ReceiverId& receiver, logging::BufferFile& file);
  void claimFile(std::unique_lock<std::mutex>& lock, const ReceiverId& receiver);
  void releaseFile(const ReceiverId& receiver);
  // The receiver whose records a file of this buffer holds, and whether it is a numbered file;
  // nothing when the name is not one this buffer gives.
  std::optional<std::pair<ReceiverId, bool>> ownerOf(const QString& fileName) const;
  // A numbered file name of the receiver that is neither on disk nor in use.
  QString freshFileName(const ReceiverId& receiver) override;
  const std::vector<QString>& recordPaths() const override { return recordPaths_; }
  void releaseName(const std::string& fileName) override;
  bool endWithLoss(const std::string& subject, std::uint64_t count, const std::string& line,
                   const std::function<bool()>& step, std::string_view failPoint) override;
  // The losses this buffer makes final, on disk until a stop counted them; made at first use.
  logging::UnsaidLosses& losses();
  // Says and counts what earlier runs lost and did not count in a stop.
  void takeLossesLeft();
  std::optional<std::string> fileWithKey(std::uint64_t key, const std::string& except) override;
  bool removeNotesNaming(std::uint64_t key, const std::string& except,
                         bool isOnlyOfGoneFiles) override;
  logging::RecordSet sequencesSetAside(std::uint32_t state) override;
  std::map<std::uint64_t, logging::RecordSet> sequencesInFilesOf(
      const std::set<std::uint64_t>& keys, const std::string& except) const override;
  void noteSaltReadWhole(std::uint64_t key) override { wholeSalts_.insert(key); }
  bool wasSaltReadWhole(std::uint64_t key) override { return wholeSalts_.contains(key); }
  // A note whose file is gone (a crash between the two removals, or the file removed or put
  // under another name): says what it said was waiting, unless a file holds those records or its
  // file was set aside as damaged (which said it then), and removes it.
  void settleOrphanNoteLocked(const std::string& note);

  // The steps of a pass; all need readBackMutex_. A pass hands on a chunk of each file taken; one
  // that looks for files (isScan) also takes new ones and reads again those that rested. True
  // when records wait to be handed on.
  bool passLocked(bool isScan);
  // Writes what changed of each file's progress, and settles or restarts the files whose
  // records have all gone (at the final pass only what needs no rewrite).
  void updateLocked(bool isFinal);
  // Takes the files of the folder that may be read back now and this process may have; true
  // when one waits for room.
  bool takeFilesLocked();
  // Once a run, before its first take: joins the files of the folder this process may have that
  // hold frames or counts of one salt into one file, under the first one's name, so that each
  // salt is read and accounted once over all of its pieces (see there).
  void joinPiecesLocked();
  // Whether one of `names` in the folder is a file of this buffer that holds records and is not
  // taken.
  bool hasUntakenRecordsLocked(const QStringList& names) const;
  // The folder's modification time (0 when it cannot be had); the one of the last look.
  std::int64_t folderStamp() const;
  std::unique_ptr<BufferReadBack> takeOwnFile(const ReceiverId& receiver, const QString& fileName);
  std::unique_ptr<BufferReadBack> adoptFile(const QString& fileName, const ReceiverId& owner);
  // Notes a take that failed for a reason that may pass: tried again a few seconds on, said once.
  void sayTakeFailure(const std::string& fileName, const std::string& reason);
  bool removeFile(const std::string& fileName) override;
  // Says a failure of `what` on a file once; its repeats are counted until it passes
  // (sayRepeatsOver, said then) or the buffer stops (an empty name: every file).
  void sayOnce(const std::string& fileName, std::string_view what,
               const std::string& text) override;
  void sayRepeatsOver(const std::string& fileName);
  bool hasBackupFiles() const;
  void runMonitor();
  void startMonitor();

  logging::LoggingFile* textLog_;
  QString backupFolder_;
  QString baseName_;
  QString logFolder_;
  // Measured by verifyBackupDirectory, before any writer is made.
  std::atomic<std::uint64_t> roomKept_{0};
  std::atomic<std::uint64_t> fileBound_{0};
  // Whether buffer files hold records this run may store: set by each batch, and by each pass.
  std::atomic<bool> hasRecordsOnDisk_{false};

  // The record paths subscribed.
  std::vector<QString> recordPaths_;
  // Shared with the custodies of the records read back, which may outlive the buffer.
  const std::shared_ptr<ReadBackState> readBack_;

  // Guards the maps.
  mutable std::mutex bufferMutex_;
  std::map<ReceiverId, std::uint16_t> bufferedReceivers_;
  std::map<ReceiverId, std::shared_ptr<logging::LoggingXml>> writers_;
  bool isWritersClosed_ = false;  // set by shutdownWriters
  std::map<ReceiverId, std::int32_t> appendedCounts_;
  // Receivers whose file is being taken or whose writer is being made.
  std::set<ReceiverId> claimedFiles_;
  // Files that could not be read back, named in the text log once.
  std::set<std::string> refusedFiles_;
  // Names given to files of this process (taken files, writers' other names).
  std::set<std::string> namesInUse_;
  // Failures said once ("<file>\n<what>"), with how often they happened.
  std::map<std::string, std::size_t> repeats_;
  std::condition_variable fileReleased_;

  // Serializes passes; guards the files this process reads back, whether the next pass looks
  // for new ones, and when one last did.
  std::mutex readBackMutex_;
  std::vector<std::unique_ptr<BufferReadBack>> files_;
  // The salts of files this process read back whole (every record below their count stored).
  std::set<std::uint64_t> wholeSalts_;
  // The last look found records in files not taken; the batches written up to it.
  bool untakenRecords_ = false;
  std::uint64_t batchesAtLook_ = 0;
  bool isLookDue_ = false;
  bool arePiecesJoined_ = false;
  // A take failed: looked for again a few seconds on.
  bool isRetryDue_ = false;
  std::chrono::steady_clock::time_point lastLook_;
  std::atomic<std::int64_t> folderStamp_{0};
  std::atomic<std::size_t> unreadable_{0};
  std::once_flag lossesMade_;
  std::unique_ptr<logging::UnsaidLosses> losses_;
  // Counts the batches written: a file may grow in place, which changes no folder stamp.
  std::atomic<std::uint64_t> batches_{0};

  // Guards the monitor's members below.
  mutable std::mutex monitorMutex_;
  std::condition_variable monitorWake_;
  bool isMonitorRunning_ = false;
  bool isMonitorSleeping_ = false;
  bool isWakeRequested_ = false;
  bool isProgressWake_ = false;
  bool isShuttingDown_ = false;
  std::int64_t sleepIntervalSeconds_ = 300;
  std::jthread monitor_;
};

namespace corvane {

// The buffer of the network services: knows the three record kinds (<trap>, <message>,
// <packet>), writes overdue items as records for their pending buffered receivers, and re-queues
// the records it reads back through its sink. A record is handed on to the receiver it names while
// that receiver takes items; a record of a receiver that no longer exists (an earlier run's) goes
// to the current event-log output of its kind, and stays in its file while that output is off.
class FileBasedXmlBufferNetworkServices : public FileBasedXmlBuffer {
 public:
  using ReadBackItem = std::variant<brellix::snmp::SnmpTrap, brellix::syslog::SyslogMessage,
                                    brellix::network::capture::ArpUpdate>;
  // One record read back: its item, the identity it got when first kept, and the custody it must
  // answer to when it goes (may be null).
  struct ReadBack {
    ReadBackItem item;
    platform::eventlog::RecordIdentity identity;
    std::shared_ptr<ItemCustody> custody;
  };
  // Takes records read back from a buffer file: all of them, or none (false; the records then
  // stay in a file). Called on the thread of a read-back pass; must not append to the buffer.
  using RecordSink = std::function<bool(std::vector<ReadBack>& records)>;
  // How many more items of a kind read back the queue takes now.
  using RoomQuery = std::function<std::size_t(ItemKind kind)>;

  explicit FileBasedXmlBufferNetworkServices(RecordSink sink, RoomQuery room = {},
                                             logging::LoggingFile* textLog = nullptr);
  ~FileBasedXmlBufferNetworkServices() override;

  // Write each item's record to the file of each pending receiver that is buffered (only `only`,
  // when given), for that receiver only, in batches, and mark completed each receiver whose
  // record is in its file. For each item, whether every such record went in (those that did not
  // stay pending for their receiver).
  template <typename Item>
  std::vector<bool> appendItems(const std::vector<Item*>& items, const ReceiverId* only = nullptr);
  bool appendTrap(brellix::snmp::SnmpTrap& trap, const ReceiverId* only = nullptr);
  bool appendSyslogMessage(brellix::syslog::SyslogMessage& message,
                           const ReceiverId* only = nullptr);
  bool appendArpUpdate(brellix::network::capture::ArpUpdate& update,
                       const ReceiverId* only = nullptr);

  // A listener's event-log output starts taking items: it is buffered with state 1 and becomes
  // the current output of its kind; the monitor is asked for a pass.
  void enterEventLogOutput(ItemKind kind, const ReceiverId& receiver);
  // The output stops taking items: its records, and those of earlier runs of its kind, stay in
  // their files until it takes items again.
  void leaveEventLogOutput(const ReceiverId& receiver);

  void onRecord(buffer_record::FieldMap fields) override;
  void onRecordQt(QtFieldMap fields) override;

 protected:
  Disposition classify(buffer_record::FieldMap& record) override;
  std::pair<QString, std::string> keptRecord(const buffer_record::FieldMap& record) override;
  bool mayTake(const ReceiverId& owner) override;
  std::uint64_t outputsVersion() override;
  std::size_t roomFor(const buffer_record::FieldMap& record) override;
  std::size_t deliver(const std::vector<buffer_record::FieldMap>& records,
                      const std::vector<std::shared_ptr<ItemCustody>>& custodies) override;

 private:
  const RecordSink sink_;
  const RoomQuery room_;
  // Guards currentOutputs_ and outputsVersion_.
  mutable std::mutex outputMutex_;
  std::map<ItemKind, ReceiverId> currentOutputs_;
  std::uint64_t outputsVersion_ = 0;
};

}  // namespace corvane
}  // namespace brellix
