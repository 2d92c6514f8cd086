#pragma once

#include <QString>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "platform/status.h"
#include "servicecore/arp_update.h"
#include "servicecore/buffer_record.h"
#include "servicecore/completed_item_list.h"
#include "servicecore/queue_item_kind.h"
#include "servicecore/snmp_trap.h"
#include "servicecore/syslog_message.h"
#include "servicecore/xml_log_file_parser.h"

namespace brellix {

namespace logging {
class LoggingFile;
class LoggingXml;
}  // namespace logging

// Held by an item whose only copy on disk must stay until the item is done with (a record read
// back from a buffer file): told, when the item goes, whether every receiver had completed it.
// Called on whichever thread frees the item, without the queue's locks.
class ItemCustody {
 public:
  virtual ~ItemCustody() = default;
  virtual void release(bool isComplete) = 0;
};

// Where queue items go when a receiver has not completed them by their deadline: one XML buffer
// file per buffered receiver ("<folder>/<base name>_<receiver id>.xml"), written by a
// LoggingXml writer, and a monitor thread that reads the files back later and hands each record
// on (deliver). A record that is not taken stays in a file.
//
// Custody: a receiver's own file whose records are handed on is first renamed ("<base name>_
// <receiver id>.<n>.xml"), and from then on each record is in that one file only: records handed
// on never go back to a buffer writer. When the last record handed on has gone, the file is
// settled in one step: deleted when every record was stored, replaced by a file of the records
// not stored otherwise (those not handed on, those that went before they were stored), and read
// again at a later pass. Every step is one rename, so a crash at any point leaves each record in
// exactly one file; it repeats, at the next start, only the records stored since the file was
// last settled. Numbered files are read back like the receiver's own.
//
// Buffered receivers are entered by the owner with a state: 1 while the receiver takes items
// (its records are read back and handed on), 0 while it does not (its records stay in its
// file). The monitor reads every buffer file in the folder, also those of receivers of an
// earlier run of the service; what becomes of each record read back is the derived class's
// decision (classify). A file that cannot be parsed is moved aside, never deleted.
//
// Threads: any thread may append and enter receivers; the monitor runs on its own thread. The
// buffer lock guards the maps only and is never held across file I/O, parsing, logging or a
// hand-over. A receiver's writer serializes the use of its file: a read-back of that file holds
// it from the read to the rename, so no batch lands in between; records are handed on while it
// is held, so the receiver of deliver must not append to the buffer.
class FileBasedXmlBuffer : public DataSubscriber {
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

  // Creates the folder (and missing parents) unless it exists; false when it cannot.
  bool verifyBackupDirectory();
  // The same, with why the folder cannot be used; logs nothing.
  platform::Status openBackupDirectory() const;

  // Enters (or re-enters) a buffered receiver with its state (see above).
  void enterReceiver(const ReceiverId& receiver, std::uint16_t state);
  std::optional<std::uint16_t> receiverState(const ReceiverId& receiver) const;

  // The buffer files of this buffer in the folder (records wait in them) and their size.
  struct FilesLeft {
    std::size_t count = 0;
    std::uintmax_t bytes = 0;
    std::size_t records = 0;
  };
  FilesLeft filesLeft() const;

  // Queues a record for the receiver's buffer file (created with its first record) and starts
  // the monitor unless the buffer is shutting down. Ok: the record is in the writer's hands; an
  // error (the file cannot be opened or written) says why it is not.
  platform::Status appendRecord(const std::string& recordText, const ReceiverId& receiver,
                                const QString& elementPath);
  QString backupFileName(const ReceiverId& receiver) const;

  // One pass over every buffer file of the folder: records that may be handed on now go to
  // onRecord, the others stay in their file; a file with nothing left is deleted.
  void readBackupFiles();

  // Starts the monitor when it does not run (and the buffer is not shutting down) and asks it
  // for a pass now.
  void wakeMonitor();
  bool isMonitorRunning() const;

  // The monitor is neither started nor continued from now on.
  void setShuttingDown();
  bool isShuttingDown() const;
  // Sets shutting down and waits for the monitor to end.
  void stopMonitor();
  // Has every writer write what it holds and close its file (a later append opens a new one),
  // then settles the files read back whose records have all gone. The number of records that
  // could not be written.
  std::size_t shutdownWriters();
  // stopMonitor, then shutdownWriters.
  void shutdown();

 protected:
  enum class Disposition { Deliver, Keep };

  // Decides what becomes of one record read back; may readdress it by changing "uuid_0".
  virtual Disposition classify(buffer_record::FieldMap& record) = 0;
  // The element path and text of a record that stays in its file (also one whose receiver field
  // is damaged).
  virtual std::pair<QString, std::string> keptRecord(const buffer_record::FieldMap& record) = 0;
  // Hands one record on, with the custody its item must hold until it is done with (told
  // whether the record was stored); false when it was not taken (it then stays in its file).
  virtual bool deliver(const buffer_record::FieldMap& record,
                       const std::shared_ptr<ItemCustody>& custody) = 0;

  // The record paths the parser hands back; called by the derived constructor.
  void subscribeRecordPath(const QString& recordPath);

  void log(std::int32_t level, const std::string& text) const;
  logging::LoggingFile* textLog() const { return textLog_; }

 private:
  class Collector;
  class FileClaim;
  class FileCustody;
  class RecordCustody;
  struct ReadBackState;
  struct SettledFile;

