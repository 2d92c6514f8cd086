// The main of a test program that CTest runs as one entry. A run whose tests passed but where
// some skipped exits with kSkippedExit, which the entry's SKIP_RETURN_CODE turns into "Skipped"
// in CTest's summary instead of "Passed"; a failure still fails the entry.
#include <gtest/gtest.h>

#include <iostream>

namespace {
constexpr int kSkippedExit = 77;
}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  if (result != 0) return result;
  // An entry whose filter names no case would pass having tested nothing.
  if (::testing::UnitTest::GetInstance()->test_to_run_count() == 0) {
    std::cout << "no test matched this entry's filter\n";
    return 1;
  }
  const int skipped = ::testing::UnitTest::GetInstance()->skipped_test_count();
  if (skipped == 0) return 0;
  std::cout << skipped << " test(s) skipped: exit " << kSkippedExit << " so CTest reports it\n";
  return kSkippedExit;
}
