/*
 * Turns a configured text into a description of what to sample and answers questions about it. The
 * source setters store their input and run classify(), whose result in kind_ decides what the
 * stored names mean: a local path is split and resolved against the local counter tables, while a
 * custom expression is kept whole as the object name. isSnmp(), isWindowsCounter() and
 * isConfigured() read that state, so they tell something only after a setter has run. Instance
 * filtering and OID extraction work on text alone and do not depend on the kind.
 */
#include "performance/performance_counterspec.h"

#include "foundation/string_helpers.h"
#include "foundation/string_utilities.h"
#include "performance/math_parser.h"
#include "platform/performance/performance.h"
#include "servicecore/snmp_mib_translator.h"

namespace brellix::system::performance {

// The tags are BER identifier bytes in decimal: 2, 4 and 6 are universal types, and the SNMP
// application types start at 64 (0x40), which puts Counter64 at 0x46 = 70. A tag not listed
// becomes kSnmpOther instead of an error.
std::int32_t snmpValueTypeFromTag(std::int32_t tag) {
  switch (tag) {
    case 2:
      return kSnmpInteger;
    case 4:
      return kSnmpOctetString;
    case 6:
      return kSnmpObjectId;
    case 64:
      return kSnmpIpAddress;
    case 65:
      return kSnmpCounter32;
    case 66:
      return kSnmpGauge32;
    case 67:
      return kSnmpTimeTicks;
    case 70:
      return kSnmpCounter64;
    default:
      return kSnmpOther;
  }
}

std::int32_t PerformanceCounterSpec::classify(const std::string& text) {
  std::wstring wide = toWide(text);
  // An empty text judges the stored counter name instead, so the result then depends on what a
  // setter left there.
  const std::wstring& patternText = wide.empty() ? counterName_ : wide;
  if (wildcardMatch(patternText, L"*(*)\\*") || wildcardMatch(patternText, L"*\\*")) {
    kind_ = kWindowsCounter;
  } else if (wildcardMatch(patternText, L"*.*.*")) {
    kind_ = kSnmpExpression;
  } else if ((!wide.empty() && wide.front() == L'[' && wide.back() == L']') || isNumber(wide)) {
    kind_ = kCustomExpression;
  } else {
    try {
      // The last resort is a trial run: a text the parser can both parse and evaluate is a
      // constant expression. The result is dropped, as only the kind is wanted here.
      CMathParser parser;
      parser.SetExpression(text);
      parser.Parse();
      (void)parser.Evaluate();
      kind_ = kCustomExpression;
    } catch (const CParserException&) {
      kind_ = kInvalid;
    }
  }
  return kind_;
}

void PerformanceCounterSpec::setSnmpSource(const std::string& host, const std::string& displayName,
                                           const std::string& oidExpression,
                                           const std::string& instanceOid,
                                           const snmp::SnmpUser& credentials, std::int32_t version,
                                           brellix::snmp::SnmpMibClassImpl* mibTranslator) {
  target_.host = host;
  target_.displayName = displayName;
  target_.oidExpression = oidExpression;
  target_.instanceOid = instanceOid;
  target_.credentials = credentials;
  target_.version = version;
  mibTranslator_ = mibTranslator;
  // Only a custom text is copied to the object name, which is where PerformanceCustom reads it; an
  // SNMP expression stays in target_.
  if (classify(oidExpression) == kCustomExpression) objectName_ = toWide(oidExpression);
}

bool PerformanceCounterSpec::setWindowsPath(const std::string& path) {
  std::wstring wide = toWide(path);
  if (classify(path) == kCustomExpression) {
    // Both names get the text so that isConfigured(), which wants the two of them filled, accepts
    // a custom expression.
    objectName_ = counterName_ = wide;
    instancePart_.clear();
    return true;
  }
  // Splits at the first backslash: "Processor(_Total)\% Processor Time" gives the object
  // "Processor", the instance "_Total" and the counter "% Processor Time". A leading backslash
  // leaves an empty object name, which resolveNames() refuses.
  std::size_t slash = wide.find(L'\\');
  if (slash == std::wstring::npos) {
    objectName_.clear();
    counterName_.clear();
    return false;
  }
  std::wstring head = wide.substr(0, slash);
  counterName_ = wide.substr(slash + 1);
  // The first opening and the last closing parenthesis are used, so "Process(a(1))" keeps the
  // whole instance "a(1)".
  std::size_t open = head.find(L'(');
  std::size_t close = head.rfind(L')');
  if (open != std::wstring::npos && close != std::wstring::npos && close > open) {
    objectName_ = head.substr(0, open);
    instancePart_ = head.substr(open + 1, close - open - 1);
    // Built before the wildcard is cleared below, so getPathText() still shows "(*)" although
    // instancePart_ is empty.
    instanceText_ = L"(" + instancePart_ + L")";
    if (instancePart_ == L"*") instancePart_.clear();
  } else {
    objectName_ = head;
  }
  // With the names cleared, isWindowsCounter() turns false even though kind_ stays
  // kWindowsCounter.
  if (!resolveNames()) {
    objectName_.clear();
    counterName_.clear();
    return false;
  }
  return true;
}

// Two numbers are looked up as indexes and replaced by their names; otherwise both parts, even if
// one is a number, are searched as names to find their indexes.
bool PerformanceCounterSpec::resolveNames() {
  if (objectName_.empty() || counterName_.empty()) return false;
  if (isNumber(objectName_) && isNumber(counterName_)) {
    objectIndex_ = static_cast<std::uint32_t>(wstringToLong(objectName_));
    counterIndex_ = static_cast<std::uint32_t>(wstringToLong(counterName_));
    objectIndexText_ = objectName_;
    counterIndexText_ = counterName_;
    if (objectIndex_ == 0 || counterIndex_ == 0) return false;
    auto object = platform::performance::lookupNameByIndex("", objectIndex_);
    auto counter = platform::performance::lookupNameByIndex("", counterIndex_);
    if (object) objectName_ = toWide(*object);
    if (counter) counterName_ = toWide(*counter);
    return object.isOk() && counter.isOk();
  }
  std::string objectName = toNarrow(objectName_);
  std::string counterName = toNarrow(counterName_);
  bool isObjectFound = false;
  bool isCounterFound = false;
  // The names are compared exactly and matched independently of each other, and each keeps its
  // first match.
  for (const auto& object : platform::performance::listObjects()) {
    if (!isObjectFound && object.name == objectName) {
      objectIndex_ = object.index;
      isObjectFound = true;
    }
    for (const auto& counter : object.counters) {
      if (!isCounterFound && counter.name == counterName) {
        counterIndex_ = counter.index;
        isCounterFound = true;
      }
    }
  }
  objectIndexText_ = toWide(std::to_string(objectIndex_));
  counterIndexText_ = toWide(std::to_string(counterIndex_));
  return isObjectFound && isCounterFound;
}

void PerformanceCounterSpec::addInstancePattern(const std::wstring& pattern) {
  patterns_.push_back(toLowerCopy(pattern));
}

// An empty pattern list follows from the same rule: mode 0 then excludes nothing and mode 1
// excludes everything.
bool PerformanceCounterSpec::isExcluded(const std::wstring& instanceName) const {
  bool isMatch = false;
  for (const auto& pattern : patterns_) {
    if (wildcardMatch(instanceName, pattern)) {
      isMatch = true;
      break;
    }
  }
  if (filterMode_ == 0) return isMatch;
  if (filterMode_ == 1) return !isMatch;
  return false;
}

bool PerformanceCounterSpec::isSnmp() const {
  return kind_ == kSnmpExpression && !target_.host.empty() && !target_.oidExpression.empty() &&
         target_.version > 0;
}

bool PerformanceCounterSpec::isWindowsCounter() const {
  return kind_ == kWindowsCounter && !objectName_.empty() && !counterName_.empty();
}

// Either complete names or a complete SNMP target is enough; beyond refusing kInvalid, the kind is
// not compared with the part that is filled.
bool PerformanceCounterSpec::isConfigured() const {
  if (kind_ == kInvalid) return false;
  return (!objectName_.empty() && !counterName_.empty()) ||
         (!target_.host.empty() && !target_.oidExpression.empty() && target_.version > 0);
}

// For a numeric path this shows the resolved names, since resolveNames() has overwritten the
// numbers.
std::string PerformanceCounterSpec::getPathText() const {
  std::wstring text = objectName_;
  if (kind_ == kWindowsCounter) text += instanceText_ + L"\\" + counterName_;
  return toNarrow(text);
}

std::string PerformanceCounterSpec::operatorSymbol(std::int32_t combination) {
  switch (combination) {
    case 1:
      return "/";
    case 2:
      return "+";
    case 3:
      return "-";
    case 4:
      return "*";
    default:
      return "";
  }
}

std::vector<std::string> PerformanceCounterSpec::extractOids(const std::string& text,
                                                             bool stripDot) {
  std::vector<std::string> result;
  for (auto& run : extractCharacterRuns(text, "0123456789.")) {
    // A run that reads as a plain number is skipped: "1.3.6.1.2*8+0.5" has the runs "1.3.6.1.2",
    // "8" and "0.5", and only the first is returned.
    if (run.empty() || isConvertibleToFloat(run)) continue;
    if (stripDot && run.front() == '.') run.erase(0, 1);
    result.push_back(std::move(run));
  }
  return result;
}

std::string PerformanceCounterSpec::translateOids(const std::string& text) const {
  std::string result = text;
  if (mibTranslator_ == nullptr) return result;
  // The leading dot is kept here so that the replacement covers it; the translator is asked with
  // the bare OID.
  for (const auto& oid : extractOids(text, false)) {
    std::string bare = !oid.empty() && oid.front() == '.' ? oid.substr(1) : oid;
    replaceAll(result, oid, mibTranslator_->translateOid(bare));
  }
  return result;
}

}  // namespace brellix::system::performance
