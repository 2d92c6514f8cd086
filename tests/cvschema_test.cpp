// cvschema on schema files it must refuse before it connects anywhere.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "testsupport/child_process.h"
#include "testsupport/temp_dir.h"

namespace {

// Writes each malformed schema to a temporary folder, runs cvschema on it as a child process and
// expects exit code 1 and an error that starts with the file's path.
TEST(Cvschema, DamagedSchemaFilesGetAnErrorNamingTheFile) {
  testsupport::TempDir dir;
  std::string deep;
  for (int i = 0; i < 30000; ++i) deep += "<table>";
  for (int i = 0; i < 30000; ++i) deep += "</table>";
  struct Case {
    const char* name;
    std::string content;
    std::string error;
  };
  // Each "<table>" is 7 characters, so the 33rd, the first past 32 levels, ends at column 33 * 7 =
  // 231.
  const std::vector<Case> cases = {
      {"deep.xml", deep, ":1:231: elements are nested deeper than 32 levels"},
      {"broken.xml", "<db><table name='x'></db>", ":1:"},
      {"empty.xml", "", " is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = (dir.path() / c.name).string();
    // The temporary stream closes at the end of this statement, so the content is written out
    // before the child opens the file.
    std::ofstream(path) << c.content;
    // The connection is never used: the file is refused first.
    auto outcome = testsupport::ChildProcess::run(
        {CVSCHEMA_PATH, path}, {"CVSCHEMA_CONNECTION=driver={PostgreSQL Unicode};server=0.0.0.0"});
    EXPECT_EQ(outcome.exitCode, 1) << outcome.err;
    EXPECT_NE(outcome.err.find("cvschema: " + path + c.error), std::string::npos) << outcome.err;
  }
}

}  // namespace
