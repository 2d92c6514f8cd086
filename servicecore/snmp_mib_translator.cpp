#include "servicecore/snmp_mib_translator.h"

// clang-format off
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
// clang-format on

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <limits>

#include "foundation/string_utilities.h"
#include "servicecore/logging_file.h"
#include "servicecore/net_snmp_library.h"
#include "servicecore/text_utilities.h"

namespace brellix::snmp {
namespace {

constexpr char kComponent[] = "brellix::snmp::SnmpMibClassImpl";
constexpr char kResolveEnumComponent[] = "brellix::snmp::SnmpMibClassImpl::resolveEnum";
constexpr char kV1TrapForm[] = "V1TRAP::";

// iso.org.dod.internet.private.enterprises
const std::vector<unsigned long>& enterprisesPrefix() {
  static const std::vector<unsigned long> prefix = {1, 3, 6, 1, 4, 1};
  return prefix;
}

// "1.3.6.1" or ".1.3.6.1" as sub-identifiers; false for anything else (an empty part, a sign,
// a letter, a number beyond 32 bits).
bool parseOid(const std::string& text, std::vector<unsigned long>& components) {
  components.clear();
  std::size_t pos = (!text.empty() && text.front() == '.') ? 1 : 0;
  if (pos >= text.size()) return false;
  while (true) {
    const std::size_t end = std::min(text.find('.', pos), text.size());
    std::uint32_t value = 0;
    const char* first = text.data() + pos;
    const char* last = text.data() + end;
    const auto [stop, error] = std::from_chars(first, last, value);
    if (first == last || error != std::errc() || stop != last) return false;
    components.push_back(value);
    if (end == text.size()) return true;
    pos = end + 1;
  }
}

std::string joinComponents(const std::vector<unsigned long>& components, std::size_t from,
                           std::size_t to) {
  std::string text;
  for (std::size_t i = from; i < to; ++i) {
    if (!text.empty()) text += '.';
    text += std::to_string(components[i]);
  }
  return text;
}

// Follows every child of `parent` with the next component's number: modules may name one number
// twice under a parent (two nodes with their own children), and the path that names the most
// components wins, the first of equal ones.
void walkDeepest(tree* parent, const std::vector<unsigned long>& components,
                 std::vector<tree*>& path, std::vector<tree*>& best) {
  if (path.size() == components.size()) return;
  const unsigned long subid = components[path.size()];
  for (tree* node = parent != nullptr ? parent->child_list : get_tree_head(); node != nullptr;
       node = node->next_peer) {
    if (node->subid != subid) continue;
    path.push_back(node);
    if (path.size() > best.size()) best = path;
    walkDeepest(node, components, path, best);
    path.pop_back();
    if (best.size() == components.size()) return;
  }
}

// The nodes along the components, as far as the tree names them.
std::vector<tree*> walk(const std::vector<unsigned long>& components) {
  std::vector<tree*> path;
  std::vector<tree*> best;
  walkDeepest(nullptr, components, path, best);
  return best;
}

std::string indexText(const tree* node) {
  std::string text;
  for (const index_list* index = node->indexes; index != nullptr; index = index->next) {
    if (index->ilabel == nullptr) continue;
    if (!text.empty()) text += ", ";
    text += index->ilabel;
  }
  if (text.empty() && node->augments != nullptr) text = node->augments;
  return text;
}

std::string enumText(const tree* node) {
  std::string text;
  for (const enum_list* entry = node->enums; entry != nullptr; entry = entry->next) {
    if (entry->label == nullptr) continue;
    if (!text.empty()) text += ", ";
    text += entry->label;
    text += '(' + std::to_string(entry->value) + ')';
  }
  return text;
}

// The label of the prefix of `length` components: the node's own label when the tree names it,
// else the nearest named ancestor's label followed by the remaining numbers.
std::string prefixLabel(const std::vector<unsigned long>& components,
                        const std::vector<tree*>& nodes, std::size_t length) {
  if (length <= nodes.size()) return nodes[length - 1]->label;
  std::string label;
  if (!nodes.empty()) label = std::string(nodes.back()->label) + '.';
  return label + joinComponents(components, nodes.size(), length);
}

struct Selected {
  std::string label;
  std::string index;
  std::string enums;
};

Selected describe(const std::vector<unsigned long>& components, const std::vector<tree*>& nodes) {
  Selected selected;
  selected.label = prefixLabel(components, nodes, components.size());
  if (nodes.size() == components.size()) {
    selected.index = indexText(nodes.back());
    selected.enums = enumText(nodes.back());
  }
  return selected;
}

std::string lastPart(const std::string& text) {
  const std::size_t dot = text.rfind('.');
  return dot == std::string::npos ? text : text.substr(dot + 1);
}

bool endsWithIntegerPart(const std::string& text) { return isInteger(lastPart(text)); }

std::string withoutLastPart(const std::string& text) {
  const std::size_t dot = text.rfind('.');
  return dot == std::string::npos ? std::string() : text.substr(0, dot);
}

}  // namespace

SnmpMibClassImpl::SnmpMibClassImpl() = default;

void SnmpMibClassImpl::setTranslateOption1(bool isOn) {
  if (hidePrefix_ != isOn) clearCaches();
  hidePrefix_ = isOn;
}

void SnmpMibClassImpl::setTranslateOption2(bool isOn) {
  if (fullPaths_ != isOn) clearCaches();
  fullPaths_ = isOn;
}

void SnmpMibClassImpl::setTranslateOption3(bool isOn) {
  if (stripInstances_ != isOn) clearCaches();
  stripInstances_ = isOn;
}

void SnmpMibClassImpl::clearCaches() {
  oidCache_.clear();
  enumCache_.clear();
}

SnmpMibClassImpl::~SnmpMibClassImpl() {
  NetSnmpLibrary& library = NetSnmpLibrary::instance();
  NetSnmpLock held = library.lock();
  if (library.mibTreeOwner() == this) {
    // The modules stay loaded until the next translator rebuilds the tree.
    library.setMibTreeOwner(nullptr);
  }
}

bool SnmpMibClassImpl::loadMibFile(const std::string& path) { return loadMibFiles({path}) == 1; }

std::size_t SnmpMibClassImpl::loadMibFiles(const std::vector<std::string>& paths) {
  std::size_t added = 0;
  lastError_.clear();
  for (const std::string& path : paths) {
    std::FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr) {
      const int error = errno;
      lastError_ =
          "fopen " + path + ": " + std::strerror(error) + " (errno " + std::to_string(error) + ")";
      log(3, kComponent, "Unable to load MIB file", lastError_);
      continue;
    }
    std::fclose(file);
    files_.push_back(path);
    ++added;
  }
  if (added > 0) {
    isTreeStale_ = true;
    clearCaches();
    NetSnmpLock held = NetSnmpLibrary::instance().lock();
    prepareTree();
  }
  return added;
}

