#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

// Target types of the configuration.
enum NotificationTargetType : std::int32_t {
  kTargetMail = 0,
  kTargetTextFile = 1,
  kTargetSyslog = 2,
  kTargetDatabase = 3,
  kTargetParallelPort = 4,
  kTargetNetworkMessage = 5,
  kTargetProcess = 6,
  kTargetSound = 7,
  kTargetDesktopMessage = 8,
  kTargetSnmpTrap = 9,
  kTargetPager = 10,
  kTargetService = 11,
  kTargetShutdown = 12,
  kTargetJabber = 13,
  kTargetHttp = 14,
};

inline constexpr std::int32_t kAllHoursMask = 16777215;  // all 24 hour bits of a weekday
inline constexpr int kMaxFormFields = 20;

// One configured way of telling somebody about an event (mail server, file, syslog server...).
// Owned by the reader's target table; which fields a target fills depends on its type. Texts
// that hold secrets (passwords and their encoded forms) are wiped when the record goes.
struct NotificationTarget {
  NotificationTarget() = default;
  NotificationTarget(const NotificationTarget&) = default;
  NotificationTarget& operator=(const NotificationTarget&) = default;
  ~NotificationTarget();

  std::string keyName;  // the target's subkey name, at most 196 characters
  std::int32_t type = 0;
  std::int32_t identifier = 0;  // "ID", then its position in the table
  std::int32_t enabled = 1;
  std::int32_t extendedErrorLogging = 0;
  std::string guid;  // at most 39 characters
  std::string uuid;  // at most 39 characters
  std::string charset;
  std::string delimiter;
  std::int32_t backupCount = 0;
  std::int32_t limit = 0;
  std::int32_t limitValue = 0;
  std::int32_t limitPeriod = 0;
  std::int32_t limitScale = 0;
  std::int32_t scheduleRestricted = 0;
  std::array<std::int32_t, 7> dayMasks{kAllHoursMask, kAllHoursMask, kAllHoursMask, kAllHoursMask,
                                       kAllHoursMask, kAllHoursMask, kAllHoursMask};
  std::int32_t activityLogTargetSet = 0;
  std::int32_t activityLogTarget = 0;
  std::int32_t logSuccessToEventlog = 0;
  std::int32_t pollingInterval = 5;
  std::int32_t desktopType = 0;
  std::int32_t acceptAnySslCert = 0;
  std::string host;
  std::int32_t useTcp = 0;
  std::string userName;
  std::string password;
  std::string senderName;
  std::string senderAddress;
  std::string recipients;
  std::string subject;
  std::string dialUpEntry;
  std::int32_t hangUpDialUp = 0;
  std::int32_t noRawEventData = 0;
  std::array<std::int32_t, 8> shortMailFields{};
  std::array<std::int32_t, 13> eventFields{};
  std::optional<std::string> header;
  std::optional<std::string> footer;
  std::string smtpServer;
  std::string encodedUserName;  // Base64 with a CR LF before every further 76 characters
  std::string encodedPassword;
  std::int32_t smtpPort = 0;
  std::int32_t sslMode = 0;
  std::string smtpServer2;
  std::string userName2;
  std::string password2;
  std::string encodedUserName2;
  std::string encodedPassword2;
  std::int32_t smtpPort2 = 0;
  std::int32_t sslMode2 = 0;
  std::int32_t mailStyle = 0;
  std::int32_t htmlKeepSpaces = 0;
  std::int32_t importanceHigh = 0;
  std::int32_t importanceLow = 0;
  std::int32_t importanceLiteral = 0;
  std::int32_t mailFooter = 0;
  std::int32_t mailLimit = 0;
  std::int32_t syslogPort = 0;
  std::string prefix;
  std::array<std::int32_t, 6> syslogFacilityMapping{};
  std::int32_t snmpVersion = 1;
  std::string community;
  std::int32_t snmpPort = 0;
  std::int32_t snmpV3AuthType = 0;
  std::string snmpV3AuthPassword;
  std::int32_t snmpV3EncryptionType = 0;
  std::string snmpV3EncryptionPassword;
  std::int32_t snmpV3EngineIdType = 2;
  std::string snmpV3EngineId;
  std::int32_t snppPort = 0;
  std::string pagerId;
  std::uint16_t textType = 0;
  std::string fileName;
  std::string parallelPort;
  std::int32_t parallelBuffer = 0;
  std::string processFile;
  std::string processArguments;
  std::int32_t processPriority = 0;
  std::int32_t processVisible = 0;
  std::int32_t processLogInformation = 0;
  std::int32_t processLogError = 0;
  std::int32_t processTimeout = 0;
  std::int32_t processTerminateChildren = 0;
  std::array<std::int32_t, 11> processArgumentSelections{};
  std::string soundFile;
  std::string desktopTitle;
  std::string desktopMessage;
  std::string serviceName;
  std::int32_t serviceAction = 0;
  std::int32_t serviceKillMultiple = 0;
  std::int32_t shutdownType = 0;
  std::int32_t shutdownTimeout = 0;
  std::int32_t shutdownForce = 0;
  std::int32_t jabberUseSsl = 0;
  std::int32_t jabberPort = 0;
  std::int32_t jabberUseChatroom = 0;
  std::string chatroomAlias;
  std::string url;
  std::array<std::string, kMaxFormFields> formFieldNames;
  std::array<std::string, kMaxFormFields> formFieldValues;
  std::int32_t formFieldCount = 0;
  std::int32_t httpAuthMethod = 0;
  std::int32_t httpType = 0;
  std::int32_t httpCustomType = 0;
  std::string postDataType;
  std::string postData;
  std::int32_t useTerminalServices = 0;
  std::string htmlFont;
  std::string htmlFontSize;
  // Database targets (type 3): a data source name or a connection string, with the account of
  // the data source. The connection string may carry a password of its own.
  std::string odbcDsn;
  std::string odbcConnectionString;
  std::string odbcUserName;
  std::string odbcPassword;
};
