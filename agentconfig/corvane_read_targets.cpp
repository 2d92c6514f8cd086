/*
 * Loads the notification targets from the machine's settings into targets_ and keeps that list and
 * the references to it in step. ReadTargets opens the targets key, ReadTargetTable picks one
 * subkey per place, ReadTarget fills the shared fields and passes the record to the reader that
 * kTargetKinds lists for its type, and AddTarget stores a copy. MakeTargetIdsUnique runs on the
 * finished list. Other settings name a target by its index in targets_, so a target has to leave
 * through RemoveTarget, which corrects those references.
 */
#include <algorithm>
#include <functional>
#include <string>

#include "agentconfig/corvane_read.h"
#include "agentconfig/protected_strings.h"
#include "foundation/string_utilities.h"
#include "platform/visible_text.h"

namespace {

constexpr const char* kTargetsKey = "Software\\brellix\\Corvane\\Targets";

// Renumbers one reference to a target after target `removed` went: true when it named it.
bool renumber(std::int32_t& reference, int removed) {
  // With target 2 removed, a reference of 5 becomes 4, a reference of 1 stays, and a reference of
  // 2 gives true. In that last case the number itself is left as it was, so the caller has to
  // clear or erase it.
  if (reference == removed) return true;
  if (reference > removed) --reference;
  return false;
}

// Helpers of the target readers.
void readShortMailFields(const ConfigKey& key, NotificationTarget& t) {
  // mini_0 alone decides for the whole set: if it exists, all eight slots are read, otherwise the
  // default layout replaces all eight, even when some of mini_1 to mini_7 are present.
  if (key.hasValue("mini_0")) {
    for (int i = 0; i < 8; ++i) {
      key.getInt("mini_" + std::to_string(i), t.shortMailFields[static_cast<std::size_t>(i)]);
    }
  } else {
    t.shortMailFields = {0, 3, 5, 6, 7, 255, 255, 255};
  }
}

// The on/off flag wins over the mode number. If the flag can be read, the result is 2 or 0 and the
// mode value is not looked at; only without the flag does the mode count, with 0 set beforehand as
// the fallback.
void readSslMode(const ConfigKey& key, const char* flag, const char* mode, std::int32_t& out) {
  std::int32_t on = 0;
  if (key.getFlag(flag, on)) {
    out = on != 0 ? 2 : 0;
  } else {
    out = 0;
    key.getInt(mode, out);
  }
}

void encodeCredentials(const std::string& user, const std::string& password,
                       std::string& encodedUser, std::string& encodedPassword) {
  // The two encoded texts are set together or not at all: if either part is empty, both outputs
  // keep what they held.
  if (user.empty() || password.empty()) return;
  encodedUser = brellix::base64EncodeLines(user);
  encodedPassword = brellix::base64EncodeLines(password);
}

void readHtmlFont(const ConfigKey& key, NotificationTarget& t) {
  key.getText("HtmlFont", 32, t.htmlFont);
  key.getText("HtmlFontsize", 8, t.htmlFontSize);
}

// Opens a key of the machine's settings (the HTTP target reads two subkeys).
using OpenKey = std::function<ConfigKey(const std::string& path)>;

// One reader per target kind: the settings that only that kind has.
void readMailTarget(const ConfigKey& key, NotificationTarget& t, const OpenKey&) {
  key.getText("SmtpUsername", 192, t.userName);
  key.getText("SmtpPassword", 192, t.password);
  key.getText("SmtpSender", 193, t.senderName);
  key.getText("SmtpSenderEmail", 193, t.senderAddress);
  key.getText("SmtpRecipients", 512, t.recipients);
  key.getText("SmtpSubject", 193, t.subject);
  t.dialUpEntry.clear();
  key.getText("SmtpRASEntry", 257, t.dialUpEntry);
  key.getFlag("SmtpRASHangup", t.hangUpDialUp);
  key.getFlag("SmtpNoBinary", t.noRawEventData);
  readShortMailFields(key, t);
  std::uint32_t fields = 0;
  // One bit per event field, lowest bit first: a value of 5 switches on fields 0 and 2 and
  // switches off the other eleven. Without the value every field is on.
  if (key.getDword("SmtpEventFields", fields)) {
    for (int i = 0; i < 13; ++i) t.eventFields[static_cast<std::size_t>(i)] = (fields >> i) & 1;
  } else {
    t.eventFields.fill(1);
  }
  std::int32_t noBinary = 0;
  // Has to follow the bit field above, because it overrides field 11: a readable SmtpNoBinary of 0
  // turns that field on and any other number turns it off, whatever SmtpEventFields said.
  if (key.getInt("SmtpNoBinary", noBinary)) t.eventFields[11] = noBinary == 0 ? 1 : 0;
  for (auto [name, field] : {std::pair{"SmtpHeader2", &t.header}, {"SmtpFooter2", &t.footer}}) {
    std::vector<std::string> texts;
    // Just the first string of the list is used. A missing value, an empty list or an empty first
    // string leaves the field as it is.
    if (key.getMultiString(name, texts) && !texts.empty() && !texts[0].empty()) {
      *field = platform::utf8Prefix(texts[0], 3071);
    }
  }
  key.getText("SmtpHostname", 193, t.smtpServer);
  // Works on the user name and password already in the record, so it must stay below the reads of
  // both. The second server follows the same order with its own fields.
  encodeCredentials(t.userName, t.password, t.encodedUserName, t.encodedPassword);
  key.getInt("SmtpPort", t.smtpPort);
  readSslMode(key, "SmtpSSL", "SmtpSslMode", t.sslMode);
  key.getText("SmtpHostname2", 193, t.smtpServer2);
  key.getText("SmtpUsername2", 192, t.userName2);
  key.getText("SmtpPassword2", 192, t.password2);
  encodeCredentials(t.userName2, t.password2, t.encodedUserName2, t.encodedPassword2);
  key.getInt("SmtpPort2", t.smtpPort2);
  readSslMode(key, "SmtpSSL2", "SmtpSslMode2", t.sslMode2);
  // SmtpStyle gives the style directly. Without it the style comes from two flags, of which
  // SmtpMiniEmail wins: both set gives 1, SmtpHtml alone gives 2, neither gives 0.
  if (!key.getInt("SmtpStyle", t.mailStyle)) {
    std::int32_t mini = 0, html = 0;
    key.getFlag("SmtpMiniEmail", mini);
    key.getFlag("SmtpHtml", html);
    t.mailStyle = mini != 0 ? 1 : html != 0 ? 2 : 0;
  }
  key.getFlag("SmtpHtmlKeepSpaces", t.htmlKeepSpaces);
  key.getFlag("SmtpImportanceHigh", t.importanceHigh);
  key.getFlag("SmtpImportanceLow", t.importanceLow);
  key.getFlag("SmtpImportanceLiteral", t.importanceLiteral);
  key.getFlag("SmtpFooter", t.mailFooter);
  key.getInt("SmtpLimit", t.mailLimit);
  // The font is read for style 2 only, so this test must stay below the block that settles
  // mailStyle.
  if (t.mailStyle == 2) readHtmlFont(key, t);
  key.getText("Charset", 16, t.charset);
}

void readTextFileTarget(const ConfigKey& key, NotificationTarget& t, const OpenKey&) {
  std::int16_t textType = 0;
  key.getWord("TextType", textType);
  // The number is read as signed 16 bits; the cast maps a negative one into the upper half of the
  // unsigned range, so -1 turns into 65535.
  t.textType = static_cast<std::uint16_t>(textType);
  key.getText("TextFilename", 192, t.fileName);
  readHtmlFont(key, t);
  if (!key.getText("FileDelimiter", 2, t.delimiter)) t.delimiter = ";";
  key.getText("Charset", 16, t.charset);
}

void readSyslogTarget(const ConfigKey& key, NotificationTarget& t, const OpenKey&) {
  key.getText("SyslogHost", 192, t.host);
  key.getFlag("SyslogUseTCP", t.useTcp);
  key.getInt("SyslogPort", t.syslogPort);
  t.prefix.clear();
  key.getText("SyslogPrefix", 193, t.prefix);
  if (!key.getText("SyslogDelimiter", 2, t.delimiter)) t.delimiter = ":";
  std::uint32_t mapping = 0;
  if (key.getDword("SyslogFacilityMapping", mapping)) {
    // Six groups of five bits share one number, and the lowest group belongs to the last slot. A
    // value of 67 is 2 * 32 + 3, so slot 5 gets 3, slot 4 gets 2 and slots 0 to 3 get 0. The top
    // two bits are ignored.
    for (int i = 0; i < 6; ++i) {
      t.syslogFacilityMapping[static_cast<std::size_t>(5 - i)] =
          static_cast<std::int32_t>((mapping >> (5 * i)) & 0x1F);
    }
  } else {
    t.syslogFacilityMapping = {1, 4, 0, 3, 3, 3};
  }
}

void readParallelPortTarget(const ConfigKey& key, NotificationTarget& t, const OpenKey&) {
  key.getText("Parallel_Port", 8, t.parallelPort);
  key.getInt("Parallel_Buffer", t.parallelBuffer);
}

void readNetworkMessageTarget(const ConfigKey& key, NotificationTarget& t, const OpenKey&) {
  key.getText("Network_Host", 192, t.host);
  key.getFlag("Network_UseWts", t.useTerminalServices);
}

void readProcessTarget(const ConfigKey& key, NotificationTarget& t, const OpenKey&) {
  key.getText("Process_File", 260, t.processFile);
  key.getText("Process_Arguments", 192, t.processArguments);
  key.getInt("Process_Priority", t.processPriority);
  key.getInt("Process_Visible", t.processVisible);
  key.getInt("Process_Log_Information", t.processLogInformation);
  key.getInt("Process_Log_Error", t.processLogError);
  key.getInt("Process_Timeout", t.processTimeout);
  key.getInt("Process_TerminateChildren", t.processTerminateChildren);
  // The upper bound is inclusive: there are eleven selections, 0 to 10, and the array needs room
  // for all of them.
  for (int i = 0; i <= 10; ++i) {
    key.getInt("Process_Argument_" + std::to_string(i),
               t.processArgumentSelections[static_cast<std::size_t>(i)]);
  }
}

void readSoundTarget(const ConfigKey& key, NotificationTarget& t, const OpenKey&) {
  key.getText("Sound_File", 260, t.soundFile);
}

void readDesktopMessageTarget(const ConfigKey& key, NotificationTarget& t, const OpenKey&) {
  key.getText("Desktop_Host", 192, t.host);
  // A dot is the usual Windows notation for the local machine, so a target without a host
  // addresses this one.
  if (t.host.empty()) t.host = ".";
  key.getFlag("Desktop_UseTCP", t.useTcp);
  key.getText("Desktop_Password", 192, t.password);
  key.getInt("Desktop_Type", t.desktopType);
  key.getText("Desktop_Title", 256, t.desktopTitle);
  key.getText("Desktop_Message", 256, t.desktopMessage);
}

void readSnmpTrapTarget(const ConfigKey& key, NotificationTarget& t, const OpenKey&) {
  key.getText("SnmpHost", 192, t.host);
  key.getText("SnmpCustomData", 193, t.prefix);
  key.getInt("SnmpVersion", t.snmpVersion);
  key.getText("SnmpCommunity", 192, t.community);
  key.getInt("SnmpPort", t.snmpPort);
  // Each type has to be read before the password that depends on it: type 0 means the password is
  // not read and the record keeps its current text.
  key.getInt("SnmpV3AuthType", t.snmpV3AuthType);
  if (t.snmpV3AuthType != 0) key.getText("SnmpV3AuthPassword", 171, t.snmpV3AuthPassword);
  key.getInt("SnmpV3EncryptionType", t.snmpV3EncryptionType);
  if (t.snmpV3EncryptionType != 0) {
    key.getText("SnmpV3EncryptionPassword", 171, t.snmpV3EncryptionPassword);
  }
  key.getInt("SnmpV3EngineIDType", t.snmpV3EngineIdType);
  // The condition runs the other way round from the two passwords above: the engine ID text is
  // read only when its type is 0.
  if (t.snmpV3EngineIdType == 0) key.getText("SnmpV3EngineID", 192, t.snmpV3EngineId);
}

void readPagerTarget(const ConfigKey& key, NotificationTarget& t, const OpenKey&) {
  key.getText("SnppHost", 192, t.host);
  key.getText("SnppPagerID", 192, t.pagerId);
  key.getInt("SnppPort", t.snppPort);
  readShortMailFields(key, t);
}

void readServiceTarget(const ConfigKey& key, NotificationTarget& t, const OpenKey&) {
  key.getText("Service_Name", 192, t.serviceName);
  key.getInt("Service_Action", t.serviceAction);
  key.getFlag("Service_Process_KillMultiple", t.serviceKillMultiple);
  // The field is shared with the process target. One record has one type and so goes through one
  // reader, which keeps the two uses apart.
  key.getInt("Service_Process_TerminateChildren", t.processTerminateChildren);
}

void readShutdownTarget(const ConfigKey& key, NotificationTarget& t, const OpenKey&) {
  key.getInt("Shutdown_Type", t.shutdownType);
  key.getInt("Shutdown_Timeout", t.shutdownTimeout);
  key.getFlag("Shutdown_Force", t.shutdownForce);
}

void readJabberTarget(const ConfigKey& key, NotificationTarget& t, const OpenKey&) {
  key.getText("Jabber_Host", 192, t.host);
  key.getText("Jabber_User", 192, t.userName);
  key.getText("Jabber_Password", 192, t.password);
  key.getText("Jabber_Recipients", 192, t.recipients);
  key.getFlag("Jabber_UseSSL", t.jabberUseSsl);
  key.getInt("Jabber_Port", t.jabberPort);
  key.getFlag("Jabber_UseChatroom", t.jabberUseChatroom);
  key.getText("Jabber_ChatroomAlias", 128, t.chatroomAlias);
}

void readHttpTarget(const ConfigKey& key, NotificationTarget& t, const OpenKey& open) {
  key.getText("Http_Url", 384, t.url);
  key.getText("Http_Username", 128, t.userName);
  key.getText("Http_Password", 128, t.password);
  key.getInt("Http_AuthMethod", t.httpAuthMethod);
  key.getInt("Http_Type", t.httpType);
  key.getInt("Http_CustomType", t.httpCustomType);
  if (t.httpType == 1) {
    key.getText("Http_PostDataType", 32, t.postDataType);
    std::string encoded;
    // The data is stored as base64 and is cut after decoding, so the limit of 511 applies to the
    // decoded text and not to the longer encoded form.
    if (key.getString("Http_PostData", encoded)) {
      t.postData = std::string(platform::utf8Prefix(brellix::base64Decode(encoded), 511));
    }
  }
  const std::string base = key.path();
  auto names = open(base + "\\FormFields").stringValues("", kMaxFormFields - 1);
  auto values = open(base + "\\FormValues").stringValues("", kMaxFormFields - 1);
  // Names and values come from two separate subkeys and are paired purely by their order in the
  // two lists. If the counts differ, say three names and two values, no pairing can be relied on,
  // and the form fields and their count stay untouched.
  if (names.size() == values.size()) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      t.formFieldNames[i] = platform::utf8Prefix(names[i].second, 254);
      t.formFieldValues[i] = platform::utf8Prefix(values[i].second, 254);
    }
    t.formFieldCount = static_cast<std::int32_t>(names.size());
  }
}

