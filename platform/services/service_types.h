#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/accounts/account.h"

namespace platform::services {

// Service states as the programs test them.
enum class State : std::uint32_t {
  Stopped = 1,
  StartPending = 2,
  StopPending = 3,
  Running = 4,
  ContinuePending = 5,
  PausePending = 6,
  Paused = 7,
};

// Start types as stored in the service database's "Start" value.
inline constexpr std::uint32_t kStartBoot = 0;
inline constexpr std::uint32_t kStartSystem = 1;
inline constexpr std::uint32_t kStartAutomatic = 2;
inline constexpr std::uint32_t kStartOnDemand = 3;
inline constexpr std::uint32_t kStartDisabled = 4;

// Service type bits of the "Type" value: a service in a process of its own.
inline constexpr std::uint32_t kTypeOwnProcess = 0x10;
inline constexpr std::uint32_t kTypeShareProcess = 0x20;

using accounts::kLocalSystemAccount;

// Longest service and display name accepted.
inline constexpr std::size_t kMaxServiceNameLength = 256;

// One service's entry in the service database.
struct ServiceConfig {
  std::string name;         // key name; compared without regard to letter case
  std::string displayName;  // "DisplayName"
  std::string description;  // "Description"
  std::string imagePath;    // "ImagePath": program path and arguments, split like a command line
  std::string objectName = std::string(kLocalSystemAccount);  // "ObjectName": logon account
  std::uint32_t startType = kStartOnDemand;                   // "Start"
  std::uint32_t serviceType = kTypeOwnProcess;                // "Type"
  bool isMarkedForDelete = false;                             // "DeleteFlag"
  // "EventSources": the event sources the service writes besides its own name. The manager
  // relays the records and message tables of these sources only.
  std::vector<std::string> eventSources;
  // "ReadsProtectedKeys" (REG_DWORD 1): the manager starts the service with the group that reads
  // the protected part of the registry store; other services under an account of their own get
  // no such group. Only root, who writes the service database, sets it.
  bool readsProtectedKeys = false;
  // The type of a "ReadsProtectedKeys" value that is not REG_DWORD (a REG_SZ "1", say): it marks
  // nothing, and the operator is told so where the mark is looked for.
  std::optional<std::uint32_t> ignoredMarkType;
};

// What ended a service's process when its exit status alone does not say it.
enum class EndCause : std::uint32_t {
  None = 0,
  // Killed by the manager: no READY=1 within the start time (1053).
  StartTimeout = 1,
  // Killed by the manager: still running at the end of the stop time after SIGTERM (1053).
  StopTimeout = 2,
  // Ended by itself with exit status 0 while it was starting, before READY=1 (1067).
  EndedBeforeReady = 3,
  // The manager that ran it ended before it (killed), so its end was not seen (1067).
  NotSeen = 4,
  // No process ran: its start was refused (an account without the right to log on as a service,
  // a program the account may not run). `win32ExitCode` holds the refusal's code, as the
  // system this replaces gives a failed start's error as the service's exit code, and `refusal`
  // says why; both stand until its next start.
  StartRefused = 5,
  // How its last start ended could not be recorded (a full disk): not known (1067).
  NotRecorded = 6,
};

// How the processes a service started, other than its main process, ended with it: those left
// when its main process ended, and those killed with it at its start or stop time.
enum class LeftEnd : std::uint32_t {
  None = 0,      // there were none
  Ended = 1,     // they ended on SIGTERM
  Killed = 2,    // SIGKILL ended them
  NotEnded = 3,  // some did not end even on SIGKILL (the manager gave up at its end)
};

// How the keeper of a service's output (see ServiceOutput) ended, when it did not read the output
// to its end: what the service wrote after that was lost.
enum class OutputEnd : std::uint32_t {
  Whole = 0,  // it read the output to its end
  // Killed a while after the service's end: a process outside the service held the output pipe.
  HeldOutside = 1,
  // It ended by itself first, with a failure (the manager's log says which).
  KeeperFailed = 2,
  // The manager ended without waiting for it (processes of the service that did not end held
  // the pipe).
  NotWaitedFor = 3,
  // It read the output to its end, but its file did not take all of it (a full disk, an I/O
  // error; the manager's log says how much).
  NotWritten = 4,
};

// How long SIGKILL may take to end what a service started before the manager says that some did
// not end.
inline constexpr std::chrono::milliseconds kKillWait = std::chrono::seconds(5);
// How long the keeper of a service's output that is only slow (a busy machine) is waited for at
// most once the service's processes have ended.
inline constexpr std::chrono::milliseconds kOutputGrace = std::chrono::seconds(60);
// What a wait allows beyond the manager's own time for a start or stop: the kill and its wait,
// the end of the keeper of the service's output, and a margin for a busy machine to reap and
// answer. A waiter that gave up sooner would miss the verdict of a stop that is still in hand.
inline constexpr std::chrono::milliseconds kVerdictMargin =
    kKillWait + kOutputGrace + std::chrono::seconds(30);

// What the manager knows of a service's process.
struct ServiceStatus {
  State state = State::Stopped;
  std::uint32_t processId = 0;
  // 0 after a clean end; 1066 with `serviceExitCode` holding the exit code; 1067 when the process
  // died of a signal it was not asked to end by (`serviceExitCode` 128 + the signal), or
  // `endCause` says why; 1053 when the manager killed it after its start or stop time; the
  // refusal's code when its start was refused (EndCause::StartRefused).
  std::uint32_t win32ExitCode = 0;
  std::uint32_t serviceExitCode = 0;
  EndCause endCause = EndCause::None;
  // Its main process was ended by the stop's own SIGTERM (its program has no handler for it): a
  // clean end, as an exit with status 0 is.
  bool isEndedByStopSignal = false;
  // `serviceExitCode` is the status the service reported (EXIT_STATUS=) before an end that was
  // otherwise clean, not an exit status of its process.
  bool isExitStatusReported = false;
  std::string statusText;  // last "STATUS=" the service sent
  // Why its last start was refused (EndCause::StartRefused), in the manager's words.
  std::string refusal;
  // While a start or stop is pending: how long the manager still gives it before it kills the
  // process, in milliseconds (it decides within this time); 0 otherwise.
  std::uint32_t waitHintMs = 0;
  // How many other processes of the service its end had to end, and how they ended. A service
  // is Stopped only once none is left (or, at the manager's end, with NotEnded).
  std::uint32_t leftProcesses = 0;
  LeftEnd leftEnd = LeftEnd::None;
  OutputEnd outputEnd = OutputEnd::Whole;
};

// How a stopped service's process ended, in words ("its program ended with exit status 1"), or
// why its start was refused.
std::string howItEnded(const ServiceStatus& status);
// A text a service sent (its status), set apart from the manager's own words whatever it says: in
// double quotes, a quote in it as \" and a run of backslashes before a quote or the end doubled
// (other backslashes stand, as in a registry path). Each run of blanks (spaces and tabs) is one
// space: padded out to the end of a screen line, what follows would stand at the start of the
// next as if it were a line of its own. Its control bytes are left to the line that shows it,
// which escapes them (escapeControlBytes) once, as it does the whole line.
std::string quotedServiceText(std::string_view text);
// howItEnded with the last status the service sent, for a message that carries one code of its
// own; with leftText when processes were left, and outputText when output was lost. Like every
// text of a message, shown through escapeControlBytes.
std::string endText(const ServiceStatus& status);
// What became of the processes the service left ("2 processes it started were left and ended on
// SIGTERM"); empty when there were none.
std::string leftText(const ServiceStatus& status);
// What became of the output the service wrote when its keeper did not read it to its end ("what
// it wrote after its end was lost: ..."); empty when it did.
std::string outputText(const ServiceStatus& status);
// Whether the service's end was clean: its program ended with 0, as asked, none of its processes
// was left that could not be ended, and its output was kept to its end.
bool isCleanEnd(const ServiceStatus& status);
// The code an end that was not clean fails with: the program's; else 1067 when the keeper of its
// output failed or could not write it, 1053 when what it left could not be ended or its output's
// keeper had to be ended.
std::uint32_t uncleanEndCode(const ServiceStatus& status);

// The code the service's last end reads as wherever it is shown: 0 for a clean end, else the
// code its stop failed with (uncleanEndCode), also where its exit status was 0.
std::uint32_t endCode(const ServiceStatus& status);

// A list entry: configuration and status together.
struct ServiceEntry {
  ServiceConfig config;
  ServiceStatus status;
};

// Fields of a configuration change; the unset ones stay as they are.
struct ConfigChange {
  std::optional<std::uint32_t> startType;
  std::optional<std::string> objectName;
  std::optional<std::string> displayName;
  std::optional<std::string> imagePath;
  std::optional<std::string> description;
};

// The key of a service in the registry, as an operator types it ("HKLM\\SYSTEM\\...\\NAME").
std::string serviceRegistryKey(std::string_view name);
// The command that marks a service as one that reads the protected keys.
std::string protectedKeysMarkCommand(std::string_view name);
// Whether the service is marked as one that reads the protected keys, in words: "yes", "no", or
// why a value of that name marks nothing and how to write it.
std::string protectedKeysMarkText(const ServiceConfig& config);
// What a service under an account of its own that was refused a protected key (error 5) needs:
// the mark, its type put right, or a new start when it was marked after this one.
std::string protectedKeysRemedy(const ServiceConfig& config);

// "Stopped", "Start Pending", ... for a state number; "Unknown" for any other.
std::string_view stateText(std::uint32_t state);

// Validates a service name: 1..256 characters, no "/" or "\". Returns an empty string when
// the name is good, otherwise the reason.
std::string serviceNameProblem(std::string_view name);

}  // namespace platform::services
