#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/file_descriptor.h"
#include "platform/services/manager_folders.h"
#include "platform/status.h"

namespace platform::services {

// What the processes of one service start write to their standard output and error. They write
// into a pipe; the manager takes what it holds and keeps it in the service's output file
// ("<key>.log" in "services/output"), which it renews before the file passes kMaxFileBytes: the
// file moves to "<key>.log.1", replacing that one, and a new one begins with a line saying so
// and how many bytes of this run's output the renewals removed so far. So whatever and however
// fast a service writes, whichever account runs it, its output costs root's folder at most twice
// kMaxFileBytes: the manager takes no more than it keeps, and a service that writes faster than
// the manager takes waits on its full pipe. What the file cannot take (a full disk) is dropped
// and counted too.
//
// Move-only; used by the manager's thread. The ManagerFolders it was opened in must outlive it.
class ServiceOutput {
 public:
  static constexpr std::uintmax_t kMaxFileBytes = 1024 * 1024;
  // What one take() moves at most, so that one service's output cannot hold the manager's loop.
  static constexpr std::size_t kChunkBytes = 64 * 1024;

  // The new output file of the service `key` (the previous run's kept as "<key>.log.1") and the
  // pipe that leads to it.
  static Result<ServiceOutput> open(const ManagerFolders& folders, std::string key);

  ServiceOutput(ServiceOutput&&) noexcept = default;
  ServiceOutput& operator=(ServiceOutput&&) noexcept = default;
  ServiceOutput(const ServiceOutput&) = delete;
  ServiceOutput& operator=(const ServiceOutput&) = delete;

  // The pipe's end that the service's first process takes as its standard output and error.
  int writeEnd() const { return writeEnd_.get(); }
  // Let go of once the service's process has its copy, so that the pipe ends with its writers.
  void closeWriteEnd() { writeEnd_.reset(); }
  // The end to poll for input; -1 once every writer has closed the pipe.
  int readEnd() const { return readEnd_.get(); }

  // Moves what the pipe holds, at most kChunkBytes, into the file; false when it held nothing
  // (or has ended).
  bool take();
  // Moves what is left (the service's processes have ended), at most kMaxFileBytes, and closes
  // the pipe: a process that was handed its end elsewhere writes into a pipe no one reads.
  void finish();
  // The bytes of this run's output that are in neither file (renewed away, or not written).
  std::uint64_t cutBytes() const { return cutBytes_ + unwrittenBytes_; }
  // Why a write of the file failed, once for each new reason; empty when there is nothing new.
  std::string takeProblem();

 private:
  ServiceOutput(const PrivateFolder& folder, std::string name, FileDescriptor file,
                FileDescriptor readEnd, FileDescriptor writeEnd)
      : folder_(&folder),
        name_(std::move(name)),
        file_(std::move(file)),
        readEnd_(std::move(readEnd)),
        writeEnd_(std::move(writeEnd)) {}
  void keep(std::string_view data);
  // Moves the file to "<name>.1" and begins a new one; false when it could not.
  bool renew();
  // A line of the manager's own in the file (within the room kept for it).
  void note(const std::string& text);
  void fail(const Status& status);

  const PrivateFolder* folder_;  // not owned: the output folder of ManagerFolders
  std::string name_;
  FileDescriptor file_;  // invalid while a renewal could not open a new one
  FileDescriptor readEnd_;
  FileDescriptor writeEnd_;
  std::uintmax_t fileBytes_ = 0;    // in the current file, notes included
  std::uintmax_t outputBytes_ = 0;  // of the service's output in the current file
  std::uintmax_t olderBytes_ = 0;   // of this run's output in "<name>.1"
  std::uint64_t renewals_ = 0;
  std::uint64_t cutBytes_ = 0;        // this run's output that renewals removed
  std::uint64_t unwrittenBytes_ = 0;  // this run's output that could not be written
  std::string problem_;
  std::string saidProblem_;
};

}  // namespace platform::services