void readDatabaseTarget(const ConfigKey& key, NotificationTarget& t, const OpenKey&) {
  key.getText("ODBC_Dsn", 193, t.odbcDsn);
  key.getText("ODBC_ConnectionString", 513, t.odbcConnectionString);
  key.getText("ODBC_Username", 193, t.odbcUserName);
  key.getText("ODBC_Password", 193, t.odbcPassword);
}

using TargetReader = void (*)(const ConfigKey&, NotificationTarget&, const OpenKey&);

// Ties a type number to its reader. All readers share one signature so that they fit into one
// table, which is why every reader but the HTTP one ignores its OpenKey argument.
struct TargetKind {
  std::int32_t type;
  TargetReader read;
};

// A new kind of target needs a row here. ReadTarget reports nothing for a type it does not find;
// such a record just keeps its shared fields.
constexpr TargetKind kTargetKinds[] = {
    {kTargetMail, readMailTarget},
    {kTargetTextFile, readTextFileTarget},
    {kTargetSyslog, readSyslogTarget},
    {kTargetDatabase, readDatabaseTarget},
    {kTargetParallelPort, readParallelPortTarget},
    {kTargetNetworkMessage, readNetworkMessageTarget},
    {kTargetProcess, readProcessTarget},
    {kTargetSound, readSoundTarget},
    {kTargetDesktopMessage, readDesktopMessageTarget},
    {kTargetSnmpTrap, readSnmpTrapTarget},
    {kTargetPager, readPagerTarget},
    {kTargetService, readServiceTarget},
    {kTargetShutdown, readShutdownTarget},
    {kTargetJabber, readJabberTarget},
    {kTargetHttp, readHttpTarget},
};

}  // namespace