void SnmpMibClassImpl::unloadAllMibs() {
  files_.clear();
  clearCaches();
  loadWarnings_.clear();
  isTreeStale_ = true;
  selectedLabel_.clear();
  selectedIndex_.clear();
  selectedEnums_.clear();
}

void SnmpMibClassImpl::prepareTree() {
  NetSnmpLibrary& library = NetSnmpLibrary::instance();
  if (!isTreeStale_ && library.mibTreeOwner() == this) return;
  rebuildTree();
  library.setMibTreeOwner(this);
  isTreeStale_ = false;
}

void SnmpMibClassImpl::rebuildTree() {
  {
    // unload_all_mibs alone leaves net-snmp's top node pointing into the freed tree, so the
    // whole MIB part is shut down and started again. Starting looks for the default modules,
    // which the empty MIB folder does not hold: those complaints are expected.
    NetSnmpLibrary::MessageCapture expected;
    shutdown_mib();
    netsnmp_init_mib();
  }
  NetSnmpLibrary::MessageCapture capture;
  // Every file is registered under its module name before any is read, so that imports find
  // modules of files later in the list; net-snmp does not link nodes whose parent module is
  // read afterwards.
  for (const std::string& path : files_) {
    if (add_mibfile(path.c_str(), nullptr) != 0) {
      log(3, kComponent, "MIB file holds no module", path);
    }
  }
  for (const std::string& path : files_) (void)read_mib(path.c_str());
  loadWarnings_ = capture.text(LOG_WARNING);
  if (!loadWarnings_.empty()) log(3, kComponent, "MIB warnings", loadWarnings_);
}

