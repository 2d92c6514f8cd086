// Agent checks per second against a local sshd: our SSH probe with a kept session and with a new
// session per check, beside OpenSSH's ssh running the same command through a ControlMaster
// connection and without one. Prints checks per second and the ratio to the peer.
//
//   build/release/bench/agent_check_bench [checks]     (as root: the test sshd needs it)
//
// With --targets N [rounds] [workers] the checks go to N addresses (127.0.1.1 ...) served by one
// sshd in a network namespace the bench makes, `workers` at a time as the heartbeat's worker
// threads would run them: each round checks every target once. Kept sessions (and ssh's
// masters) are opened in an untimed first round; fresh sessions log in for every check.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/services/remote_service_probe.h"
#include "testsupport/net_namespace.h"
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

std::string targetAddress(int i) { return "127.0.1." + std::to_string(i + 1); }

// Runs `work(target)` for every target of every round on `workers` threads and returns checks
// per second.
template <typename Work>
double spread(int targets, int rounds, int workers, Work work) {
  std::atomic<int> next{0};
  const int total = targets * rounds;
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int w = 0; w < workers; ++w) {
    threads.emplace_back([&] {
      for (int i; (i = next.fetch_add(1)) < total;) work(i % targets);
    });
  }
  for (auto& t : threads) t.join();
  return perSecond(total, Clock::now() - start);
}

int manyTargets(int targets, int rounds, int workers) {
  testsupport::Sshd sshd("", "", "0.0.0.0");
  sshd.setState("Corvane", 4);
  std::string hostKey;
  {
    std::ifstream in(sshd.folder() / "hostkey.pub");
    hostKey.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const auto knownHosts = sshd.folder() / "many_known_hosts";
  {
    std::ofstream out(knownHosts);
    for (int i = 0; i < targets; ++i) {
      out << "[" << targetAddress(i) << "]:" << sshd.port() << " " << hostKey;
    }
  }
  auto options = [&](int target) {
    platform::services::RemoteProbeOptions o = optionsOf(sshd);
    o.host = targetAddress(target);
    o.knownHostsFile = knownHosts;
    return o;
  };
  // A failed check is counted and shown (the first few), not fatal: under load a channel or
  // login can fail, and the heartbeat would retry it.
  std::atomic<int> failures{0};
  auto fail = [&](const std::string& what) {
    if (failures.fetch_add(1) < 5) std::fprintf(stderr, "%s\n", what.c_str());
  };
  // Ours: one kept probe per target (a target is checked by one thread at a time).
  std::vector<std::unique_ptr<platform::services::RemoteServiceProbe>> kept(
      static_cast<std::size_t>(targets));
  auto keptCheck = [&](int target) {
    auto& probe = kept[static_cast<std::size_t>(target)];
    if (!probe) {
      auto made = platform::services::RemoteServiceProbe::connect(options(target), "");
      if (!made) return fail(made.status().toString());
      probe = std::move(*made);
    }
    auto state = probe->queryServiceState("Corvane");
    if (!state) {
      probe.reset();  // logs in again next time, as the heartbeat does
      fail(targetAddress(target) + ": " + state.status().toString());
    }
  };
  (void)spread(targets, 1, workers, keptCheck);
  const double keptRate = spread(targets, rounds, workers, keptCheck);
  kept.clear();
  const double freshRate = spread(targets, rounds, workers, [&](int target) {
    auto made = platform::services::RemoteServiceProbe::connect(options(target), "");
    if (!made) return fail(made.status().toString());
    auto state = (*made)->queryServiceState("Corvane");
    if (!state) fail(targetAddress(target) + ": " + state.status().toString());
  });
  // The peer: OpenSSH's ssh, one ControlMaster per target, and a new login per check.
  const std::string base = "ssh -q -p " + std::to_string(sshd.port()) + " -i " +
                           sshd.identityFile().string() +
                           " -o UserKnownHostsFile=" + knownHosts.string() +
                           " -o StrictHostKeyChecking=yes -o BatchMode=yes -F /dev/null ";
  auto master = [&](int target) {
    return "-o ControlMaster=auto -o ControlPersist=120 -o ControlPath=" +
           (sshd.folder() / ("cm" + std::to_string(target))).string() + " ";
  };
  auto sshCheck = [&](int target, bool isMaster) {
    const std::string command = base + (isMaster ? master(target) : std::string()) + sshd.user() +
                                "@" + targetAddress(target) + " cvsvc query Corvane >/dev/null";
    if (std::system(command.c_str()) != 0) fail("ssh failed on " + targetAddress(target));
  };
  (void)spread(targets, 1, workers, [&](int t) { sshCheck(t, true); });
  const double masterRate = spread(targets, rounds, workers, [&](int t) { sshCheck(t, true); });
  for (int t = 0; t < targets; ++t) {
    (void)std::system(
        (base + master(t) + sshd.user() + "@" + targetAddress(t) + " -O exit >/dev/null 2>&1")
            .c_str());
  }
  const double plainRate = spread(targets, rounds, workers, [&](int t) { sshCheck(t, false); });
  std::printf("%d targets x %d rounds, %d at a time, one sshd in a namespace; %d failed checks\n",
              targets, rounds, workers, failures.load());
  std::printf("kept sessions:  %8.1f checks/s   ssh ControlMaster: %8.1f/s   ratio %.2f\n",
              keptRate, masterRate, keptRate / masterRate);
  std::printf("fresh sessions: %8.1f checks/s   ssh (new login):   %8.1f/s   ratio %.2f\n",
              freshRate, plainRate, freshRate / plainRate);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--targets") {
    const int targets = argc > 2 ? std::atoi(argv[2]) : 250;
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 4;
    const int workers = argc > 4 ? std::atoi(argv[4]) : 16;
    if (testsupport::isNamespaceChild()) return manyTargets(targets, rounds, workers);
    if (const std::string why = testsupport::namespaceSupport(); !why.empty()) {
      std::fprintf(stderr, "agent_check_bench: %s\n", why.c_str());
      return 2;
    }
    testsupport::NetNamespace ns;
    const testsupport::CommandResult child =
        ns.tryExec({"env", std::string(testsupport::kNamespaceChildVariable) + "=1",
                    testsupport::selfExecutable(), argv[1], std::to_string(targets),
                    std::to_string(rounds), std::to_string(workers)});
    std::fputs(child.output.c_str(), stdout);
    return child.exitCode;
  }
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
