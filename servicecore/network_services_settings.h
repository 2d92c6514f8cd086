#pragma once

#include <QString>
#include <QStringList>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "servicecore/configuration_actions.h"

// Records that the three protocol configurations of the network services hold in the same form.
// Plain values: their holder protects them (the configuration lock).
namespace brellix::corvane::configuration {

// One authorised network: a strict dotted IPv4 address and a prefix length of 1 to 32.
struct IpNetwork {
  QString address;
  std::uint16_t prefixLength = 32;

  friend bool operator==(const IpNetwork&, const IpNetwork&) = default;
};

// The senders a listener accepts (or, for the ARP monitor, the addresses whose spoofing findings
// are not reported).
struct IpNetworkList {
  bool allowAll = false;
  std::vector<IpNetwork> networks;
};

// The filter of an event-log output: a mode whose meaning belongs to the holder, and wildcard
// patterns ("*" any run, "?" one character but "."), matched without regard to ASCII case.
struct FilterList {
  std::uint16_t mode = 0;
  QStringList patterns;
  // Each pattern's UTF-8 bytes with the ASCII letters lowered.
  std::vector<std::string> loweredPatterns;

  // Replaces the patterns.
  void setPatterns(const QStringList& list);
  void addPattern(const QString& pattern);
  // True when the text, lowered the same way, matches a pattern; false for no patterns.
  bool matchesAnyPattern(std::string_view text) const;
  // The same without a copy: `text` is lowered in place.
  bool matchesAnyPatternLowering(std::string& text) const;
  std::vector<std::string> getFilterList() const { return loweredPatterns; }
};

// The database objects a listener hands its items to, and their filter. Nothing fills it: the
// network services write only to the event log, so the list stays empty.
struct DatabaseObjectList {
  std::vector<ActionEntry> entries;
  FilterList filter;
};

// Parses "address" or "address/prefix". False for anything but a strict dotted IPv4 address
// with an optional prefix of 1 to 32 decimal digits' value.
bool parseIpNetwork(const QString& text, IpNetwork& network);

}  // namespace brellix::corvane::configuration
