// The trap receive path on arbitrary datagrams: the SNMPv3 header peek, net-snmp's parse and USM
// processing, and the building and translation of the trap, without the socket.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "networkservices/snmp_manager.h"
#include "networkservices/snmp_message_header.h"

namespace {

class DiscardingManager : public brellix::snmp::SnmpManager {
 public:
  std::size_t count = 0;

 protected:
  bool handOverTrap(const brellix::snmp::SnmpTrap& trap) override {
    count += trap.bindings.size() + 1;
    return true;
  }
};

brellix::snmp::SnmpUser user(const char* name, const char* auth, const char* priv,
                             int authAlgorithm, int privAlgorithm) {
  brellix::snmp::SnmpUser u;
  u.community = name;
  u.engineId = "*";
  u.authPassword = auth;
  u.privPassword = priv;
  u.authAlgorithm = authAlgorithm;
  u.privAlgorithm = privAlgorithm;
  return u;
}

DiscardingManager& manager() {
  static DiscardingManager* instance = [] {
    // net-snmp's state folder lives below CORVANE_ROOT: a temporary one unless the caller set
    // it, removed when the program ends.
    if (std::getenv("CORVANE_ROOT") == nullptr) {
      static char root[] = "/tmp/snmp-trap-fuzz-XXXXXX";
      if (::mkdtemp(root) != nullptr) {
        ::setenv("CORVANE_ROOT", root, 1);
        std::atexit([] {
          std::error_code ignored;  // a folder left behind in /tmp is harmless
          std::filesystem::remove_all(root, ignored);
        });
      }
    }
    auto* m = new DiscardingManager();
    m->setTranslateOptions(true, true, true);
#ifdef CORVANE_SOURCE_DIR
    const std::string folder = std::string(CORVANE_SOURCE_DIR) + "/testsupport/mibs/";
    m->setMibFiles(
        {folder + "SNMPv2-SMI.txt", folder + "SNMPv2-MIB.txt", folder + "CORVANE-TEST-MIB.txt"});
    m->loadMibFiles();
#endif
    m->floodWindow().configure(0xFFFFFFFFu, 1, 2);
    m->setCommunities({"public"});
    std::string why;
    (void)m->addUser(user("shaaes", "authpass1", "privpass1", 1, 1), why);
    (void)m->addUser(user("md5des", "authpass2", "privpass2", 0, 0), why);
    (void)m->addUser(user("authonly", "authpass3", "", 1, 1), why);
    (void)m->setActive(0, true);
    return m;
  }();
  return *instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)brellix::snmp::parseSnmpV3MessageHeader(data, size);
  manager().processDatagram(data, size, "127.0.0.1", 40000);
  return 0;
}
