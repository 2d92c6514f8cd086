// Micro-benchmarks of the trap receive path, and the trap load generator of
// bench/snmp_trap_throughput.sh:
//
//   snmp_trap_bench --load v2c|v3|garbage --port N --count N [--rate TRAPS_PER_S]
//                   [--max-seconds S] [--seed N] [--corpus DIR]
//
// v2c sends SNMPv2c traps with five bindings (community "public"); v3 sends SNMPv3 authPriv
// traps (user "benchuser", SHA "benchauth1", AES "benchpriv1", engine 0x8000A1B2C3D4E5F601); both
// are built and sent through net-snmp's session API. garbage sends bounded random datagrams and
// mutations of the files in --corpus (at most 1,500 bytes each). Everything goes to 127.0.0.1.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// clang-format off
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
// clang-format on

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_args.h"
#include "networkservices/snmp_manager.h"
#include "servicecore/net_snmp_library.h"
#include "servicecore/snmp_mib_translator.h"
#include "testsupport/temp_dir.h"

namespace {

// Also keeps the pacing sum in runLoad in range: 100,000,000 traps times 1,000,000,000 ns is
// 10^17, well inside 64 bits.
constexpr long kMaxCount = 100'000'000;
constexpr long kMaxSeconds = 3600;
constexpr std::size_t kMaxDatagram = 1500;
// USM keys are localized to the engine ID, so a receiver can check the v3 traps only if it knows
// the user under this very ID.
const std::vector<std::uint8_t> kSenderEngine = {0x80, 0x00, 0xA1, 0xB2, 0xC3,
                                                 0xD4, 0xE5, 0xF6, 0x01};

// The path is fixed at build time, so the micro-benchmarks need the source tree where it was
// built.
std::string mibFolder() { return std::string(CORVANE_SOURCE_DIR) + "/testsupport/mibs/"; }

std::vector<std::string> mibFiles() {
  return {mibFolder() + "SNMPv2-SMI.txt", mibFolder() + "SNMPv2-MIB.txt",
          mibFolder() + "CORVANE-TEST-MIB.txt"};
}

// The MIB files are loaded before the loop, so only the translation is timed. The name is the
// `level` binding of TrapSender::send, column 3 at row 7.
void BM_TranslateBindingName(benchmark::State& state) {
  testsupport::TempRoot root;
  brellix::snmp::SnmpMibClassImpl translator;
  translator.setTranslateOption3(true);
  translator.loadMibFiles(mibFiles());
  for (auto _ : state) {
    benchmark::DoNotOptimize(translator.translateBindingName("1.3.6.1.4.1.99999.1.2.1.3.7"));
  }
}
BENCHMARK(BM_TranslateBindingName);

// Resolves the value 2 of the `status` object, the pair that TrapSender::send puts in its traps.
void BM_ResolveEnum(benchmark::State& state) {
  testsupport::TempRoot root;
  brellix::snmp::SnmpMibClassImpl translator;
  translator.loadMibFiles(mibFiles());
  for (auto _ : state) {
    benchmark::DoNotOptimize(translator.resolveEnum("2", "1.3.6.1.4.1.99999.1.1.0", true));
  }
}
BENCHMARK(BM_ResolveEnum);

// A port or count of 0 means not given, which parseLoad refuses at the end; a rate of 0 means no
// pacing, and an empty corpus leaves GarbageSender with random datagrams only.
struct LoadOptions {
  std::string kind;
  int port = 0;
  long count = 0;
  long rate = 0;
  long maxSeconds = 60;
  unsigned seed = 1;
  std::string corpus;
};

using bench::number;

LoadOptions parseLoad(int argc, char** argv) {
  LoadOptions o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Moves `i` on to the option's value, so the loop does not take that value for an option of
    // its own; an option at the very end has none and throws.
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) throw std::invalid_argument(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--load") {
      o.kind = value();
      if (o.kind != "v2c" && o.kind != "v3" && o.kind != "garbage") {
        throw std::invalid_argument("--load v2c, v3 or garbage");
      }
    } else if (arg == "--port") {
      o.port = static_cast<int>(number(value(), "--port", 1, 65535));
    } else if (arg == "--count") {
      o.count = number(value(), "--count", 1, kMaxCount);
    } else if (arg == "--rate") {
      o.rate = number(value(), "--rate", 0, 10'000'000);
    } else if (arg == "--max-seconds") {
      o.maxSeconds = number(value(), "--max-seconds", 1, kMaxSeconds);
    } else if (arg == "--seed") {
      o.seed = static_cast<unsigned>(number(value(), "--seed", 0, 1'000'000'000));
    } else if (arg == "--corpus") {
      o.corpus = value();
    } else {
      throw std::invalid_argument("unknown argument " + arg);
    }
  }
  if (o.port == 0 || o.count == 0) throw std::invalid_argument("--port and --count are needed");
  return o;
}

// A net-snmp session that sends traps of one kind.
class TrapSender {
 public:
  // Holds the library lock throughout, as key generation, the engine table and the opening of the
  // session all go through net-snmp. The lock is released on a throw as well.
  TrapSender(const LoadOptions& o) {
    brellix::snmp::NetSnmpLibrary& library = brellix::snmp::NetSnmpLibrary::instance();
    brellix::snmp::NetSnmpLock held = library.lock();
    netsnmp_session session;
    // Fills the whole structure with defaults, so it must come before any field is set.
    snmp_sess_init(&session);
    const std::string peer = "udp:127.0.0.1:" + std::to_string(o.port);
    session.peername = const_cast<char*>(peer.c_str());
    if (o.kind == "v2c") {
      session.version = SNMP_VERSION_2c;
      session.community = reinterpret_cast<u_char*>(const_cast<char*>("public"));
      session.community_len = 6;
    } else {
      session.version = SNMP_VERSION_3;
      session.securityName = const_cast<char*>("benchuser");
      session.securityNameLen = std::strlen(session.securityName);
      session.securityLevel = SNMP_SEC_LEVEL_AUTHPRIV;
      session.securityAuthProto = usmHMACSHA1AuthProtocol;
      session.securityAuthProtoLen = OID_LENGTH(usmHMACSHA1AuthProtocol);
      // Goes in as the size of the key buffer; generate_Ku replaces it with the length of the key
      // it made. The privacy key's length below works the same way.
      session.securityAuthKeyLen = USM_AUTH_KU_LEN;
      const char* auth = "benchauth1";
      const char* priv = "benchpriv1";
      if (generate_Ku(session.securityAuthProto, session.securityAuthProtoLen,
                      reinterpret_cast<const u_char*>(auth), std::strlen(auth),
                      session.securityAuthKey, &session.securityAuthKeyLen) != SNMPERR_SUCCESS) {
        throw std::runtime_error("generate_Ku (authentication) failed");
      }
      session.securityPrivProto = usmAESPrivProtocol;
      session.securityPrivProtoLen = OID_LENGTH(usmAESPrivProtocol);
      session.securityPrivKeyLen = USM_PRIV_KU_LEN;
      // The authentication protocol is right here too: USM derives the privacy key from its
      // passphrase with the authentication hash, and AES only uses the result.
      if (generate_Ku(session.securityAuthProto, session.securityAuthProtoLen,
                      reinterpret_cast<const u_char*>(priv), std::strlen(priv),
                      session.securityPrivKey, &session.securityPrivKeyLen) != SNMPERR_SUCCESS) {
        throw std::runtime_error("generate_Ku (privacy) failed");
      }
      // Traps: this sender is the authoritative engine, with an engine ID of its own.
      engine_ = kSenderEngine;
      // The session takes pointers that are not const, hence the member copy of the constant
      // engine ID. With the ID set, opening the session need not ask the peer for one.
      session.securityEngineID = engine_.data();
      session.securityEngineIDLen = engine_.size();
      session.contextEngineID = engine_.data();
      session.contextEngineIDLen = engine_.size();
      session.engineBoots = 1;
      session.engineTime = 1;
      // Enters boots 1 and time 1 for this engine in the library's own table, marked as
      // authenticated, from which the outgoing v3 messages take their clock.
      set_enginetime(engine_.data(), engine_.size(), 1, 1, TRUE);
    }
    // Comes last, since the session is made from the fields as they stand now. On failure the
    // constructor throws and the destructor does not run, but there is no session to close.
    session_ = snmp_sess_open(&session);
    if (session_ == nullptr) throw std::runtime_error("snmp_sess_open " + peer + " failed");
  }
  ~TrapSender() {
    brellix::snmp::NetSnmpLock held = brellix::snmp::NetSnmpLibrary::instance().lock();
    snmp_sess_close(session_);
  }

