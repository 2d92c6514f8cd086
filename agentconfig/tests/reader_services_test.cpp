/*
 * Creates a service in a temporary root and checks that the reader's service list finds it and
 * does not find an unknown name.
 */
#include <gtest/gtest.h>

#include "agentconfig/corvane_read.h"
#include "foundation/paths.h"
#include "foundation/service_control.h"
#include "testsupport/temp_dir.h"

namespace {

TEST(CCorvaneReadServices, TellsWhetherAServiceIsInstalled) {
  testsupport::TempRoot root;
  brellix::paths::resetCorvaneRoot();
  CServiceControl control("CorvaneTestService");
  ASSERT_TRUE(control.Create("Corvane Test Service", "test service", "/bin/true", false))
      << control.GetLastErrorText();
  CCorvaneRead reader;
  // The name was registered as CorvaneTestService, so the lookup must ignore case.
  EXPECT_TRUE(reader.servicesList().serviceExists("corvanetestservice"));
  EXPECT_FALSE(reader.servicesList().serviceExists("NoSuchService"));
  brellix::paths::resetCorvaneRoot();
}

}  // namespace
