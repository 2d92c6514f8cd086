/*
 * Tests how counter paths are put together and how a real-time query reads them from the running
 * system. A query takes its paths with their formats on construction, and that is where an unknown
 * machine, object or counter throws. getValues then returns one value per path, in the order
 * given, with a status of its own. Tests that care about the pause between two passes hand in a
 * callback that records it instead of sleeping.
 */
#include "agentconfig/pdh_query.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "foundation/string_helpers.h"

namespace brellix::windows_specific::pdh {
namespace {

// The cases fix how the parts combine. A machine name gets its two leading backslashes unless it
// has them. The number follows a slash and is written even when it is 0, whereas an index of 0 is
// left out: number 0 with index 1 gives "app/0#1". Without an instance name the number stands
// alone, as in "(7)", and with neither there are no parentheses.
TEST(PdhCounterPath, BuildsEveryPart) {
  struct Case {
    const wchar_t* machine;
    const wchar_t* object;
    const wchar_t* instance;
    // Optional because 0 is a valid number and must be told apart from having none.
    std::optional<std::uint32_t> number;
    std::uint32_t index;
    const wchar_t* counter;
    const wchar_t* path;
  } cases[] = {
      {L"srv01", L"Thread", L"app", 3, 0, L"Thread State",
       L"\\\\srv01\\Thread(app/3)\\Thread State"},
      {L"\\\\srv01", L"Process", L"app", std::nullopt, 2, L"Thread Count",
       L"\\\\srv01\\Process(app#2)\\Thread Count"},
      {L"", L"System", L"", std::nullopt, 0, L"System Up Time", L"\\System\\System Up Time"},
      {L"", L"Thread", L"app", 0, 1, L"Thread Wait Reason",
       L"\\Thread(app/0#1)\\Thread Wait Reason"},
      {L"", L"Thread", L"", 7, 0, L"Thread State", L"\\Thread(7)\\Thread State"},
  };
  for (const auto& c : cases) {
    // Names the failing case by its expected path, since the loop runs them all through one
    // expectation.
    SCOPED_TRACE(toNarrow(c.path));
    EXPECT_EQ(buildCounterPath(c.machine, c.object, c.instance, c.number, c.index, c.counter),
              c.path);
  }
}

TEST(PdhRealTimeQuery, EmptyListIsRefused) {
  EXPECT_THROW(PdhRealTimeQuery({}), exceptions::ExceptionInvalidArgument);
}

TEST(PdhRealTimeQuery, PathsWithoutLeadingBackslashAreAccepted) {
  PdhRealTimeQuery query({{L"System\\System Up Time", kPdhFormatLong}});
  auto values = query.getValues();
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].status, 0u);
  EXPECT_GT(values[0].longValue, 0);
}

// Construction alone has to throw; getValues is not called here. The machine name ends in the
// reserved "invalid" domain, which never resolves.
TEST(PdhRealTimeQuery, FailuresThrowWithTheStatus) {
  struct Case {
    const wchar_t* path;
    std::uint32_t status;
  } cases[] = {{L"\\\\srv01.example.invalid\\System\\System Up Time", kPdhNoMachine},
               {L"\\Nothing\\Counter", platform::performance::kStatusNoObject},
               {L"\\System\\Nothing", platform::performance::kStatusNoCounter}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    try {
      PdhRealTimeQuery query({{c.path, kPdhFormatLong}});
      ADD_FAILURE() << "no exception";
    } catch (const ExceptionPDHWrapper& error) {
      // The status is unsigned while the error code is compared after a cast, so that codes with
      // the top bit set match.
      EXPECT_EQ(static_cast<std::uint32_t>(error.getErrorCode()), c.status);
      char hex[32];
      // The message is a space, the status text and this suffix. It has to be longer than the
      // suffix plus one character, or the text between them would be empty.
      std::snprintf(hex, sizeof hex, " PDH(0x%x)", c.status);
      std::string text = error.what();
      EXPECT_EQ(text.front(), ' ') << text;
      EXPECT_EQ(text.substr(text.size() - std::string(hex).size()), hex) << text;
      EXPECT_GT(text.size(), std::string(hex).size() + 1) << "carries the status text";
    }
  }
}

TEST(PdhRealTimeQuery, ExceptionTextForAnUnknownStatus) {
  ExceptionPDHWrapper error(0x1234);
  // The two spaces are the leading one and the one that begins the suffix, with an empty status
  // text between them.
  EXPECT_STREQ(error.what(), "  PDH(0x1234)");
  EXPECT_EQ(error.getErrorCode(), 0x1234);
  EXPECT_EQ(error.getContext(), "");
}

TEST(PdhRealTimeQuery, RateCounterGetsASecondPass) {
  // The callback returns at once, so the test checks the length of the requested pause without
  // waiting for it.
  std::vector<std::chrono::milliseconds> pauses;
  PdhRealTimeQuery query({{L"\\System\\System Up Time", kPdhFormatLong},
                          {L"\\Processor(_Total)\\% Processor Time", 0x200}},
                         [&](std::chrono::milliseconds pause) { pauses.push_back(pause); });
  // A rate is computed from two samples, so the first read needs a second pass. The result must
  // still hold two values, not those of both passes strung together.
  auto values = query.getValues();
  ASSERT_EQ(pauses.size(), 1u) << "one pause before the second pass";
  EXPECT_EQ(pauses[0], std::chrono::milliseconds(1000));
  ASSERT_EQ(values.size(), 2u) << "the values of the second pass, complete";
  EXPECT_EQ(values[0].status, 0u);
  EXPECT_EQ(values[1].status, 0u);
  EXPECT_GE(values[1].doubleValue, 0.0);
  EXPECT_LE(values[1].doubleValue, 100.0);

  // Later reads have their base sample already.
  query.getValues();
  EXPECT_EQ(pauses.size(), 1u);
}

TEST(PdhRealTimeQuery, MissingInstanceNeedsNoSecondPass) {
  std::vector<std::chrono::milliseconds> pauses;
  // The process id makes it practically impossible that a process of this name is running.
  std::wstring missing =
      L"\\Process(no-such-process-" + std::to_wstring(::getpid()) + L")\\Thread Count";
  PdhRealTimeQuery query({{missing, kPdhFormatLong}, {L"\\System\\System Up Time", kPdhFormatLong}},
                         [&](std::chrono::milliseconds pause) { pauses.push_back(pause); });
  // A missing instance is reported through the status of its own value, unlike a missing object or
  // counter, which throws. It neither asks for a second pass nor disturbs the value beside it.
  auto values = query.getValues();
  EXPECT_TRUE(pauses.empty());
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0].status, kPdhNoInstance) << "returned whatever its status";
  EXPECT_EQ(values[0].longValue, 0);
  EXPECT_EQ(values[1].status, 0u);
}

}  // namespace
}  // namespace brellix::windows_specific::pdh
