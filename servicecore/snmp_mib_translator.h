#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace brellix::logging {
class LoggingFile;
}

namespace brellix::snmp {

// The MIB translator: turns numeric SNMP object identifiers into names from the loaded MIB
// modules (label paths of OIDs, trap names, binding names, enumeration names), over net-snmp's
// MIB parser.
//
// net-snmp keeps one MIB tree per process. Each translator keeps the list of files it loaded,
// and the tree is rebuilt from that list whenever another translator of the process used it
// last, so translators do not see each other's modules (a switch costs one reload). Loading
// registers every file of the list before reading any, so a module may import from a file loaded
// after it. Every net-snmp call is made under NetSnmpLibrary's lock.
//
// Translations are cached per OID text until the modules or the options change (at most
// kCacheEntries entries; a full cache starts again empty), so the OIDs that every trap repeats
// cost one tree walk each.
//
// A translator keeps a selected node (selectNode changes it), so one object is used by one
// thread at a time; different objects may be used from different threads.
class SnmpMibClassImpl {
 public:
  static constexpr std::size_t kCacheEntries = 8192;

  // Prefix hiding and full paths on, instance stripping off, no text log.
  SnmpMibClassImpl();
  ~SnmpMibClassImpl();
  SnmpMibClassImpl(const SnmpMibClassImpl&) = delete;
  SnmpMibClassImpl& operator=(const SnmpMibClassImpl&) = delete;

  // --- Modules.

  // Adds the file to the loaded modules. False (and nothing added) when the file cannot be
  // opened for reading; lastError() then names the file and the reason. Parser complaints about
  // a module that opens (unknown imports, syntax errors) do not fail the load: they go to the
  // text log at level 3 and to loadWarnings().
  bool loadMibFile(const std::string& path);
  // loadMibFile for each path in order, reading the modules once; returns how many were added.
  std::size_t loadMibFiles(const std::vector<std::string>& paths);
  // Forgets every loaded module.
  void unloadAllMibs();
  const std::vector<std::string>& loadedFiles() const { return files_; }
  const std::string& lastError() const { return lastError_; }
  // The parser's warnings and errors of the last (re)load, joined by "; ".
  const std::string& loadWarnings() const { return loadWarnings_; }

  // --- Options.

  // Option 1: translateOid leaves out the labels of "1.3.6.1.4.1" for OIDs below it.
  void setTranslateOption1(bool isOn);
  // Option 2: trap and binding names are whole label paths instead of the node's own label.
  void setTranslateOption2(bool isOn);
  // Option 3: translateOid drops a trailing instance number (see stripInstance).
  void setTranslateOption3(bool isOn);
  bool translateOption1() const { return hidePrefix_; }
  bool translateOption2() const { return fullPaths_; }
  bool translateOption3() const { return stripInstances_; }

  // The service's text log; null (the default) writes no lines. Not owned.
  void setFileLogger(brellix::logging::LoggingFile* logger) { logger_ = logger; }

  // --- Translations. Each always yields a text.

  // The label path of a dotted numeric OID ("1.3.6.1.2.1.1.3.0" -> "iso.org.dod.internet.mgmt.
  // mib-2.system.sysUpTime.0"). From the first component that no loaded module names, every
  // component is written as its number; so is the first index component after a table entry.
  std::string translateOid(const std::string& oid);
  // The name of the trap OID of an SNMPv2c or SNMPv3 trap.
  std::string translateTrapOid(const std::string& oid);
  // The name of an SNMPv1 trap given as enterprise OID, generic and specific number joined by
  // dots.
  std::string translateV1Trap(const std::string& text);
  // The name shown for a variable binding; "0.0" gives an empty text.
  std::string translateBindingName(const std::string& oid);
  // The enumeration name of `value` for the object `oid` (or its object when `oid` ends with an
  // instance number): "name(value)" with `wholeEntry`, the name alone without; the value
  // unchanged when the object has no such entry.
  std::string resolveEnum(const std::string& value, const std::string& oid, bool wholeEntry);

  // "coldstart", "warmstart", "linkDown", "linkUp", "authenticationFailure", "egpNeighborLoss",
  // "enterpriseSpecific" for 0 to 6, else "unknown".
  static std::string genericTrapName(std::int32_t number);
  // Drops the last dot-separated part when it is an integer ending in the digit 0 and the part
  // before it is not an integer ("sysUpTime.0" -> "sysUpTime"); else the text unchanged.
  static std::string stripInstance(const std::string& text);

  // --- The selected node.

  // Selects the node a text names: a dotted numeric OID, or "V1TRAP::" and an enterprise OID
  // and a specific trap number (the SNMPv1 trap defined for them: the node enterprise.0.number).
  // A numeric OID always selects (a node no module names is named after its nearest named
  // ancestor and the remaining numbers, "enterprises.55555.1"); a "V1TRAP::" form only when the
  // trap is defined. False leaves nothing selected.
  bool selectNode(const std::string& text);
  // The selected node's label; empty when nothing is selected.
  std::string selectedLabel() const { return selectedLabel_; }
  // The selected table entry's INDEX (labels joined by ", ") or AUGMENTS clause; empty for
  // other nodes.
  std::string selectedIndex() const { return selectedIndex_; }
  // The selected object's enumeration: "name(number)" entries joined by ", "; empty when it has
  // none.
  std::string selectedEnumValues() const { return selectedEnums_; }

 private:
  // With the library lock held: makes the process-wide tree hold this translator's modules.
  void prepareTree();
  void rebuildTree();
  void clearCaches();
  // The enumeration of the object `oid` names, through the cache.
  std::string enumValuesOf(const std::string& oid);
  void log(std::int32_t level, const std::string& component, const std::string& text,
           const std::string& detail) const;

  std::vector<std::string> files_;
  bool isTreeStale_ = true;
  std::string lastError_;
  std::string loadWarnings_;
  bool hidePrefix_ = true;
  bool fullPaths_ = true;
  bool stripInstances_ = false;
  brellix::logging::LoggingFile* logger_ = nullptr;
  std::string selectedLabel_;
  std::string selectedIndex_;
  std::string selectedEnums_;
  std::unordered_map<std::string, std::string> oidCache_;
  std::unordered_map<std::string, std::string> enumCache_;
};

}  // namespace brellix::snmp
