#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "performance/snmp_types.h"

namespace brellix::snmp {
class SnmpMibClassImpl;
}

// What one collector samples: an SNMP OID expression of a host (kind 1), a custom expression or
// machine figure (kind 2) or a local counter path (kind 0); kind 3 is a text that is none of
// them. Holds the SNMP target, the instance walk and the instance filter. Plain value; the MIB
// translator it points to is not owned.
namespace brellix::system::performance {

class PerformanceCounterSpec {
 public:
  static constexpr std::int32_t kWindowsCounter = 0;
  static constexpr std::int32_t kSnmpExpression = 1;
  static constexpr std::int32_t kCustomExpression = 2;
  static constexpr std::int32_t kInvalid = 3;

  std::int32_t classify(const std::string& text);
  void setSnmpSource(const std::string& host, const std::string& displayName,
                     const std::string& oidExpression, const std::string& instanceOid,
                     const snmp::SnmpUser& credentials, std::int32_t version,
                     brellix::snmp::SnmpMibClassImpl* mibTranslator);
  void setSnmpInstanceName(const std::string& name) { target_.instanceName = name; }
  // Parses "object(instance)\counter" and resolves both names through the local counter name
  // table (numbers are taken as indexes). False when the path is not usable.
  bool setWindowsPath(const std::string& path);
  void addInstancePattern(const std::wstring& pattern);
  void setFilterMode(std::int32_t mode) { filterMode_ = mode; }
  // Mode 0: excluded when a pattern matches; mode 1: excluded when none matches; else never.
  bool isExcluded(const std::wstring& instanceName) const;

  bool isCustom() const { return kind_ == kCustomExpression; }
  bool isSnmp() const;
  bool isWindowsCounter() const;
  bool isConfigured() const;

  std::string getPathText() const;
  static std::string operatorSymbol(std::int32_t combination);
  // The OIDs of an expression in text order (numbers such as 8 or 0.5 are not OIDs).
  static std::vector<std::string> extractOids(const std::string& text, bool stripDot);
  // Every OID of the text replaced by its MIB name; unchanged without a translator.
  std::string translateOids(const std::string& text) const;

  std::int32_t kind() const { return kind_; }
  const SnmpTargetSettings& target() const { return target_; }
  const std::wstring& objectName() const { return objectName_; }
  const std::wstring& counterName() const { return counterName_; }
  const std::wstring& instancePart() const { return instancePart_; }
  const std::wstring& instanceText() const { return instanceText_; }
  std::uint32_t objectIndex() const { return objectIndex_; }
  std::uint32_t counterIndex() const { return counterIndex_; }
  const std::vector<std::wstring>& instancePatterns() const { return patterns_; }
  std::int32_t filterMode() const { return filterMode_; }
  brellix::snmp::SnmpMibClassImpl* mibTranslator() const { return mibTranslator_; }

 private:
  bool resolveNames();

  brellix::snmp::SnmpMibClassImpl* mibTranslator_ = nullptr;
  std::int32_t kind_ = kInvalid;
  std::uint32_t objectIndex_ = 0;
  std::wstring objectIndexText_;
  std::uint32_t counterIndex_ = 0;
  std::wstring counterIndexText_;
  SnmpTargetSettings target_;
  std::wstring objectName_;
  std::wstring counterName_;
  std::wstring instancePart_;
  std::wstring instanceText_;
  std::vector<std::wstring> patterns_;
  std::int32_t filterMode_ = 0;
};

}  // namespace brellix::system::performance