  // Builds and sends one trap under the library lock. `number` returns as the up time, in the text
  // and in the counter, so traps can be told apart at the receiver; false means that net-snmp did
  // not send it.
  bool send(long number) {
    brellix::snmp::NetSnmpLock held = brellix::snmp::NetSnmpLibrary::instance().lock();
    netsnmp_pdu* pdu = snmp_pdu_create(SNMP_MSG_TRAP2);
    const oid sysUpTime[] = {1, 3, 6, 1, 2, 1, 1, 3, 0};
    const oid trapOid[] = {1, 3, 6, 1, 6, 3, 1, 1, 4, 1, 0};
    const oid statusChange[] = {1, 3, 6, 1, 4, 1, 99999, 2, 0, 1};
    const oid status[] = {1, 3, 6, 1, 4, 1, 99999, 1, 1, 0};
    const oid name[] = {1, 3, 6, 1, 4, 1, 99999, 1, 2, 1, 2, 7};
    const oid level[] = {1, 3, 6, 1, 4, 1, 99999, 1, 2, 1, 3, 7};
    const oid counter[] = {1, 3, 6, 1, 4, 1, 99999, 1, 3, 0};
    const oid object[] = {1, 3, 6, 1, 4, 1, 99999, 9, 1, 0};
    // Time ticks are hundredths of a second: trap 250 reports an up time of 2.5 s.
    const long ticks = number;
    // An SNMPv2 notification must start with sysUpTime.0 and then snmpTrapOID.0; the five bindings
    // follow them. A name's length is given in sub-identifiers, but a value's in bytes, which is
    // why OID values use plain sizeof.
    snmp_pdu_add_variable(pdu, sysUpTime, OID_LENGTH(sysUpTime), ASN_TIMETICKS, &ticks,
                          sizeof ticks);
    snmp_pdu_add_variable(pdu, trapOid, OID_LENGTH(trapOid), ASN_OBJECT_ID, statusChange,
                          sizeof statusChange);
    const long down = 2;
    snmp_pdu_add_variable(pdu, status, OID_LENGTH(status), ASN_INTEGER, &down, sizeof down);
    const std::string text = "bench trap " + std::to_string(number);
    snmp_pdu_add_variable(pdu, name, OID_LENGTH(name), ASN_OCTET_STR, text.data(), text.size());
    const long normal = 10;
    snmp_pdu_add_variable(pdu, level, OID_LENGTH(level), ASN_INTEGER, &normal, sizeof normal);
    const long count = number;
    snmp_pdu_add_variable(pdu, counter, OID_LENGTH(counter), ASN_COUNTER, &count, sizeof count);
    snmp_pdu_add_variable(pdu, object, OID_LENGTH(object), ASN_OBJECT_ID, status, sizeof status);
    // A successful send takes over the PDU and frees it; after a 0 it still belongs to this
    // function, which must free it exactly once.
    if (snmp_sess_send(session_, pdu) == 0) {
      snmp_free_pdu(pdu);
      return false;
    }
    return true;
  }

