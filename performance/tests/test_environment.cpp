#include <gtest/gtest.h>

#include <memory>

#include "testsupport/temp_dir.h"

namespace {

// net-snmp is set up once per process with its state folder below the product folder, so the
// whole test program runs on one temporary CORVANE_ROOT.
class TemporaryRoot : public ::testing::Environment {
 public:
  void SetUp() override { root_ = std::make_unique<testsupport::TempRoot>(); }
  void TearDown() override { root_.reset(); }

 private:
  std::unique_ptr<testsupport::TempRoot> root_;
};

[[maybe_unused]] ::testing::Environment* const kRoot =
    ::testing::AddGlobalTestEnvironment(new TemporaryRoot);

}  // namespace