std::string CCorvaneRead::NewUuidText() { return brellix::generateUuidString(); }

std::string CCorvaneRead::NewGuidText() { return NewUuidText(); }

// Fills a record that the caller has freshly created: many settings are read without looking at
// the result. The type has to be known before the table search at the end, and the first matching
// row ends that search.
void CCorvaneRead::ReadTarget(const ConfigKey& key, NotificationTarget& t) const {
  key.getInt("ID", t.identifier);
  key.getInt("type", t.type);
  key.getInt("backup_count", t.backupCount);
  key.getInt("polling_interval", t.pollingInterval);
  key.getFlag("enable", t.enabled);
  key.getText("guid", 40, t.guid);
  key.getText("uuid", 40, t.uuid);
  key.getFlag("limit", t.limit);
  // The three limit numbers are read only when the limit is on; otherwise they keep the values the
  // record came with.
  if (t.limit != 0) {
    key.getInt("limit_value", t.limitValue);
    key.getInt("limit_period", t.limitPeriod);
    key.getInt("limit_scale", t.limitScale);
  }
  key.getFlag("extended_error_logging", t.extendedErrorLogging);
  key.getFlag("log_success_to_eventlog", t.logSuccessToEventlog);
  key.getFlag("accept_any_ssl_cert", t.acceptAnySslCert);
  for (int d = 0; d < 7; ++d) {
    std::int32_t& mask = t.dayMasks[static_cast<std::size_t>(d)];
    // A day without a readable mask counts as open at all hours. scheduleRestricted is therefore
    // set only if at least one of the seven days really has a mask that differs from
    // kAllHoursMask.
    if (!key.getInt("schedule_" + std::to_string(d), mask)) mask = kAllHoursMask;
    if (mask != kAllHoursMask) t.scheduleRestricted = 1;
  }
  // Index 0 is a valid target, so the number alone cannot say whether one was configured. The
  // extra field records that, and RemoveTarget tests it before it touches the number.
  if (key.getInt("log_activity", t.activityLogTarget)) t.activityLogTargetSet = 1;

  for (const TargetKind& kind : kTargetKinds) {
    if (kind.type != t.type) continue;
    // The lambda lends the free reader functions access to the member openMachine. It captures
    // this and is meant for use during the call only.
    kind.read(key, t, [this](const std::string& path) { return openMachine(path); });
    break;
  }
}

