/*
 * Holds the English and German texts of the network services' events and finds, by event source
 * name, the message table built into the program for that source. The lookup hands out a pointer
 * to a table or null, and the publishing function builds on it: it resolves the source first,
 * opens the event store for the named log only when a table was found, and then writes the table
 * there under the source's name. The network services table is constant and shared by its callers,
 * so the functions here can be called in any order. Failures come back as a status; nothing here
 * logs or retries.
 */
#include "servicecore/event_messages.h"

#include <QString>
#include <algorithm>
#include <cctype>

#include "foundation/paths.h"

namespace brellix::logging {
namespace {

// The names are matched as a whole, so a source spelled with an extra space or a suffix finds no
// table. They are wide strings because callers pass the source as a wide view.
constexpr std::wstring_view kNetworkServicesSource = L"Corvane Network Services";
constexpr std::wstring_view kCorvaneSource = L"Corvane";

// Folds only A to Z, so the answer does not depend on the process locale. Any other letter must
// match exactly: "Ä" and "ä" count as different.
bool equalsIgnoringAsciiCase(std::wstring_view a, std::wstring_view b) {
  // The size test has to come first: `std::equal` reads as many characters of `b` as `a` has and
  // would run past the end of a shorter `b`. "Corvane" (7) against "Corvane Network Services" (24)
  // is false before a character is compared.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](wchar_t x, wchar_t y) {
           auto lower = [](wchar_t c) {
             // For 'C' this gives 'C' - 'A' + 'a' = 2 + 'a' = 'c'. The subtraction and addition
             // promote to an integer type, so the cast brings the result back to a character.
             return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c;
           };
           return lower(x) == lower(y);
         });
}

}  // namespace

