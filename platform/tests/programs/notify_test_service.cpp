// A minimal service for the service manager's tests. Options:
//   --no-ready       never report ready
//   --exit-now N     end at once with exit code N, before reporting anything
//   --exit-code N    end with exit code N when asked to stop
//   --ignore-term    ignore the stop request
//   --status TEXT    report TEXT with READY=1
//   --stray-ready    have a child process claim readiness first (the manager must ignore it)
//   --report-event TEXT  write an event record with TEXT (source "Notify Test Service") into
//                        the Application log of $CORVANE_ROOT before reporting ready

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "platform/eventlog/event_source.h"
#include "platform/services/readiness.h"

int main(int argc, char** argv) {
  bool sendReady = true;
  bool ignoreTerm = false;
  bool strayReady = false;
  int exitCode = 0;
  std::string statusText;
  std::string eventText;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--no-ready") {
      sendReady = false;
    } else if (arg == "--exit-now" && i + 1 < argc) {
      return std::atoi(argv[++i]);
    } else if (arg == "--exit-code" && i + 1 < argc) {
      exitCode = std::atoi(argv[++i]);
    } else if (arg == "--ignore-term") {
      ignoreTerm = true;
    } else if (arg == "--status" && i + 1 < argc) {
      statusText = argv[++i];
    } else if (arg == "--stray-ready") {
      strayReady = true;
    } else if (arg == "--report-event" && i + 1 < argc) {
      eventText = argv[++i];
    } else {
      std::cerr << "notify_test_service: unknown option " << arg << "\n";
      return 64;
    }
  }

  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGTERM);
  if (ignoreTerm) {
    ::signal(SIGTERM, SIG_IGN);
  } else {
    ::sigprocmask(SIG_BLOCK, &mask, nullptr);
  }

  const char* fromEnv = std::getenv("NOTIFY_SOCKET");
  const std::string address = fromEnv ? fromEnv : "";
  auto notifier = platform::services::ReadinessNotifier::fromEnvironment();
  if (!notifier) {
    std::cerr << notifier.status().toString() << "\n";
    return 65;
  }
  std::cout << "uid=" << ::getuid() << " notify=" << address << std::endl;

  if (!eventText.empty()) {
    const char* root = std::getenv("CORVANE_ROOT");
    auto source = platform::eventlog::EventSource::open(std::string(root ? root : "") + "/eventlog",
                                                        platform::eventlog::kApplicationLog,
                                                        "Notify Test Service");
    auto written = source ? (*source)->report(platform::eventlog::event_type::kInformation, 0, 1,
                                              {eventText}, {})
                          : platform::Result<std::uint64_t>(source.status());
    if (!written) {
      std::cerr << "report the event: " << written.status().toString() << "\n";
      return 67;
    }
  }
  if (strayReady) {
    const pid_t child = ::fork();
    if (child == 0) {
      (void)notifier->ready("stray");
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
  }
  if (sendReady) {
    if (auto sent = notifier->ready(statusText); !sent) {
      std::cerr << sent.toString() << "\n";
      return 66;
    }
  }
  if (ignoreTerm) {
    for (;;) ::pause();
  }
  int sig = 0;
  ::sigwait(&mask, &sig);
  (void)notifier->stopping("stopping");
  return exitCode;
}
