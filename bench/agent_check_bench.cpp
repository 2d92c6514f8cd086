// Agent checks per second against a local sshd: our SSH probe with a kept session and with a new
// session per check, beside OpenSSH's ssh running the same command through a ControlMaster
// connection and without one. Prints checks per second and the ratio to the peer.
//
//   build/release/bench/agent_check_bench [checks]     (as root: the test sshd needs it)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/services/remote_service_probe.h"
#include "testsupport/sshd.h"

namespace {

using Clock = std::chrono::steady_clock;

double perSecond(int count, Clock::duration elapsed) {
  return count / std::chrono::duration<double>(elapsed).count();
}

platform::services::RemoteProbeOptions optionsOf(const testsupport::Sshd& sshd) {
  platform::services::RemoteProbeOptions o;
  o.host = "127.0.0.1";
  o.port = sshd.port();
  o.user = sshd.user();
  o.knownHostsFile = sshd.knownHostsFile();
  o.identityFile = sshd.identityFile();
  return o;
}

double probeRate(const testsupport::Sshd& sshd, int checks, bool isFresh) {
  std::unique_ptr<platform::services::RemoteServiceProbe> kept;
  const auto start = Clock::now();
  for (int i = 0; i < checks; ++i) {
    if (isFresh || !kept) {
      auto made = platform::services::RemoteServiceProbe::connect(optionsOf(sshd), "");
      if (!made) {
        std::fprintf(stderr, "%s\n", made.status().toString().c_str());
        std::exit(1);
      }
      kept = std::move(*made);
    }
    if (!kept->queryServiceState("Corvane")) std::exit(1);
  }
  return perSecond(checks, Clock::now() - start);
}

double sshRate(const testsupport::Sshd& sshd, int checks, bool isMaster) {
  const std::string control = (sshd.folder() / "control").string();
  const std::string base =
      "ssh -q -p " + std::to_string(sshd.port()) + " -i " + sshd.identityFile().string() +
      " -o UserKnownHostsFile=" + sshd.knownHostsFile().string() +
      " -o StrictHostKeyChecking=yes -o BatchMode=yes -F /dev/null " +
      (isMaster ? "-o ControlMaster=auto -o ControlPersist=60 -o ControlPath=" + control + " "
                : std::string()) +
      sshd.user() + "@127.0.0.1 ";
  const std::string command = base + "cvsvc query Corvane >/dev/null";
  if (isMaster && std::system(command.c_str()) != 0) std::exit(1);  // opens the master
  const auto start = Clock::now();
  for (int i = 0; i < checks; ++i) {
    if (std::system(command.c_str()) != 0) std::exit(1);
  }
  const double rate = perSecond(checks, Clock::now() - start);
  if (isMaster) {
    (void)std::system((base.substr(0, base.rfind(' ')) + " -O exit >/dev/null 2>&1").c_str());
  }
  return rate;
}

}  // namespace

int main(int argc, char** argv) {
  const int checks = argc > 1 ? std::atoi(argv[1]) : 250;
  testsupport::Sshd sshd;
  sshd.setState("Corvane", 4);
  const double kept = probeRate(sshd, checks, false);
  const double fresh = probeRate(sshd, checks, true);
  const double master = sshRate(sshd, checks, true);
  const double plain = sshRate(sshd, checks, false);
  std::printf("%d checks of one local sshd\n", checks);
  std::printf("kept session:  %8.1f checks/s   ssh ControlMaster: %8.1f/s   ratio %.2f\n", kept,
              master, kept / master);
  std::printf("fresh session: %8.1f checks/s   ssh (new login):   %8.1f/s   ratio %.2f\n", fresh,
              plain, fresh / plain);
  return 0;
}