// Fills targets_ in the order of the places, not of the subkeys. The result is 1 even if reading
// ended early at a gap or at the size limit; 0 means a target repeated an identifier, and the
// targets added before it stay in the list.
int CCorvaneRead::ReadTargetTable(const ConfigKey& targetsKey) {
  targets_.clear();
  // Each target names its place in the table with "Position" (older ones with "ID"); the
  // first subkey in enumeration order that claims a place takes it.
  struct Candidate {
    std::string name;
    std::int32_t position = -1;
    ConfigKey key;
  };
  std::vector<Candidate> candidates;
  for (const std::string& name : targetsKey.subkeyNames(8192)) {
    // Longer names are passed over without a warning. They claim no place and do not count towards
    // the number of places tried below.
    if (name.size() > 191) continue;
    Candidate c{name, -1, openMachine(std::string(kTargetsKey) + "\\" + name)};
    // ID is consulted only if Position cannot be read. A candidate left at -1 is never picked, as
    // the places start at 0.
    if (!c.key.getInt("Position", c.position)) c.key.getInt("ID", c.position);
    candidates.push_back(std::move(c));
  }
  const int places = static_cast<int>(std::min<std::size_t>(candidates.size(), 512));
  for (int p = 0; p < places; ++p) {
    auto it = std::find_if(candidates.begin(), candidates.end(),
                           [p](const Candidate& c) { return c.position == p; });
    // The first gap ends the table: with positions 0, 1 and 3 the target at 3 is not read. A key
    // that is found but not open, in contrast, is only skipped, and the search goes on with the
    // next place.
    if (it == candidates.end()) break;
    if (!it->key.isOpen()) continue;
    // Checking for a full table before the read means that a 0 from AddTarget further down can
    // only stand for a repeated identifier, which is what the warning there says.
    if (targetCount() >= kMaxTargets) {
      warnOnce(targetOverflow_,
               "CCorvaneRead::ReadTargets: more than " + std::to_string(kMaxTargets) +
                   " targets configured; the targets from " + it->name + " on are not read");
      break;
    }
    NotificationTarget t;
    t.keyName = platform::utf8Prefix(it->name, 196);
    ReadTarget(it->key, t);
    int identifier = t.identifier;
    // The presence of the value is tested, not its number, because 0 is a legitimate identifier.
    if (!it->key.hasValue("ID")) {
      // Targets without an identifier are numbered by their place instead of all sharing 0.
      identifier = targetCount();
      // Counts up to the next free number. With two targets that have the identifiers 0 and 2, the
      // start value 2 is taken and the new target gets 3.
      while (std::any_of(targets_.begin(), targets_.end(), [identifier](const auto& other) {
        return other->identifier == identifier;
      })) {
        ++identifier;
      }
      warn("CCorvaneRead::ReadTargets: target " + it->name + " has no ID; it gets the ID " +
           std::to_string(identifier));
    }
    if (AddTarget(t, -1, identifier) == 0) {
      warn("CCorvaneRead::ReadTargets: target " + it->name + " repeats the ID " +
           std::to_string(identifier) + " of another target");
      return 0;
    }
  }
  return 1;
}

