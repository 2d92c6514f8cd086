/*
 * Writes a registry export as one string, section by section: the root key, custom event logs,
 * variables, groups with their computers, notification targets and health packages. The output
 * depends only on the counts in ConfigSize, so equal sizes give equal text. Small lambdas format
 * the data and the lines, and each section ends with an empty line before the next key.
 */
#pragma once

#include <cstdint>
#include <string>

// Builds agent configurations of any size as .reg text (REGEDIT4) for the reader's tests and
// benchmark: groups with computers spread evenly, variables, notification targets (no database
// targets, so all of them stay) and health packages with performance-counter, disk-space and
// process objects.
namespace readertest {

// Counts of the items to write; a count of 0 leaves out its items. Variable names stay upper-case
// letter pairs up to 676 variables (26 x 26).
struct ConfigSize {
  int groups = 384;
  int computers = 11000;
  int targets = 128;
  int packages = 96;
  int variables = 32;
  int customEventLogs = 30;
};

inline std::string generateConfig(const ConfigSize& size) {
  // The closing bracket is left off so that subkeys can be appended to the same prefix.
  const std::string root = "[HKEY_LOCAL_MACHINE\\Software\\brellix\\Corvane";
  auto dword = [](std::int64_t v) {
    char buf[16];
    // The mask keeps the low 32 bits, so the result has eight digits: 60 becomes dword:0000003c.
    // With the prefix and the terminating zero that is 15 of the 16 bytes.
    std::snprintf(buf, sizeof buf, "dword:%08x", static_cast<unsigned>(v & 0xFFFFFFFF));
    return std::string(buf);
  };
  // Adds quotes but escapes nothing, so a caller must pass backslashes already doubled for the
  // .reg format.
  auto text = [](const std::string& v) { return "\"" + v + "\""; };
  auto value = [](const std::string& name, const std::string& data) {
    return "\"" + name + "\"=" + data + "\r\n";
  };
  std::string out = "REGEDIT4\r\n\r\n";
  out += root + "]\r\n" + value("HeartbeatInterval", dword(60)) + "\r\n";

  out += root + "\\CustomEventLogs]\r\n" + value("total", dword(size.customEventLogs));
  for (int i = 0; i < size.customEventLogs; ++i) {
    out += value(std::to_string(i), text("Log" + std::to_string(i)));
  }
  out += "\r\n";

  out += root + "\\Filtergroups]\r\n" + value("variables", dword(size.variables));
  for (int v = 0; v < size.variables; ++v) {
    // The first letter changes fastest: variable 0 is VARAA, 1 is VARBA and 26 is VARAB.
    out += value("var_" + std::to_string(v) + "_name",
                 text("VAR" + std::string(1, 'A' + v % 26) + std::string(1, 'A' + v / 26)));
    out += value("var_" + std::to_string(v) + "_value", text("default" + std::to_string(v)));
  }
  out += "\r\n";
  int placed = 0;
  for (int g = 0; g < size.groups; ++g) {
    // The remainder goes to the first groups, one computer each. By default 11000 / 384 is 28 with
    // 248 left over, so groups 0 to 247 hold 29 computers and the other 136 hold 28.
    const int count = size.computers / size.groups + (g < size.computers % size.groups ? 1 : 0);
    char name[32];
    std::snprintf(name, sizeof name, "Group%04d", g);
    out += root + "\\Filtergroups\\" + name + "]\r\n";
    out += value("GroupType", dword(1)) + value("TcpEnable", dword(1)) +
           value("TcpPorts", text("80:443:3389"));
    out += value(
        "package_assignment_health", "hex:" + [&] {
          char b[8];
          // Names one package per group in a single byte, in turn: with 96 packages group 100 gets
          // 04. Without packages the divisor is 1, which avoids a division by zero and gives 00.
          std::snprintf(b, sizeof b, "%02x",
                        g % (size.packages > 0 ? std::min(size.packages, 96) : 1));
          return std::string(b);
        }());
    out += value("var_0_value", text(std::string("group") + name));
    out += value("maint_schedules", dword(1)) + value("maint_schedule_0_type", dword(1)) +
           value("maint_schedule_0_daysweek", dword(1)) +
           value("maint_schedule_0_timestart", dword(3600)) +
           value("maint_schedule_0_timeend", dword(7200));
    out += value("total", dword(count));
    // The index c restarts in each group and names the values, while placed runs on across groups
    // and keeps host names and addresses distinct.
    for (int c = 0; c < count; ++c, ++placed) {
      const std::string n = std::to_string(c);
      out += value(n, text("host" + std::to_string(placed)));
      // Spreads the running number over the last three octets: computer 10999 gets 10.0.42.247.
      out += value(n + "_ip",
                   text("10." + std::to_string(placed / 65536 % 256) + "." +
                        std::to_string(placed / 256 % 256) + "." + std::to_string(placed % 256)));
      out += value(n + "_notes", text("rack " + std::to_string(c) + "^^^^row " + name));
      // Every fourth computer of a group has its own value for variable 1, and every fifth its own
      // heartbeat settings; computers 0 and 20 have both.
      if (c % 4 == 0) out += value(n + "_var_1_value", text("own" + std::to_string(placed)));
      if (c % 5 == 0) {
        out += value(n + "_hb_customize", dword(1)) +
               value(n + "_hb_options", text("1:1:3:32:50:250:1:500:1:2:0:0")) +
               value(n + "_hb_ports", text("22:80"));
      }
    }
    out += "\r\n";
  }

  for (int t = 0; t < size.targets; ++t) {
    out += root + "\\Targets\\Target" + std::to_string(t) + "]\r\n";
    out += value("Position", dword(t)) + value("ID", dword(1000 + t));
    // Types alternate as mail, syslog and text file, so the default 128 targets split into 43, 43
    // and 42.
    switch (t % 3) {
      case 0:
        out += value("type", dword(0)) + value("SmtpHostname", text("smtp.example")) +
               value("SmtpUsername", text("user" + std::to_string(t))) +
               value("SmtpPassword", text("password" + std::to_string(t)));
        break;
      case 1:
        out += value("type", dword(2)) + value("SyslogHost", text("log.example"));
        break;
      default:
        out += value("type", dword(1)) + value("TextFilename", text("out.txt"));
        break;
    }
    out += "\r\n";
  }

  for (int p = 0; p < size.packages; ++p) {
    const std::string key = root + "\\Packages\\HealthPackages\\Package" + std::to_string(p);
    out += key + "]\r\n" + value("id", dword(p)) + value("enable", dword(1)) + "\r\n";
    out += key + "\\PERFMON]\r\n" + value("perfmon_counters", dword(3)) + "\r\n";
    // The number of subkeys must match the perfmon_counters value written above.
    for (int c = 0; c < 3; ++c) {
      out += key + "\\PERFMON\\perfmon_" + std::to_string(c) + "]\r\n" +
             value("name", text("Counter" + std::to_string(c))) +
             value("counterSnmp", text("1.3.6.1.2.1.25.3.3.1.2")) +
             value("snmp_has_instances", dword(1)) + value("snmp_instance", text("$VARAA")) +
             value("alert", dword(1)) + value("alert_threshold", dword(90)) + "\r\n";
    }
    out += key + "\\DISKSPACE]\r\n" + value("diskspace_folders_count", dword(1)) +
           value("diskspace_folder_0_path", text("C:\\\\Data\\\\")) +
           value("diskspace_folder_0_options", text("1|2|3|4|5|2|7|8|9")) + "\r\n";
    out += key + "\\PSMEM]\r\n" + value("ps_inttiny", dword(120)) + "\r\n";
    out += key + "\\PSMEM\\RequiredProcesses]\r\n" + value("0_name", text("agent.exe")) +
           value("count", dword(1)) + "\r\n";
  }
  return out;
}

}  // namespace readertest
