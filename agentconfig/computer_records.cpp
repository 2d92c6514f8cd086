/*
 * Maps a package kind number to its list within a group or computer, and empties the four lists of
 * one holder together.
 */
#include "agentconfig/computer_records.h"

const std::vector<std::uint8_t>* PackageLists::ofKind(int kind) const {
  switch (kind) {
    case kPackageKindFilter:
      return &filter;
    case kPackageKindHealth:
      return &health;
    case kPackageKindTracking:
      return &tracking;
    case kPackageKindFlatFile:
      return &flatFile;
    default:
      return nullptr;
  }
}

void PackageLists::clear() {
  filter.clear();
  flatFile.clear();
  health.clear();
  tracking.clear();
}
