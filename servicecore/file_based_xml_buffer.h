#pragma once

#include <QString>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "servicecore/buffer_record.h"
#include "servicecore/completed_item_list.h"
#include "servicecore/queue_item_kind.h"
#include "servicecore/xml_log_file_parser.h"

namespace brellix {

namespace logging {
class LoggingFile;
class LoggingXml;
}  // namespace logging

namespace snmp {
struct SnmpTrap;
}
namespace syslog {
struct SyslogMessage;
}
namespace network::capture {
struct ArpUpdate;
}

// Where queue items go when a receiver has not completed them by their deadline: one XML buffer
// file per buffered receiver ("<folder>/<base name>_<receiver id>.xml"), written by a
// LoggingXml writer, and a monitor thread that reads the files back later, hands each record
// on (onRecord) and deletes what it has handed on.
//
// Buffered receivers are entered by the owner with a state: 1 while the receiver takes items
// (its records are read back and handed on), 0 while it does not (its records stay in its
// file). The monitor reads every buffer file in the folder, also those of receivers of an
// earlier run of the service; what becomes of each record read back is the derived class's
// decision (classify). A file that cannot be parsed is moved aside, never deleted.
//
// Threads: any thread may append and enter receivers; the monitor runs on its own thread. The
// buffer lock guards the maps and keeps an append and a read-back apart; records are handed on
// while it is held, so a receiver of onRecord must not call back into the buffer.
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

  // Enters (or re-enters) a buffered receiver with its state (see above).
  void enterReceiver(const ReceiverId& receiver, std::uint16_t state);
  std::optional<std::uint16_t> receiverState(const ReceiverId& receiver) const;

  // Queues a record for the receiver's buffer file (created with its first record) and starts
  // the monitor unless the buffer is shutting down. True: the record is in the writer's hands.
  bool appendRecord(const std::string& recordText, const ReceiverId& receiver,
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
  // Has every writer write what it holds and close its file; a later append opens a new one.
  void shutdownWriters();
  // stopMonitor, then shutdownWriters.
  void shutdown();

 protected:
  enum class Disposition { Deliver, Keep };

  // Decides what becomes of one record read back; may readdress it by changing "uuid_0".
  // Called with the buffer lock held.
  virtual Disposition classify(buffer_record::FieldMap& record) = 0;
  // The element path and text of a record that stays in its file.
  virtual std::pair<QString, std::string> keptRecord(const buffer_record::FieldMap& record) = 0;

  // The record paths the parser hands back; called by the derived constructor.
  void subscribeRecordPath(const QString& recordPath);

  // The state of a buffered receiver; needs the buffer lock (classify has it).
  std::optional<std::uint16_t> receiverStateLocked(const ReceiverId& receiver) const;

  void log(std::int32_t level, const std::string& text) const;
  logging::LoggingFile* textLog() const { return textLog_; }

 private:
  class Collector;

  // Reads one file; needs bufferMutex_.
  void readBackupFile(const QString& fileName);
  bool removeFile(const QString& fileName);
  bool rewriteFile(const QString& fileName,
                   const std::vector<std::pair<QString, std::string>>& records);
  bool hasBackupFiles() const;
  void runMonitor();
  void startMonitorLocked();

  logging::LoggingFile* textLog_;
  QString backupFolder_;
  QString baseName_;

  std::unique_ptr<Collector> collector_;
  logging::XmlLogFileParser parser_;

  // Guards the maps and the files.
  mutable std::mutex bufferMutex_;
  std::map<ReceiverId, std::uint16_t> bufferedReceivers_;
  std::map<ReceiverId, std::shared_ptr<logging::LoggingXml>> writers_;
  std::map<ReceiverId, std::int32_t> appendedCounts_;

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

class QueueManager;

// The buffer of the network services: knows the three record kinds (<trap>, <message>,
// <packet>), writes overdue items as records for their pending buffered receivers, and re-queues
// the records it reads back. A record is handed on to the receiver it names while that receiver
// takes items; a record of a receiver that no longer exists (an earlier run's) goes to the
// current event-log output of its kind, and stays in its file while that output is off.
class FileBasedXmlBufferNetworkServices : public FileBasedXmlBuffer {
 public:
  explicit FileBasedXmlBufferNetworkServices(logging::LoggingFile* textLog = nullptr);
  ~FileBasedXmlBufferNetworkServices() override;

  // The queue that records read back go to. Set before the monitor runs.
  void setQueueManager(QueueManager* queueManager) { queueManager_ = queueManager; }

  // Write the item's record to the file of each pending receiver that is buffered, for that
  // receiver only, and mark those receivers completed. True when no append failed.
  bool appendTrap(brellix::snmp::SnmpTrap& trap);
  bool appendSyslogMessage(brellix::syslog::SyslogMessage& message);
  bool appendArpUpdate(brellix::network::capture::ArpUpdate& update);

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

 private:
  template <typename Item>
  bool appendItem(Item& item, const QString& elementPath);

  QueueManager* queueManager_ = nullptr;
  // Guards currentOutputs_.
  mutable std::mutex outputMutex_;
  std::map<ItemKind, ReceiverId> currentOutputs_;
};

}  // namespace corvane
}  // namespace brellix
