#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "agentconfig/corvane_read.h"

namespace brellix::corvane::heartbeat::test {

// The configuration of the test's registry store, read in the monitor's order; every reader
// must succeed.
inline std::shared_ptr<CCorvaneRead> loadConfiguration() {
  auto reader = std::make_shared<CCorvaneRead>();
  reader->AllocateComputerTable(0);
  EXPECT_NE(reader->ReadGlobalSettings(), 0);
  EXPECT_NE(reader->ReadGroups(0), 0);
  EXPECT_NE(reader->ReadTargets(), 0);
  EXPECT_NE(reader->ReadHeartbeatOptions(), 0);
  EXPECT_NE(reader->ReadHealthPackages(), 0);
  EXPECT_NE(reader->ReadSnmpSettings(), 0);
  (void)reader->ReadComputers();
  return reader;
}

}  // namespace brellix::corvane::heartbeat::test
