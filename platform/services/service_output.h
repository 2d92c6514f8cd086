#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_descriptor.h"
#include "platform/services/manager_folders.h"
#include "platform/status.h"

namespace platform::services {

// How fast an output keeper may write: ServiceOutput::kBudgetBytes each `period`, on the clock
// `now`.
struct OutputPace {
  std::chrono::milliseconds period{std::chrono::seconds(20)};
  // While it cuts, it reads the pipe at most once each such interval (on the steady clock).
  std::chrono::milliseconds cutReadInterval{10};
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };
};

// What the processes of one service start write to their standard output and error. They write
// into a pipe, which an output keeper of the manager's (startOutputKeeper) reads into the
// service's output file ("<key>.log" in "services/output"). The keeper renews the file before it
// passes kMaxFileBytes: the file moves to "<key>.log.1", replacing that one, and a new one
// begins with a line saying so and how many bytes of this run's output the renewals removed so
// far. So whatever and however fast a service writes, whichever account runs it, its output
// costs root's folder at most twice kMaxFileBytes.
//
// Nor does it cost the disk more than that bound's worth each period (the manager's stop time):
// the keeper writes at most kBudgetBytes a period, with as much in hand at most, and cuts the
// rest, which it counts and says in the file where it goes on ("cvsvcd: N bytes of output were
// cut here ...") and at its end. It reads on meanwhile, a pipe's worth (kChunkBytes) each
// cutReadInterval, so that a service waits on its full pipe a moment at most, and the keeper's
// cost does not grow with how fast the service writes. The last kTailBytes of what it cut before
// the pipe ended (how the service's stop went) are written at the end all the same. What the file
// cannot take (a full disk) is dropped and counted too.
//
// The keeper is a process of its own (cvsvcd --keep-output), so that what a service says after
// its manager was killed (how its stop went) still reaches the file. It ends once every writer
// of the pipe has closed it.
//
// Move-only; used by one thread. The ManagerFolders it was opened in must outlive it.
class ServiceOutput {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr std::uintmax_t kMaxFileBytes = 1024 * 1024;
  // What one take() moves at most.
  static constexpr std::size_t kChunkBytes = 64 * 1024;
  // What the keeper writes at most a period: the bound of both files.
  static constexpr std::uintmax_t kBudgetBytes = 2 * kMaxFileBytes;
  // Once it cuts, it goes on only with this much in hand, so that its lines about cutting stay
  // few.
  static constexpr std::uintmax_t kResumeBytes = kChunkBytes;
  // What it keeps of what it cut last, for the file's end.
  static constexpr std::size_t kTailBytes = 4096;

  using Pace = OutputPace;

  // The service `key`'s output file `file`, new (see ManagerFolders::openOutput), fed by the
  // pipe's read end `pipe`; `folders` for its renewals.
  ServiceOutput(const ManagerFolders& folders, const std::string& key, FileDescriptor file,
                FileDescriptor pipe, Pace pace = {});

  ServiceOutput(ServiceOutput&&) noexcept = default;
  ServiceOutput& operator=(ServiceOutput&&) noexcept = default;
  ServiceOutput(const ServiceOutput&) = delete;
  ServiceOutput& operator=(const ServiceOutput&) = delete;

  // Moves what the pipe holds, at most kChunkBytes, into the file (waiting for it when the pipe
  // blocks); false once every writer has closed the pipe (or it has none to give now).
  bool take();
  // Writes the tail of what it cut last and the count of what could not be written, and closes
  // the file.
  void finish();
  // The bytes of this run's output that are in neither file (renewed away, cut for the pace, or
  // not written).
  std::uint64_t cutBytes() const { return renewedBytes_ + pacedBytes_ + unwrittenBytes_; }
  // Of those, what renewals removed, and what was cut as the service wrote faster than the pace.
  std::uint64_t renewedBytes() const { return renewedBytes_; }
  std::uint64_t pacedBytes() const { return pacedBytes_; }
  // What the pace allows, in words ("2097152 bytes each 20 seconds").
  std::string paceText() const;
  // Why a write of the file failed last; empty when none did.
  const std::string& problem() const { return problem_; }

 private:
  // Takes `data` as far as the pace allows; cuts the rest.
  void keep(std::string_view data);
  // Writes `data` into the file, renewing it when it is full.
  void write(std::string_view data);
  // Moves the file to "<name>.1" and begins a new one; false when it could not.
  bool renew();
  // A line of the manager's own in the file (within the room kept for it).
  void note(const std::string& text);
  // What the pace allows now, in bytes.
  std::uintmax_t allowance();

  const PrivateFolder* folder_;  // not owned: the output folder of ManagerFolders
  std::string name_;
  FileDescriptor file_;  // invalid while a renewal could not open a new one
  FileDescriptor pipe_;
  Pace pace_;
  Clock::time_point lastRead_;
  std::uintmax_t fileBytes_ = 0;      // in the current file, notes included
  std::uintmax_t outputBytes_ = 0;    // of the service's output in the current file
  std::uintmax_t olderBytes_ = 0;     // of this run's output in "<name>.1"
  std::uint64_t renewedBytes_ = 0;    // this run's output that renewals removed
  std::uint64_t unwrittenBytes_ = 0;  // this run's output that could not be written
  std::uint64_t pacedBytes_ = 0;      // this run's output cut for the pace
  // What the pace allows, as of `paceTime_`, at most kBudgetBytes.
  double allowedBytes_ = static_cast<double>(kBudgetBytes);
  Clock::time_point paceTime_;
  bool isCutting_ = false;
  std::uint64_t cutHere_ = 0;  // cut since the file last took output
  std::string tail_;           // the last kTailBytes of those
  bool isAtLineStart_ = true;  // the file's last byte ends a line
  std::string problem_;
};

// The option of cvsvcd that makes it an output keeper (see startOutputKeeper).
inline constexpr const char* kKeepOutputOption = "--keep-output";

// The output keeper of the service `key`: a process (this program, `program`, with the option
// --keep-output ROOT KEY PIPE FILE PERIOD-MS) that reads the pipe's read end `pipe` into the
// service's new output file `file` (made by the caller, so that it is in place before the service
// starts) in the machine root `root`, at the pace of `period` (the manager's stop time). Returns
// its pid; the write end is the caller's, for the service.
Result<pid_t> startOutputKeeper(const std::filesystem::path& program,
                                const std::filesystem::path& root, const std::string& key,
                                const FileDescriptor& pipe, const FileDescriptor& file,
                                std::chrono::milliseconds period);

// The exit status of a keeper that read the output to its end but could not write all of it.
inline constexpr int kOutputNotWrittenExit = 3;

// The keeper's body, in the process startOutputKeeper started: its arguments after
// "--keep-output" (ROOT KEY PIPE FILE PERIOD-MS). Keeps the output until the pipe ends; says on
// standard error what it cut or could not write. Returns the exit status: 0, or
// kOutputNotWrittenExit when the file did not take all of it.
int keepServiceOutput(const std::vector<std::string>& arguments);

}  // namespace platform::services