bool SnmpMibClassImpl::selectNode(const std::string& text) {
  selectedLabel_.clear();
  selectedIndex_.clear();
  selectedEnums_.clear();
  std::vector<unsigned long> components;
  const bool isV1Trap = text.rfind(kV1TrapForm, 0) == 0;
  if (!parseOid(isV1Trap ? text.substr(std::strlen(kV1TrapForm)) : text, components)) {
    return false;
  }
  NetSnmpLock held = NetSnmpLibrary::instance().lock();
  prepareTree();
  if (isV1Trap) {
    // An SNMPv1 trap is defined as the node enterprise.0.specific (its SMIv2 form).
    if (components.size() < 2) return false;
    components.insert(components.end() - 1, 0);
    const std::vector<tree*> nodes = walk(components);
    if (nodes.size() != components.size()) return false;
  }
  Selected selected = describe(components, walk(components));
  selectedLabel_ = std::move(selected.label);
  selectedIndex_ = std::move(selected.index);
  selectedEnums_ = std::move(selected.enums);
  return true;
}

std::string SnmpMibClassImpl::translateOid(const std::string& oid) {
  if (const auto cached = oidCache_.find(oid); cached != oidCache_.end()) return cached->second;
  std::vector<unsigned long> components;
  if (!parseOid(oid, components)) return oid;
  // The nodes stay valid while the lock is held: another translator may rebuild the tree.
  NetSnmpLock held = NetSnmpLibrary::instance().lock();
  prepareTree();
  const std::vector<tree*> nodes = walk(components);
  const std::vector<unsigned long>& prefix = enterprisesPrefix();
  // An OID that is the prefix itself keeps its labels: hiding them would leave nothing.
  const std::size_t hidden = hidePrefix_ && components.size() > prefix.size() &&
                                     std::equal(prefix.begin(), prefix.end(), components.begin())
                                 ? prefix.size()
                                 : 0;

  std::string result;
  std::size_t indexPosition = std::numeric_limits<std::size_t>::max();
  for (std::size_t position = 0; position < components.size(); ++position) {
    if (position < hidden) continue;
    // A component that no loaded module names is written as its number, and so is every one
    // after it; so is the first index component after a table entry.
    const bool isNamed = position < nodes.size();
    if (isNamed && position != indexPosition) {
      result += nodes[position]->label;
    } else {
      result += std::to_string(components[position]);
    }
    if (isNamed && !indexText(nodes[position]).empty()) indexPosition = position + 2;
    result += '.';
  }
  if (!result.empty()) result.pop_back();

  if (stripInstances_) result = stripInstance(result);
  if (oidCache_.size() >= kCacheEntries) oidCache_.clear();
  oidCache_.emplace(oid, result);
  return result;
}

std::string SnmpMibClassImpl::translateTrapOid(const std::string& oid) {
  // An SNMPv2 trap OID enterprise.0.specific names the SNMPv1 trap enterprise, 6, specific.
  const std::string asV1 = replacePenultimateToken(oid, ".", "0", "6");
  if (asV1 != oid) return translateV1Trap(asV1);
  return translateOid(oid);
}

std::string SnmpMibClassImpl::translateV1Trap(const std::string& text) {
  const std::size_t lastDot = text.rfind('.');
  if (lastDot == std::string::npos || lastDot == 0) return {};
  const std::size_t genericDot = text.rfind('.', lastDot - 1);
  const std::string enterprise =
      genericDot == std::string::npos ? std::string() : text.substr(0, genericDot);
  const std::size_t genericStart = genericDot == std::string::npos ? 0 : genericDot + 1;
  const std::int32_t generic = stringToLong(text.substr(genericStart, lastDot - genericStart));
  const std::int32_t specific = stringToLong(text.substr(lastDot + 1));

  if (generic == 6) {
    const std::string candidate =
        enterprise.empty() ? std::to_string(specific) : enterprise + "." + std::to_string(specific);
    (void)selectNode(candidate);  // a numeric OID always selects; other texts select nothing
    std::string result = fullPaths_ ? translateOid(candidate) : selectedLabel_;
    if (endsWithIntegerPart(result)) {
      if (!selectNode(kV1TrapForm + candidate)) return translateOid(text);
      const std::string shortened = withoutLastPart(result);
      if (!shortened.empty()) result = shortened + "." + selectedLabel_;
    }
    return result;
  }
  (void)selectNode(enterprise);  // as above
  const std::string name = fullPaths_ ? translateOid(enterprise) : selectedLabel_;
  return name + "." + genericTrapName(generic);
}