// A missing targets key is no failure here: the list stays empty and the result is 1. Database
// targets are read like the others and then dropped again.
int CCorvaneRead::ReadTargets() {
  targets_.clear();
  ConfigKey targetsKey = openMachine(kTargetsKey);
  if (targetsKey.isOpen() && ReadTargetTable(targetsKey) == 0) return 0;
  MakeTargetIdsUnique();
  // A removal moves the later targets down by one index, so i must not simply advance. Going
  // through RemoveTarget instead of filtering the vector keeps the references in the other
  // settings right.
  for (int i = 0; i < targetCount();) {
    if (targets_[static_cast<std::size_t>(i)]->type == kTargetDatabase) {
      RemoveTarget(i, 0, 0);
      i = 0;
    } else {
      ++i;
    }
  }
  return 1;
}

// Stricter than the overload without parameters: a missing key or one without subkeys gives 0.
// Database targets stay in the list. *changed is set to 1 once an identifier was written but is
// not reset here, so the caller has to start it at 0.
int CCorvaneRead::ReadTargets(bool createMissingIdentifiers, std::int32_t* changed) {
  targets_.clear();
  ConfigKey targetsKey = openMachine(kTargetsKey);
  if (!targetsKey.isOpen() || targetsKey.subkeyNames(1).empty()) return 0;
  if (ReadTargetTable(targetsKey) == 0) return 0;
  MakeTargetIdsUnique();
  if (!createMissingIdentifiers) return 1;
  for (auto& t : targets_) {
    // The subkey can be found again through keyName because names above 191 characters were
    // skipped, while keyName is cut only at 196.
    const std::string path = std::string(kTargetsKey) + "\\" + t->keyName;
    const ConfigKey key = openMachine(path);
    if (!key.isOpen()) continue;
    for (auto [name, field] : {std::pair{"guid", &t->guid}, {"uuid", &t->uuid}}) {
      // What counts is whether the settings hold the value, not whether the record does: AddTarget
      // may already have made up a guid for a target that has none stored, and that same text is
      // then written.
      if (key.hasValue(name)) continue;
      if (field->empty()) *field = NewUuidText();
      if (SetStringValue(path.c_str(), name, field->c_str()) == 0) {
        warn("CCorvaneRead::ReadTargets: cannot write \"" + std::string(name) + "\" of target " +
             t->keyName + ": " + GetLastErrorText());
        // A failed write concerns this one value only; the remaining identifiers and targets are
        // still tried, and the function still returns 1.
        continue;
      }
      if (changed != nullptr) *changed = 1;
    }
  }
  return 1;
}

