/*
 * Checks the replacement of variables in texts and two adjustments of a PerfmonCounterDefinition.
 * The replacement cases are rows of one table; the definition tests change one object step by
 * step, so their expectations depend on the order of the calls.
 */
#include "agentconfig/variables.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agentconfig/perfmon_counter_definition.h"

namespace {

TEST(ReplaceVariable, ReplacesWholeNamesOnly) {
  struct Case {
    std::string value, name, text;
    std::size_t size;
    std::string expected;
  };
  // A letter after a $ name continues it, so $AB stays, while a digit or underscore ends it: $A1
  // becomes xyz1. The size includes a terminator. In the "long" row one replacement would fit in 7
  // characters but both need 9, so neither is made.
  const std::vector<Case> cases = {
      {"xyz", "$A", "$A $AB $A1", 256, "xyz $AB xyz1"},
      {"h", "$HOST", "$HOSTNAME $HOST_1 $HOST2", 256, "$HOSTNAME h_1 h2"},
      {"v", "plain", "plainplain", 256, "vv"},
      // A value holding its own name is inserted once.
      {"$A$A", "$A", "x $A y", 256, "x $A$A y"},
      {"a$Ab", "$A", "$A", 256, "a$Ab"},
      // Fits with size-1 characters; one more leaves the text alone.
      {"12345", "$A", "$A", 6, "12345"},
      {"123456", "$A", "$A", 6, "$A"},
      {"long", "$A", "$A $A", 8, "$A $A"},
      {"x", "", "text", 256, "text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " in " + c.text);
    std::string text = c.text;
    replaceVariable(c.value, c.name, text, c.size);
    EXPECT_EQ(text, c.expected);
  }
}

TEST(PerfmonCounterDefinition, AlignsDatabaseIntervalToMonitoring) {
  PerfmonCounterDefinition d;
  EXPECT_EQ(d.databaseInterval.getSeconds(), 900);
  d.AlignDatabaseInterval();  // logging off: unchanged
  EXPECT_EQ(d.databaseInterval.getSeconds(), 900);
  d.databaseLoggingOn = 1;
  d.monitoringInterval.set(60, 0);
  d.AlignDatabaseInterval();
  EXPECT_EQ(d.databaseInterval.getSeconds(), 900);
  // 900 is 15 times 60 and stayed as it was, but it is no multiple of 7. It moves up to 903, which
  // is 129 times 7.
  d.monitoringInterval.set(7, 0);
  d.AlignDatabaseInterval();
  EXPECT_EQ(d.databaseInterval.getSeconds(), 903);
  EXPECT_EQ(d.databaseInterval.scale(), 0);
  d.monitoringInterval.set(0, 0);  // no division by a zero interval
  d.AlignDatabaseInterval();
  EXPECT_EQ(d.databaseInterval.getSeconds(), 903);
}

TEST(PerfmonCounterDefinition, SnmpProcessorTotalNeedsTheExactObject) {
  PerfmonCounterDefinition d;
  // The trailing blank alone prevents the match; once pop_back removes it, the instance is set.
  d.snmpCounter = "1.3.6.1.4.1.2021.11.9.0+1.3.6.1.4.1.2021.11.10.0 ";
  d.ApplySnmpCpuTotalInstance();
  EXPECT_EQ(d.snmpInstance, "");
  d.snmpCounter.pop_back();
  d.ApplySnmpCpuTotalInstance();
  EXPECT_EQ(d.snmpInstance, "_Total");
}

}  // namespace
