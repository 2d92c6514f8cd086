#pragma once

// The product's fixed names: its folder, registry roots and the configuration assistant's names
// and texts. Folders are kept in their Windows form with "%SYSTEMROOT%" unexpanded; a user expands
// them (foundation/paths.h) when it builds a path. Constants only; nothing heavier belongs here.
namespace brellix::constants {

// Common to every program.
inline constexpr char kProductFolder[] = "%SYSTEMROOT%\\SYSTEM32\\corvane";
inline constexpr char kMakerRegistryRoot[] = "Software\\brellix";
inline constexpr char kProductRegistryKey[] = "Software\\brellix\\corvane";
inline constexpr char kTempFolder[] = "%SYSTEMROOT%\\SYSTEM32\\corvane\\temp";
inline constexpr char kLogFolder[] = "%SYSTEMROOT%\\SYSTEM32\\corvane\\logs";
inline constexpr char kSecureFolder[] = "%SYSTEMROOT%\\SYSTEM32\\corvane\\secure";
// The group of the product's services: with root, the only readers of kProductRegistryKey, which
// holds passwords.
inline constexpr char kServicesGroup[] = "corvane";

// The configuration assistant's names and texts.
inline constexpr char kProductName[] = "Corvane";
inline constexpr char kDatabaseLogin[] = "postgres";
inline constexpr char kPrimaryDatabaseActionName[] = "Primary Database";
inline constexpr char kProductNameLower[] = "corvane";
inline constexpr char kStagingKey[] = "Software\\brellix\\Corvane\\staging";
inline constexpr char kConfigurationKey[] = "Software\\brellix\\Corvane";
inline constexpr char kDatabaseConsolidationPackageKey[] =
    "Software\\brellix\\Corvane\\packages\\FilterPackages\\Database Consolidation";
inline constexpr char kSyslogKey[] = "Software\\brellix\\Corvane\\Syslog";
inline constexpr char kSyslogNetworksKey[] = "Software\\brellix\\Corvane\\Syslog\\IPNetworks";
inline constexpr char kSnmpKey[] = "Software\\brellix\\Corvane\\Snmp";
inline constexpr char kSnmpDatabaseKey[] = "Software\\brellix\\Corvane\\Snmp\\Database";
inline constexpr char kSnmpDatabaseActionsKey[] =
    "Software\\brellix\\Corvane\\Snmp\\Database\\Actions";
inline constexpr char kSchemaFileName[] = "schema.xml";
inline constexpr char kWizardLogFileName[] = "cv_configuration_assistant.log";
inline constexpr char kQueryLogFileName[] = "cv_configuration_assistant_query.log";
inline constexpr char kWizardStyleSheet[] =
    "QLabel,QPushButton,QCheckBox,QRadioButton,QLineEdit,QTextEdit,QGroupBox { font: 10pt "
    "\"Microsoft Sans Serif,Segoe UI,Arial\"; }"
    "QLabel#header { font-weight: bold; font-size: 14pt; }"
    "QLabel#label_small { font: 8pt \"Microsoft Sans Serif,Segoe UI,Arial\"; }"
    "QLabel#label_small2 { font: 8pt \"Microsoft Sans Serif,Segoe UI,Arial\"; }"
    "QLabel#textWarning { font: 9pt }"
    "QRadioButton#radioDefaultOptOut { font: 9pt }"
    "QRadioButton#radioMinimalOptIn { font: 9pt }";
inline constexpr char kInterruptionTitle[] = "Configuration Wizard Interruption";
inline constexpr char kInterruptionQuestion[] =
    "Are you sure you want to abort this wizard? Closing the wizard before it is complete may "
    "leave your Corvane installation in an inconsistent state and is not recommended.";
inline constexpr char kInterruptionPrompt[] = "Interrupt wizard?";
inline constexpr char kWebReportsConfigurationFile[] = "\\conf\\configuration.xml";
inline constexpr char kMySqlOdbcDriverName[] = "MySQL Connector/ODBC 5.1";

}  // namespace brellix::constants