// The table is a function-local static: the first call builds it, concurrent first calls wait for
// that one, and later calls get the same object. A placeholder such as %1 names an insert by
// number, not by its place in the sentence: message 111 shows %5 before %2, and the German text
// puts %3 ahead of %2. Both languages therefore have to keep the same ids and give each number the
// same meaning; renumbering one text alone would show wrong values in that language. %n marks a
// line break within a text.
const platform::eventlog::MessageTable& networkServicesMessageTable() {
  // Ids 1 to 3 are the categories.
  static const platform::eventlog::MessageTable kTable = {
      {platform::eventlog::language::kEnglish,
       {
           {1, "Syslog\r\n"},
           {2, "Snmp Trap\r\n"},
           {3, "ARP\r\n"},
           {100, "A new configuration was applied successfully.\r\n"},
           {111, "The %1 %5 daemon could not bind to %1 port %2 due to error %3. %4.\r\n"},
           {112,
            "The %1 %2 daemon has successfully initialized and is listening on %1 port %3.\r\n"},
           {114, "The %1 %2 (port %3) daemon stopped successfully.\r\n"},
           {115, "The Network Services service stopped successfully.\r\n"},
           {116,
            "The ARP daemon has successfully initialized and is listening on the following "
            "interfaces:%n%n%1\r\n"},
           {117, "The ARP daemon stopped successfully.\r\n"},
           {118, "The Arp daemon cannot start due to the following error:%n%n%1\r\n"},
           {119,
            "The Arp daemon cannot start because no valid interfaces could be detected on this "
            "host. Please make sure that at least one ethernet interface with a valid IP address "
            "exists.\r\n"},
           {120,
            "The Arp daemon cannot open the MAC database file (%1), which is required to associate "
            "MAC addresses with a hardware and/or software vendor. The MAC database file can be "
            "found in the Corvane installation directory. Restart the service after restoring the "
            "file.\r\n"},
           {150,
            "The MIB file \"%1\" could not be loaded due to error \"%2\". Please make sure that "
            "the file exists, and that the service has permission to load the file.\r\n"},
           {151,
            "The SNMP user \"%1\" could not be configured as it contains insufficient information. "
            "Please make sure that either an authentication and/or encryption password is set, and "
            "that a valid Engine ID (use * to match any Engine ID) is configured.\r\n"},
           {152,
            "Unable to connect to database action \"%1\" due to error \"%2\". Please verify that "
            "the database is accessible, and that the service is using a valid login.\r\n"},
           {153,
            "The connection with database action \"%1\" has been reestablished, the database is no "
            "longer offline.\r\n"},
           {160,
            "The service is currently caching a large amount of %1 items in memory (%2 items), "
            "which usually indicates a database lag or connectivity problem. Make sure the "
            "database used by the network services service is performing, and that the network "
            "connection to the database has sufficient bandwidth.\r\n"},
           {500, "syslog@%1[%2.%3]: %4\r\n"},
           {600,
            "A SNMP trap was received:%n%nVersion: %1%nCommunity: %2%nTrap Sender: %3%nTrap ID: "
            "%4%n%nTrap Bindings:%n%5%n\r\n"},
           {601,
            "A SNMP trap was received:%n%nVersion: %1%nUsername: %2%nTrap Sender: %3%nTrap ID: "
            "%4%nEngine ID: %5%nSecurity Level: %6%n%nTrap Bindings:%n%7%n\r\n"},
           {700,
            "MAC address %1 (from vendor \"%3\") was discovered on network interface with MAC "
            "address %2.%n\r\n"},
           {701,
            "IP address %1 has been associated with previously discovered MAC address %2 (on "
            "network interface with MAC address %3).%n\r\n"},
           {702,
            "The network device with MAC address %1 is attempting to associate MAC address %2 with "
            "IP address %3 which is already associated with MAC address %4. Host with MAC address "
            "%5 could be victim of an ARP spoofing attack.%n%nIf the IP address %3 is part of a "
            "DHCP range then you should exclude all dynamic IP address ranges with the Corvane "
            "management console.%n%nThis alert will not be generated again until another network "
            "device claims this IP address.\r\n"},
       }},
      {platform::eventlog::language::kGerman,
       {
           {1, "Syslog\r\n"},
           {2, "Snmp Trap\r\n"},
           {3, "ARP\r\n"},
           {100, "Eine neue Konfiguration wurde erfolgreich geladen.\r\n"},
           {111,
            "Der %1 %5 Daemon konnte sich wegen Fehler %3 nicht auf %1 Port %2 verbinden. %4.\r\n"},
           {112,
            "Der %1 %2 Daemon hat sich erfolgreich initalisiert und wartet auf %1 Port %3 auf "
            "Anfragen.\r\n"},
           {114, "Der %1 %2 Daemon (Port %3) hat erfolgreich gestoppt.\r\n"},
           {115, "Der Network Services Dienst hat erfolgreich gestoppt.\r\n"},
           {116,
            "Der ARP Daemon hat sich erfolgreich initalisiert und ueberwacht die folgenden "
            "Netzwerkschnittstellen:%n%n%1\r\n"},
           {117, "Der ARP Daemon hat erfolgreich gestoppt.\r\n"},
           {118, "Der ARP Daemon kann wegen dem folgenden Fehler nicht starten:%n%n%1\r\n"},
           {119,
            "Der ARP Daemon kann nicht starten weil keine gueltigen Netzwerkschnittstellen "
            "gefunden wurden. Bitte stellen Sie sicher das zumindestens ein Ethernetadapter mit "
            "einer gueltigen IP Adresse installiert ist.\r\n"},
           {120,
            "Der ARP Daemon kann die MAC Datenbankdatei (%1) nicht finden. Die Datei ist notwendig "
            "um MAC Adressen mit einem Hardware und/order Softwarehersteller zuzuordnen. Die MAC "
            "Datenbankdatei kann im Corvane Installationverzeichnis gefunden werden. Starten Sie "
            "den Dienst neu nachdem die MAC Datenbankdatei vorhanden ist.\r\n"},
           {150,
            "Die MIB Datei \"%1\" konnte wegen Fehler \"%2\" nicht geladen werden. Bitte stellen "
            "Sie sicher das die Datei existiert, und das der Dienst genuegend Rechte hat die Datei "
            "zu laden.\r\n"},
           {151,
            "Der SNMP Benutzer \"%1\" konnte wegen unzureichender Konfiguration nicht geladen "
            "werden. Bitte stellen Sie sicher das entweder ein \"Authentication\" und/oder "
            "\"Encryption\" Kennwort konfiguriert ist, und das eine gueltige Engine ID (* fuer "
            "alle Engine IDs) konfiguriert ist.\r\n"},
           {152,
            "Eine Datenbankverbindung mit Aktion \"%1\" konnte wegen Fehler \"%2\" nicht "
            "hergestellt werden. Stellen Sie sicher das die Datenbank verfuegbar ist, und das der "
            "Dienst ein gueltiges Anmeldekonto verwendet.\r\n"},
           {153,
            "Die Verbindung mit Datenbank Aktion \"%1\" wurder wiederhergestellt, die Datenbank "
            "ist wieder verfuegbar.\r\n"},
           {160,
            "Der Dienst haelt viele %1 Objekte im Arbeitsspeicher (%2 Objekte), was normalerweise "
            "auf ein Datenbank oder Netzwerkproblem hinweist. Stellen Sie sicher das die Datenbank "
            "welche die Network Services verwenden funktioniert, und das die Netzwerkverbindung zu "
            "der Datenbank genuegend Bandbreite zur Verfuegung hat.\r\n"},
           {500, "syslog@%1[%2.%3]: %4\r\n"},
           {600,
            "Ein SNMP Trap wurde empfangen:%n%nVersion: %1%nCommunity: %2%nTrap Sender: %3%nTrap "
            "ID: %4%n%nTrap Bindings:%n%5%n\r\n"},
           {601,
            "Ein SNMP Trap wurde empfangen:%n%nVersion: %1%nBenutzername: %2%nTrap Sender: "
            "%3%nTrap ID: %4%nEngine ID: %5%nSicherheitslevel: %6%n%nTrap Bindings:%n%7%n\r\n"},
           {700,
            "MAC Adresse %1 (von Hersteller \"%3\") wurde auf Netzwerkkarte mit MAC Adresse %2 "
            "entdeckt.%n\r\n"},
           {701,
            "IP Adresse %1 wurde mit MAC Adresse %2 assoziert (auf Netzwerkkarte mit MAC Adresse "
            "%3).%n\r\n"},
           {702,
            "Der Host mit MAC Adresse %1 versucht MAC Adresse %2 mit IP Adresse %3 zu assoziieren; "
            "diese IP Adresse ist allerdings schon mit MAC Adresse %4 assoziiert. Host mit MAC "
            "Adresse %5 koennte Ziel eines \"ARP Spoofing Attack\" sein.%n%nWenn die IP Adresse %3 "
            "ueber DHCP verteilt wurde, dann sollten all dynamischen IP Adressen mit der Corvane "
            "Management Konsole excludiert werden.%n%nDiess Ereignis wird nicht mehr generiert "
            "werden bis ein anderer Host diese IP Adresse uebernimmt.\r\n"},
       }},
  };
  // A reference to the static, not a copy: `builtInMessageTable` passes on its address, which has
  // to outlive the call.
  return kTable;
}