  std::optional<std::uint16_t> receiverStateLocked(const ReceiverId& receiver) const;
  // The receiver's writer, made when it has none. A file without a writer is worked on by one
  // thread at a time (claimFile): a writer is never made while a read-back has its file.
  std::shared_ptr<logging::LoggingXml> writerOf(const ReceiverId& receiver,
                                                const QString& elementPath);
  void claimFile(std::unique_lock<std::mutex>& lock, const ReceiverId& receiver);
  void releaseFile(const ReceiverId& receiver);
  // One file's read-back: its records are read and classified; those to hand on are handed on
  // from the file's numbered name, which the receiver's own file takes first.
  void readBackupFile(const QString& fileName);
  // The records of a file; false when it is missing, refused or damaged (moved aside), each said
  // in the text log.
  bool readRecords(const QString& fileName, std::vector<buffer_record::FieldMap>& records);
  // Renames the receiver's own file to a fresh numbered name; empty when it cannot be.
  QString takeFile(const QString& fileName, const ReceiverId& receiver);
  // Hands on the records marked, each with a custody naming its place in `taken`. False when
  // none was taken.
  bool handOver(const QString& taken, std::vector<buffer_record::FieldMap>& records,
                const std::vector<char>& isHandedOn);
  // Deletes or rewrites a file read back once its records have gone (see the class comment).
  void settleFile(const SettledFile& file);
  bool removeFile(const QString& fileName);
  bool rewriteFile(const QString& fileName,
                   const std::vector<std::pair<QString, std::string>>& records);
  // The receiver whose records a file of this buffer holds, and whether it is a numbered file;
  // nothing when the name is not one this buffer gives.
  std::optional<std::pair<ReceiverId, bool>> ownerOf(const QString& fileName) const;
  // A numbered file name of the receiver that is neither on disk nor in use; needs the claim.
  QString freshFileName(const ReceiverId& receiver) const;
  // Settles the files read back whose records have all gone.
  void settleFiles();
  bool hasBackupFiles() const;
  void runMonitor();
  void startMonitor();

  logging::LoggingFile* textLog_;
  QString backupFolder_;
  QString baseName_;

  std::unique_ptr<Collector> collector_;
  // The opening tag of each record kind subscribed ("<message>"), counted in filesLeft.
  std::vector<std::string> recordTags_;
  logging::XmlLogFileParser parser_;
  // Shared with the custodies of the files read back, which may outlive the buffer.
  const std::shared_ptr<ReadBackState> readBack_;

  // Guards the maps.
  mutable std::mutex bufferMutex_;
  std::map<ReceiverId, std::uint16_t> bufferedReceivers_;
  std::map<ReceiverId, std::shared_ptr<logging::LoggingXml>> writers_;
  std::map<ReceiverId, std::int32_t> appendedCounts_;
  // Receivers whose file is being read back or whose writer is being made.
  std::set<ReceiverId> claimedFiles_;
  // Files that could not be read back, named in the text log once.
  std::set<std::string> refusedFiles_;
  std::condition_variable fileReleased_;

  // Guards the monitor's members below.
  mutable std::mutex monitorMutex_;
  std::condition_variable monitorWake_;
  bool isMonitorRunning_ = false;
  bool isMonitorSleeping_ = false;
  bool isWakeRequested_ = false;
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
  // Takes an item read back from a buffer file, and the custody the item must answer to when it
  // goes (may be null); false when it does not (the record then stays in a file). Called on the
  // monitor's thread; must not append to the buffer.
  using RecordSink =
      std::function<bool(ReadBackItem item, const std::shared_ptr<ItemCustody>& custody)>;

  explicit FileBasedXmlBufferNetworkServices(RecordSink sink,
                                             logging::LoggingFile* textLog = nullptr);
  ~FileBasedXmlBufferNetworkServices() override;

  // Write the item's record to the file of each pending receiver that is buffered (only `only`,
  // when given), for that receiver only, and mark those receivers completed. True when no
  // append failed.
  bool appendTrap(brellix::snmp::SnmpTrap& trap, const ReceiverId* only = nullptr);
  bool appendSyslogMessage(brellix::syslog::SyslogMessage& message,
                           const ReceiverId* only = nullptr);
  bool appendArpUpdate(brellix::network::capture::ArpUpdate& update,
                       const ReceiverId* only = nullptr);

  // A listener's event-log output starts taking items: it is buffered with state 1 and becomes
  // the current output of its kind; the monitor is asked for a pass.
  void enterEventLogOutput(ItemKind kind, const ReceiverId& receiver);
  // The output stops taking items: its records stay in its file until it takes items again.
  void leaveEventLogOutput(const ReceiverId& receiver);

  void onRecord(buffer_record::FieldMap fields) override;
  void onRecordQt(QtFieldMap fields) override;

 protected:
  Disposition classify(buffer_record::FieldMap& record) override;
  std::pair<QString, std::string> keptRecord(const buffer_record::FieldMap& record) override;
  bool deliver(const buffer_record::FieldMap& record,
               const std::shared_ptr<ItemCustody>& custody) override;

 private:
  template <typename Item>
  bool appendItem(Item& item, const QString& elementPath, const ReceiverId* only);

  const RecordSink sink_;
  // Guards currentOutputs_.
  mutable std::mutex outputMutex_;
  std::map<ItemKind, ReceiverId> currentOutputs_;
};

}  // namespace corvane
}  // namespace brellix
