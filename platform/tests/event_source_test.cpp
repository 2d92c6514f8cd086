#include "platform/eventlog/event_source.h"

#include <gtest/gtest.h>

#include "platform/registry/registry.h"
#include "testsupport/temp_dir.h"

namespace platform::eventlog {
namespace {

TEST(EventSource, FindsTheLogThatHoldsTheSourceRegistration) {
  testsupport::TempDir dir;
  registry::Registry reg(dir.path());
  EXPECT_EQ(findSourceLog(reg, "Net Source"), "Application") << "no registrations at all";

  for (const char* path : {"Application\\Other Source", "Custom\\Net Source", "System"}) {
    auto key =
        reg.createKey(registry::Root::LocalMachine, std::string(kRegistrationKey) + "\\" + path);
    ASSERT_TRUE(key.isOk()) << key.status().toString();
  }
  struct Case {
    const char* source;
    const char* log;
  };
  const Case cases[] = {
      {"Net Source", "Custom"},
      {"NET SOURCE", "Custom"},
      {"Other Source", "Application"},
      {"Unregistered", "Application"},
      {"Custom\\Net Source", "Application"},  // not a source name
      {"", "Application"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    EXPECT_EQ(findSourceLog(reg, c.source), c.log);
  }
}

}  // namespace
}  // namespace platform::eventlog