// The pointer is borrowed, so the caller must not delete it. Null is an ordinary answer for an
// unknown source, and an empty `source` gets it too, since neither name is empty.
const platform::eventlog::MessageTable* builtInMessageTable(std::wstring_view source) {
  // One name begins with the other, but whole names are compared, so the order of these two tests
  // does not matter.
  if (equalsIgnoringAsciiCase(source, kNetworkServicesSource))
    return &networkServicesMessageTable();
  if (equalsIgnoringAsciiCase(source, kCorvaneSource)) return &corvaneMessageTable();
  return nullptr;
}

platform::Status publishBuiltInMessageTable(std::wstring_view source, std::string_view logName) {
  const auto* table = builtInMessageTable(source);
  // Leaves before the store is opened, so a caller may pass any source without asking first
  // whether it has a table.
  if (table == nullptr) return platform::Status::ok();
  // Publishing writes into the log, hence read-write access; a store that cannot be opened that
  // way fails here, before the name is converted.
  auto store = platform::eventlog::EventStore::open(paths::eventLogStoreFolder(), logName,
                                                    platform::eventlog::Access::kReadWrite);
  // The open error goes to the caller unchanged, and `store` is dereferenced below only when it
  // holds a store.
  if (!store) return store.status();
  // A string view need not end in a null character, so the length is passed explicitly. The name
  // keeps the caller's spelling, not that of the constant: "CORVANE" finds the "Corvane" table but
  // is published as "CORVANE".
  const std::string name = QString::fromWCharArray(source.data(), static_cast<int>(source.size()))
                               .toUtf8()
                               .toStdString();
  // The outcome of the publishing is the result of the whole call, so ok means either that the
  // table was published or that there was none for this source.
  return (*store)->publishMessageTable(name, *table);
}

}  // namespace brellix::logging
