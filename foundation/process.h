#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

// Runs another program from an argument vector (never through a shell), optionally collecting
// what it writes to standard output and standard error until it ends or a time-out passes.
//
//   Process<std::string> p("/bin/sh", {"-c", "echo out; exit 3"}, false);
//   p.buildCommandLine();
//   if (p.execute("", true, 10, 0)) use(p.getOutput(), p.getExitCode());
//
// The child's standard input is /dev/null. Its standard output and error go to the caller's
// unless captured; no other descriptor of the caller's reaches it, its signals are at their
// defaults, and it has the caller's environment and umask (platform/program_start.h). The launcher
// never stops a child; a child still running when execute() returns has exit code kStillActive and
// is reaped by a process-wide reaper when it ends, so no child is left a zombie. One object runs
// one program and is used by one thread.
namespace brellix::system::process {

// The exit code of a child that was still running when execute() returned.
inline constexpr std::int32_t kStillActive = 259;
// Recorded in the creation flags of a start without the interactive desktop.
inline constexpr std::uint32_t kCreateNoWindow = 0x08000000;

template <typename StringT>
class ProcessBase {
 public:
  // `arguments` is split into words as a Windows command line is: blanks separate, double
  // quotes group, and backslashes escape a double quote.
  ProcessBase(StringT executable, StringT arguments, bool interactive);
  ProcessBase(StringT executable, std::vector<StringT> arguments, bool interactive);
  // Keeps a braced list of words from being taken for a text.
  ProcessBase(StringT executable, std::initializer_list<StringT> arguments, bool interactive)
      : ProcessBase(std::move(executable), std::vector<StringT>(arguments), interactive) {}
  virtual ~ProcessBase() = default;

  ProcessBase(const ProcessBase&) = delete;
  ProcessBase& operator=(const ProcessBase&) = delete;

  // Starts the program and returns true when it started. An empty working directory keeps the
  // caller's. With capture, output is collected until the program ends or, when timeoutSeconds
  // is above 0, until the first check once a second that finds the deadline passed; then the
  // exit code is awaited for up to 10 seconds more. Without capture the exit code is awaited
  // for 100 ms.
  virtual bool execute(const StringT& workingDirectory, bool captureOutput, int timeoutSeconds,
                       std::uint32_t creationFlags) = 0;
  // Builds the command line shown in logs: the executable in double quotes (unless it begins
  // with one), then a blank and the arguments when there are any.
  virtual void buildCommandLine() = 0;

  const StringT& getExecutable() const { return executable_; }
  const StringT& getArguments() const { return arguments_; }
  const std::vector<StringT>& getArgumentVector() const { return argumentVector_; }
  const StringT& getCommandLine() const { return commandLine_; }
  bool isInteractive() const { return interactive_; }
  std::uint32_t getProcessId() const { return processId_; }
  const StringT& getOutput() const { return output_; }
  // -1 until known; kStillActive when the program still ran at the end of execute().
  std::int32_t getExitCode() const { return exitCode_; }
  const StringT& getErrorText() const { return errorText_; }
  std::uint32_t getLastError() const { return lastError_; }
  bool isTimedOut() const { return timedOut_; }
  std::uint32_t getCreationFlags() const { return creationFlags_; }
  // Calendar time in whole seconds when the program started.
  std::int64_t getStartTime() const { return startTime_; }
  // Seconds from the start to the end of the program; 0 when it had not ended.
  double getRunTime() const { return runTime_; }

 protected:
  StringT executable_;
  StringT arguments_;
  std::vector<StringT> argumentVector_;
  bool interactive_;
  StringT commandLine_;
  std::uint32_t processId_ = 0;
  StringT output_;
  std::int32_t exitCode_ = -1;
  StringT errorText_;
  std::uint32_t lastError_ = 0;
  bool timedOut_ = false;
  std::uint32_t creationFlags_ = 0;
  std::int64_t startTime_ = 0;
  double runTime_ = 0;
};

template <typename StringT>
class Process final : public ProcessBase<StringT> {
 public:
  using ProcessBase<StringT>::ProcessBase;

  bool execute(const StringT& workingDirectory, bool captureOutput, int timeoutSeconds,
               std::uint32_t creationFlags) override;
  void buildCommandLine() override;
};

extern template class ProcessBase<std::string>;
extern template class ProcessBase<std::wstring>;
extern template class Process<std::string>;
extern template class Process<std::wstring>;

// Splits a Windows-style argument text into words (see ProcessBase).
std::vector<std::string> splitArguments(const std::string& text);
// Joins words into an argument text that splitArguments gives back unchanged.
std::string joinArguments(const std::vector<std::string>& words);

}  // namespace brellix::system::process
