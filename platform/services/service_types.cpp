/*
 * Turns a service's status and configuration records into the words an operator reads and the
 * single code a caller gets. The functions share no state and need no order of calls: each works
 * from its arguments alone. For an ended service, `endText` starts from `howItEnded` and adds the
 * quoted last status, then `leftText` and `outputText` when these have something to say.
 * `isCleanEnd`, `uncleanEndCode` and `endCode` reduce the same status fields to a number, so a
 * change to what counts as clean has to be made in both the texts and the codes.
 */
#include "platform/services/service_types.h"

#include "platform/registry/encoding.h"
#include "platform/services/registry_service_database.h"
#include "platform/status.h"
#include "platform/visible_text.h"

namespace platform::services {

// Takes the bare number rather than `State`, so that a value outside 1 to 7 still gets a text. The
// cases must stay in step with that enum. The views point at string literals and so stay valid for
// the life of the program.
std::string_view stateText(std::uint32_t state) {
  switch (state) {
    case 1:
      return "Stopped";
    case 2:
      return "Start Pending";
    case 3:
      return "Stop Pending";
    case 4:
      return "Running";
    case 5:
      return "Continue Pending";
    case 6:
      return "Pause Pending";
    case 7:
      return "Paused";
    default:
      return "Unknown";
  }
}

std::string serviceRegistryKey(std::string_view name) {
  return "HKLM\\" + std::string(RegistryServiceDatabase::kServicesKey) + "\\" + std::string(name);
}

std::string protectedKeysMarkCommand(std::string_view name) {
  return "cvreg set '" + serviceRegistryKey(name) + "' ReadsProtectedKeys REG_DWORD 1";
}

// The mark itself is tested first, then a value of the wrong type, which gets the reason and the
// command that puts it right. A plain "no" is left for a service with neither.
std::string protectedKeysMarkText(const ServiceConfig& config) {
  if (config.readsProtectedKeys) return "yes (ReadsProtectedKeys REG_DWORD 1)";
  if (config.ignoredMarkType) {
    return "no: its ReadsProtectedKeys is " + registry::typeName(*config.ignoredMarkType) +
           ", which marks nothing; only REG_DWORD 1 does (as root: " +
           protectedKeysMarkCommand(config.name) + ")";
  }
  return "no";
}

// Each branch ends in a new start, because the group is given to a process when it is started: a
// mark set later does not reach one already running. That is also why a marked service can still
// be refused.
std::string protectedKeysRemedy(const ServiceConfig& config) {
  const std::string restart = ", then start the service again";
  if (config.readsProtectedKeys) {
    return "the service is marked ReadsProtectedKeys, but its process lacks the readers' group "
           "(marked after its start?): start the service again";
  }
  if (config.ignoredMarkType) {
    return "its mark ReadsProtectedKeys in " + serviceRegistryKey(config.name) + " is " +
           registry::typeName(*config.ignoredMarkType) +
           ", which marks nothing: only REG_DWORD 1 does (as root: " +
           protectedKeysMarkCommand(config.name) + ")" + restart;
  }
  return "the service is not marked as one that reads the protected keys: mark it as root with " +
         protectedKeysMarkCommand(config.name) + restart +
         " (mark only a service whose program and account are the product's alone)";
}

// The first problem found is the one returned. A length of 256 passes and 257 is refused.
std::string serviceNameProblem(std::string_view name) {
  if (name.empty()) return "the service name is empty";
  if (name.size() > kMaxServiceNameLength) {
    return "the service name has " + std::to_string(name.size()) + " characters, more than " +
           std::to_string(kMaxServiceNameLength);
  }
  for (char c : name) {
    if (c == '/' || c == '\\') return "the service name contains '" + std::string(1, c) + "'";
    // The cast matters where `char` is signed: a byte such as 0xC3 from a UTF-8 name would be
    // negative there, compare below 0x20 and be refused as a control character.
    if (static_cast<unsigned char>(c) < 0x20)
      return "the service name contains a control character";
  }
  return {};
}

// The cause is looked at before the code because several causes share one code: 1067 alone would
// read as a death by signal, though `EndedBeforeReady` and `NotSeen` carry it too. Only
// `EndCause::None` goes on to the second switch.
std::string howItEnded(const ServiceStatus& status) {
  switch (status.endCause) {
    case EndCause::StartTimeout:
      return "it did not report ready (READY=1) within its start time and was killed";
    case EndCause::StopTimeout:
      return "it did not end within its stop time after SIGTERM and was killed";
    case EndCause::EndedBeforeReady:
      return "its program ended with exit status 0 while it was starting, before it reported "
             "ready (READY=1)";
    case EndCause::NotSeen:
      return "how it ended is not known: the service manager that ran it ended before it (its "
             "process was told to stop by SIGTERM)";
    case EndCause::StartRefused:
      // The refusal is in the manager's own words, so it is not quoted as a service's status text
      // is.
      return "its start was refused before its program ran: " + status.refusal;
    case EndCause::NotRecorded:
      return "how its last start ended is not known: the service manager could not record it "
             "(a full disk?; its log says why)";
    case EndCause::None:
      break;
  }
  // A program without a handler for the stop's SIGTERM ends by it, as asked: a clean stop.
  const std::string processEnd = status.isEndedByStopSignal
                                     ? "its process was ended by the stop's signal 15 (SIGTERM)"
                                     : "its program ended with exit status 0";
  switch (status.win32ExitCode) {
    case 0:
      return processEnd;
    case win32::kServiceSpecificError:
      // Here the number came from the service and its process still ended cleanly, so both are
      // told: EXIT_STATUS=3 gives "it reported exit status 3 (EXIT_STATUS=), then its program
      // ended with exit status 0".
      if (status.isExitStatusReported) {
        return "it reported exit status " + std::to_string(status.serviceExitCode) +
               " (EXIT_STATUS=), then " + processEnd;
      }
      return "its program ended with exit status " + std::to_string(status.serviceExitCode);
    case win32::kProcessAborted:
      // The code is stored as 128 plus the signal: 137 reads as signal 9. The subtraction is
      // unsigned, so it relies on a value of at least 128.
      return "its process was ended by signal " + std::to_string(status.serviceExitCode - 128);
    case win32::kServiceRequestTimeout:
      return "it did not report that it was running in time and was killed";
    default:
      return "it ended with error " + std::to_string(status.win32ExitCode);
  }
}

std::string quotedServiceText(std::string_view text) {
  // Its control bytes stay as they are: the line that shows this escapes them, once. Quoted as a
  // Windows command line quotes an argument, so that the registry paths services name keep their
  // backslashes: a quote is \", and only a run of backslashes before a quote or the closing one
  // is doubled, so that neither ends the quotes early.
  std::string quoted = "\"";
  // Backslashes are counted, not copied, until the character after them shows whether they must be
  // doubled.
  std::size_t backslashes = 0;
  const auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // The inner loop stops on the last blank of the run and the outer one steps past it, so a tab
    // or five spaces come out as one space.
    if (isBlank(c)) {
      while (i + 1 < text.size() && isBlank(text[i + 1])) ++i;
      c = ' ';
    }
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Before a quote, n backslashes become 2n + 1, the odd one escaping the quote: `a\"b` is
    // written as `a\\\"b`. Before any other character they stay as counted, so `SYSTEM\x` is
    // unchanged.
    quoted.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    quoted += c;
  }
  // A run at the end stands before the closing quote, so it is doubled with none added: `dir\`
  // becomes `"dir\\"`.
  quoted.append(backslashes * 2, '\\');
  return quoted + "\"";
}

