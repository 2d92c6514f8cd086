#include "servicecore/net_snmp_library.h"

// clang-format off
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
// clang-format on

#include <cstdio>
#include <cstring>
#include <system_error>

#include "foundation/paths.h"
#include "platform/private_folder.h"

namespace brellix::snmp {
namespace {

// The application name net-snmp would look for configuration files under (it reads none).
constexpr char kApplicationName[] = "corvane";

thread_local NetSnmpLibrary::MessageCapture* currentCapture = nullptr;

}  // namespace

NetSnmpLibrary& NetSnmpLibrary::instance() {
  // Never destroyed: net-snmp's own state lives until the process ends, and sessions of other
  // static objects may still be closed during exit.
  static NetSnmpLibrary* library = new NetSnmpLibrary();
  return *library;
}

NetSnmpLibrary::NetSnmpLibrary() {
  NetSnmpLock held(mutex_);
  stateFolder_ = brellix::paths::productTempFolder() / "net-snmp";
  // Never a folder another user could write or link elsewhere: we may run as root.
  if (platform::Status kept = platform::ensurePrivateFolder(stateFolder_, 0700); !kept) {
    // net-snmp then makes and writes nothing (a file is no folder); the library still works.
    std::fprintf(stderr, "net-snmp: %s\n", kept.toString().c_str());
    stateFolder_ = "/dev/null";
  }

  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_PERSIST_STATE, 1);
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_LOAD, 1);
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_SAVE, 1);
  set_persistent_directory(stateFolder_.c_str());
  set_configuration_directory(stateFolder_.c_str());
  netsnmp_set_mib_directory("");
  // An empty default module list: without it the library looks for the standard modules at
  // start and reports each one it cannot find.
  char mibsLine[] = "mibs :";
  netsnmp_config_remember(mibsLine);

  snmp_register_callback(SNMP_CALLBACK_LIBRARY, SNMP_CALLBACK_LOGGING, &onLogMessage, nullptr);
  snmp_enable_calllog();
  MessageCapture start;
  init_snmp(kApplicationName);
  // Notes such as "Created directory" are expected at start; warnings and errors are not.
  const std::string problems = start.text(LOG_WARNING);
  if (!problems.empty()) std::fprintf(stderr, "net-snmp: init_snmp: %s\n", problems.c_str());
}

int NetSnmpLibrary::onLogMessage(int, int, void* serverArgument, void*) {
  const auto* message = static_cast<const snmp_log_message*>(serverArgument);
  if (message == nullptr || message->msg == nullptr) return 0;
  std::string text = message->msg;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (currentCapture != nullptr) {
    currentCapture->messages_.push_back({message->priority, std::move(text)});
  } else {
    std::fprintf(stderr, "net-snmp: %s\n", text.c_str());
  }
  return 0;
}

NetSnmpLibrary::MessageCapture::MessageCapture() : outer_(currentCapture) { currentCapture = this; }

NetSnmpLibrary::MessageCapture::~MessageCapture() { currentCapture = outer_; }

std::string NetSnmpLibrary::MessageCapture::text(int priority) const {
  std::string joined;
  for (const Message& message : messages_) {
    if (message.priority > priority) continue;
    if (!joined.empty()) joined += "; ";
    joined += message.text;
  }
  return joined;
}

}  // namespace brellix::snmp

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CORVANE_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(CORVANE_ADDRESS_SANITIZER)
// net-snmp 5.9 allocates its table of textual conventions anew at every start of its MIB part
// without freeing the old one, so every MIB reload leaves 4,800 bytes behind.
extern "C" const char* __lsan_default_suppressions() { return "leak:netsnmp_init_mib_internals\n"; }
#endif