 private:
  void* session_ = nullptr;
  // Empty for v2c, which has no engine ID.
  std::vector<std::uint8_t> engine_;
};

// Random datagrams and mutations of the corpus files, sent on a plain UDP socket.
class GarbageSender {
 public:
  // The seed fixes the sequence of random numbers, so a run without a corpus can be repeated. With
  // one, the result also depends on the order in which the directory lists its files, which is
  // unspecified.
  explicit GarbageSender(const LoadOptions& o) : random_(o.seed) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(o.port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // loopback only, by construction
    // Connecting a UDP socket sends nothing: it sets the destination for the plain send calls and
    // lets the kernel report a closed port as ECONNREFUSED.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
    }
    if (!o.corpus.empty()) {
      for (const auto& entry : std::filesystem::directory_iterator(o.corpus)) {
        std::ifstream in(entry.path(), std::ios::binary);
        seeds_.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (seeds_.back().size() > kMaxDatagram) seeds_.back().resize(kMaxDatagram);
      }
    }
  }
  ~GarbageSender() { ::close(fd_); }

  // Takes an unused number so that runLoad can drive both senders. A lost datagram or a closed
  // port still returns true, so the load goes on while the receiver is down.
  bool send(long) {
    std::string datagram;
    // Without seeds every datagram is random, and the short circuit keeps the choice of a seed
    // below from dividing by zero. With seeds about one in four is random.
    if (seeds_.empty() || random_() % 4 == 0) {
      // Gives 1 to 1,500 bytes.
      datagram.resize(random_() % kMaxDatagram + 1);
      for (char& c : datagram) c = static_cast<char>(random_());
    } else {
      datagram = seeds_[random_() % seeds_.size()];
      const int changes = 1 + static_cast<int>(random_() % 8);
      // An empty corpus file gives an empty datagram, which is sent as it is: the check keeps the
      // remainders below from dividing by zero.
      for (int i = 0; i < changes && !datagram.empty(); ++i) {
        switch (random_() % 3) {
          case 0:
            datagram[random_() % datagram.size()] = static_cast<char>(random_());
            break;
          case 1:
            // Cuts to between 1 byte and the present length, so a datagram never becomes empty
            // here.
            datagram.resize(random_() % datagram.size() + 1);
            break;
          default:
            // At the limit this change does nothing, so a mutated datagram stays within 1,500
            // bytes.
            if (datagram.size() < kMaxDatagram) {
              datagram.insert(random_() % datagram.size(), 1, static_cast<char>(random_()));
            }
        }
      }
    }
    // A full socket buffer drops the datagram, as for any sender.
    return ::send(fd_, datagram.data(), datagram.size(), 0) >= 0 || errno == ENOBUFS ||
           errno == EAGAIN || errno == ECONNREFUSED;
  }