std::string endText(const ServiceStatus& status) {
  std::string text = howItEnded(status);
  // A service that ends at its start says why in its last status: the operator reads it here,
  // as the service's words.
  if (!status.statusText.empty()) {
    text += " (its last status, from the service: " + quotedServiceText(status.statusText) + ")";
  }
  // Both helpers return an empty string when there is nothing to tell, which keeps a stray "; "
  // out of the message.
  if (std::string left = leftText(status); !left.empty()) text += "; " + left;
  if (std::string output = outputText(status); !output.empty()) text += "; " + output;
  return text;
}

// Needs both a count and an outcome. Past this test the count is at least 1, so only the singular
// has to be told apart.
std::string leftText(const ServiceStatus& status) {
  if (status.leftProcesses == 0 || status.leftEnd == LeftEnd::None) return {};
  const std::string count =
      std::to_string(status.leftProcesses) +
      (status.leftProcesses == 1 ? " process it started" : " processes it started");
  switch (status.leftEnd) {
    case LeftEnd::Ended:
      return count + " outlived its main process and ended on SIGTERM";
    case LeftEnd::Killed:
      return count + " had to be killed (SIGKILL) with it";
    case LeftEnd::NotEnded:
      return count +
             " had to be killed with it, and some did not end even on SIGKILL (the "
             "service manager's log names them)";
    case LeftEnd::None:
      break;
  }
  return {};
}

std::string outputText(const ServiceStatus& status) {
  switch (status.outputEnd) {
    case OutputEnd::HeldOutside:
      return "what it wrote was not all kept: a process outside the service still held its "
             "output pipe after its end, and the keeper of its output was ended";
    case OutputEnd::KeeperFailed:
      return "what it wrote was not all kept: the keeper of its output ended before its output "
             "did (the service manager's log says how)";
    case OutputEnd::NotWritten:
      return "what it wrote was not all kept: its output file did not take all of it (a full "
             "disk?; the service manager's log says how much was lost)";
    case OutputEnd::NotWaitedFor:
      return "what it wrote was not all kept: the service manager ended without waiting for the "
             "keeper of its output";
    case OutputEnd::Whole:
      break;
  }
  return {};
}

// Leftover processes that ended on SIGTERM or SIGKILL do not spoil a clean end; only those that
// survived do. An end by the stop's own SIGTERM needs no test of its own, as its code is 0.
bool isCleanEnd(const ServiceStatus& status) {
  return status.win32ExitCode == 0 && status.leftEnd != LeftEnd::NotEnded &&
         status.outputEnd == OutputEnd::Whole;
}

// Call it only for an end that `isCleanEnd` rejects: a clean status would fall through to 1053.
// The program's own code comes first, then lost output, so a failed keeper together with processes
// that did not end gives 1067, not 1053.
std::uint32_t uncleanEndCode(const ServiceStatus& status) {
  if (status.win32ExitCode != 0) return status.win32ExitCode;
  return status.outputEnd == OutputEnd::KeeperFailed || status.outputEnd == OutputEnd::NotWritten
             ? win32::kProcessAborted
             : win32::kServiceRequestTimeout;
}

// With exit status 0 and `OutputEnd::NotWritten` this gives 1067, so a service whose program ended
// well can still show an error.
std::uint32_t endCode(const ServiceStatus& status) {
  return isCleanEnd(status) ? 0 : uncleanEndCode(status);
}

}  // namespace platform::services