// Position -1 appends a target. Any other position is compared with the identifiers of the
// targets, not with their indexes, and replaces the match or, if there is none, adds a new target.
// A result of 0 means nothing was stored.
int CCorvaneRead::AddTarget(const NotificationTarget& record, int position, int identifier) {
  if (position == -1) {
    if (identifier != -1) {
      for (const auto& t : targets_) {
        if (t->identifier == identifier) return 0;
      }
    }
    if (targetCount() >= kMaxTargets) return 0;
    auto copy = std::make_unique<NotificationTarget>(record);
    if (copy->guid.empty()) copy->guid = NewGuidText();
    // With identifier -1 the duplicate test above is skipped and the current count becomes the
    // number, so the fourth target gets 3.
    copy->identifier = identifier != -1 ? identifier : targetCount();
    targets_.push_back(std::move(copy));
    return 1;
  }
  // Position form: the slot of the target that has this position, else a new one.
  for (auto& t : targets_) {
    if (t->identifier == position) {
      *t = record;
      // The replaced target keeps its index, so references to it stay right. The identifier
      // brought along by the record is overwritten either way: position 4 with identifier -1 keeps
      // 4.
      if (t->guid.empty()) t->guid = NewGuidText();
      t->identifier = identifier != -1 ? identifier : position;
      return 1;
    }
  }
  // The size limit applies to new targets only; replacing one above works in a full table too.
  if (targetCount() >= kMaxTargets || position < 0) return 0;
  auto copy = std::make_unique<NotificationTarget>(record);
  if (copy->guid.empty()) copy->guid = NewGuidText();
  copy->identifier = identifier != -1 ? identifier : position;
  targets_.push_back(std::move(copy));
  return 1;
}