 private:
  int fd_ = -1;
  std::mt19937 random_;
  std::vector<std::string> seeds_;
};

// Works with any sender that has send(long) returning a bool. Returns 0 only when the full count
// went out, and 1 after a failed send or at the deadline.
template <typename Sender>
int runLoad(const LoadOptions& o, Sender& sender) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::seconds(o.maxSeconds);
  long sent = 0;
  for (; sent < o.count; ++sent) {
    if (o.rate > 0) {
      // Due times count from the start, not from the trap before, so a late sender catches up
      // without sleeping. At 2,000 traps a second, trap 500 is due after 500 x 10^9 / 2,000 ns =
      // 250 ms.
      const auto due = start + std::chrono::nanoseconds(sent * 1'000'000'000LL / o.rate);
      if (due > Clock::now()) std::this_thread::sleep_until(due);
    }
    // Checked after the sleep, so a trap whose turn comes past the deadline is not sent.
    if (Clock::now() > deadline) break;
    if (!sender.send(sent)) {
      std::fprintf(stderr, "send failed after %ld traps\n", sent);
      break;
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("sent=%ld seconds=%.3f\n", sent, seconds);
  return sent == o.count ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Load mode is recognized only when --load is the first argument; otherwise the arguments go to
  // Google Benchmark. Exceptions from the options or from setting up a sender end in exit code 2,
  // apart from runLoad's 1 for an incomplete load.
  if (argc > 1 && std::string(argv[1]) == "--load") {
    try {
      const LoadOptions o = parseLoad(argc, argv);
      if (o.kind == "garbage") {
        GarbageSender sender(o);
        return runLoad(o, sender);
      }
      TrapSender sender(o);
      return runLoad(o, sender);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "snmp_trap_bench: %s\n", e.what());
      return 2;
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