std::string SnmpMibClassImpl::translateBindingName(const std::string& oid) {
  if (oid == "0.0") return {};
  if (fullPaths_) return translateOid(oid);
  (void)selectNode(oid);  // a numeric OID always selects; another text has an empty label
  return selectedLabel_;
}

std::string SnmpMibClassImpl::enumValuesOf(const std::string& oid) {
  if (const auto cached = enumCache_.find(oid); cached != enumCache_.end()) return cached->second;
  (void)selectNode(oid);  // an OID no module names has no enumeration
  if (enumCache_.size() >= kCacheEntries) enumCache_.clear();
  enumCache_.emplace(oid, selectedEnums_);
  return selectedEnums_;
}

std::string SnmpMibClassImpl::resolveEnum(const std::string& value, const std::string& oid,
                                          bool wholeEntry) {
  std::string enumValues = enumValuesOf(oid);
  log(4, kResolveEnumComponent, "enumValues", enumValues);
  if (enumValues.empty()) {
    const std::string object = endsWithIntegerPart(oid) ? withoutLastPart(oid) : std::string();
    enumValues = enumValuesOf(object);
    log(4, kResolveEnumComponent, "enumValues was empty, retrying without trailing .x", enumValues);
    if (enumValues.empty()) {
      // Every binding without an enumeration comes here: kept out of the default level so
      // that a stream of traps does not flood the text log.
      log(4, kResolveEnumComponent, "enumValues still empty", "");
      return value;
    }
  }
  for (std::string entry : split(",", enumValues)) {
    const std::size_t start = entry.find_first_not_of(' ');
    entry = start == std::string::npos ? std::string() : entry.substr(start);
    const std::size_t open = entry.find('(');
    if (open == std::string::npos || entry.find('(', open + 1) != std::string::npos) continue;
    const std::string name = entry.substr(0, open);
    std::string number = entry.substr(open + 1);
    if (!number.empty() && number.back() == ')') number.pop_back();
    if (number == value) return wholeEntry ? entry : name;
  }
  return value;
}

std::string SnmpMibClassImpl::genericTrapName(std::int32_t number) {
  switch (number) {
    case 0:
      return "coldstart";
    case 1:
      return "warmstart";
    case 2:
      return "linkDown";
    case 3:
      return "linkUp";
    case 4:
      return "authenticationFailure";
    case 5:
      return "egpNeighborLoss";
    case 6:
      return "enterpriseSpecific";
    default:
      return "unknown";
  }
}

std::string SnmpMibClassImpl::stripInstance(const std::string& text) {
  const std::size_t lastDot = text.rfind('.');
  if (lastDot == std::string::npos) return text;
  const std::size_t beforeDot = lastDot == 0 ? std::string::npos : text.rfind('.', lastDot - 1);
  const std::size_t beforeStart = beforeDot == std::string::npos ? 0 : beforeDot + 1;
  const std::string last = text.substr(lastDot + 1);
  const std::string before = text.substr(beforeStart, lastDot - beforeStart);
  if (isInteger(last) && !isInteger(before) && last.back() == '0') return text.substr(0, lastDot);
  return text;
}

void SnmpMibClassImpl::log(std::int32_t level, const std::string& component,
                           const std::string& text, const std::string& detail) const {
  if (logger_ == nullptr || !logger_->isLevelEnabled(level)) return;
  logger_->logDetail(component, level, text, detail);
}

}  // namespace brellix::snmp