// The earlier target of an equal pair keeps its text and the later one gets a new text. Empty
// texts count as equal: of three targets without a uuid, the second and third receive one and the
// first stays empty. Only the records in memory change, and 1 is returned if any did.
int CCorvaneRead::MakeTargetIdsUnique() {
  int duplicate = 0;
  for (std::size_t i = 0; i < targets_.size(); ++i) {
    for (std::size_t j = 0; j < targets_.size(); ++j) {
      if (i == j) continue;
      if (targets_[j]->guid == targets_[i]->guid) {
        targets_[j]->guid = NewGuidText();
        duplicate = 1;
      }
      if (targets_[j]->uuid == targets_[i]->uuid) {
        targets_[j]->uuid = NewUuidText();
        duplicate = 1;
      }
    }
  }
  return duplicate;
}

int CCorvaneRead::RemoveTarget(int r, int replace, int replacement) {
  if (r < 0 || r >= targetCount()) return 0;
  (void)replace;  // only filter lists can be replaced, and this program loads no filters
  (void)replacement;
  targetsChanged_ = 1;
  // Saved now because the record is gone by the time the identifiers of the remaining targets are
  // compared with it.
  const std::int32_t removedPosition = targets_[static_cast<std::size_t>(r)]->identifier;
  if (removedPosition == -1) return 0;

  for (HealthPackage& p : healthPackages_) {
    bool changed = false;
    for (auto it = p.overrideTargetList.begin(); it != p.overrideTargetList.end();) {
      // The list holds 16-bit numbers while renumber needs a 32-bit reference, hence the detour
      // through a copy. With r = 2 the list 1, 2, 4 becomes 1, 3.
      std::int32_t ref = *it;
      if (renumber(ref, r)) {
        p.overrideTargets = 0;
        p.overrideTargetCount = 0;
        it = p.overrideTargetList.erase(it);
        changed = true;
      } else {
        changed = changed || ref != *it;
        *it++ = static_cast<std::uint16_t>(ref);
      }
    }
    if (!p.settings) continue;
    HealthPackageSettings& s = *p.settings;
    // Both snapshots must list the same five references in the same order, since they are compared
    // element by element to decide whether the package counts as changed.
    const std::int32_t before[] = {s.service.target, s.eventLog.fullDetectTarget,
                                   s.diskspace.target, s.autorun.target, s.fileMonitor.target};
    // The flag is tested first, so a number that is not in use is neither shifted nor cleared. The
    // event log, disk space and autorun references work the same way.
    if (s.service.targetFlag != 0 && renumber(s.service.target, r)) {
      s.service.targetFlag = 0;
      s.service.target = 0;
    }
    if (s.eventLog.fullDetect != 0 && renumber(s.eventLog.fullDetectTarget, r)) {
      s.eventLog.fullDetect = 0;
      s.eventLog.fullDetectTarget = 0;
    }
    if (s.diskspace.targetFlag != 0 && renumber(s.diskspace.target, r)) {
      s.diskspace.targetFlag = 0;
      s.diskspace.target = 0;
    }
    if (s.autorun.targetFlag != 0 && renumber(s.autorun.target, r)) {
      s.autorun.targetFlag = 0;
      s.autorun.target = 0;
    }
    for (PerfmonCounterDefinition& c : s.perfmon.counters) {
      for (auto it = c.databaseTargets.begin(); it != c.databaseTargets.end();) {
        if (renumber(*it, r)) {
          it = c.databaseTargets.erase(it);
          changed = true;
        } else {
          ++it;
        }
      }
      // Logging to a database needs at least one target, so it goes off when the last one has left
      // the list.
      if (c.databaseTargets.empty()) c.databaseLoggingOn = 0;
    }
    // The file-monitoring target follows the same rule as the others; the entries' database
    // option goes off with it.
    if (renumber(s.fileMonitor.target, r)) {
      s.fileMonitor.target = 0;
      for (auto& e : s.fileMonitor.entries) e.options[8] = 0;
    }
    const std::int32_t after[] = {s.service.target, s.eventLog.fullDetectTarget, s.diskspace.target,
                                  s.autorun.target, s.fileMonitor.target};
    if (!std::equal(std::begin(before), std::end(before), std::begin(after))) changed = true;
    if (changed) p.changed = 1;
  }
  // Here -1 stands for no target, unlike the 0 with a separate flag used for the packages, and
  // negative numbers must not be renumbered.
  if (globals_.databaseTarget >= 0 && renumber(globals_.databaseTarget, r)) {
    globals_.databaseSwitch = 0;
    globals_.databaseTarget = -1;
  }
  for (auto& t : targets_) {
    if (t->activityLogTargetSet != 0 && renumber(t->activityLogTarget, r)) {
      t->activityLogTargetSet = 0;
      t->activityLogTarget = 0;
    }
  }
  targets_.erase(targets_.begin() + r);
  // The identifiers close the gap as well: with 0, 1, 2 and 3, removing the target that has 1
  // turns 2 and 3 into 1 and 2.
  for (auto& t : targets_) {
    if (t->identifier > removedPosition) --t->identifier;
  }
  if (snmpSettings_) {
    auto& list = snmpSettings_->trapTargets;
    for (auto it = list.begin(); it != list.end();) {
      std::int32_t ref = *it;
      if (renumber(ref, r)) {
        it = list.erase(it);
      } else {
        *it++ = static_cast<std::uint16_t>(ref);
      }
    }
  }
  return 0;
}

int CCorvaneRead::CountTargetsOfType(int type) const {
  int n = 0;
  for (const auto& t : targets_) n += t->type == type ? 1 : 0;
  return n;
}

// The range test comes first, so an index outside the list gives false and is never used for
// access.
bool CCorvaneRead::IsTargetOfType(int index, int type) const {
  return index >= 0 && index < targetCount() &&
         targets_[static_cast<std::size_t>(index)]->type == type;
}

// Leaves both arguments alone if the index names a database target. Otherwise it switches the
// caller's option off and resets the index, so the caller needs no clean-up of its own.
int CCorvaneRead::CheckDatabaseTarget(std::int32_t& flag, std::int32_t& index) const {
  if (IsTargetOfType(index, kTargetDatabase)) return 1;
  flag = 0;
  index = 0;
  return 0;
}

// The list keeps ownership. Each record is allocated separately, so the pointer survives the
// adding of targets, but not the removal of this target or a new ReadTargets, which clears the
// list.
NotificationTarget* CCorvaneRead::target(int index) {
  return index >= 0 && index < targetCount() ? targets_[static_cast<std::size_t>(index)].get()
                                             : nullptr;
}

const NotificationTarget* CCorvaneRead::target(int index) const {
  return index >= 0 && index < targetCount() ? targets_[static_cast<std::size_t>(index)].get()
                                             : nullptr;
}
