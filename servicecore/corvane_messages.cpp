/*
 * Supplies the wording of the service's event-log records in English and German, as one constant
 * table that goes from language to record id to text. A record carries its id and a list of
 * insertion strings, and %1, %2 and so on mark where these go, while %n breaks the line. One list
 * of strings serves both languages, so both hold the same ids and give each number the same
 * meaning; a new or changed text has to be made in both. The German texts write ae, oe and ue for
 * the umlauts, which keeps the strings plain ASCII.
 */
#include "servicecore/event_messages.h"

namespace brellix::logging {

// The numbers follow the order of a record's strings, not the reading order. For 10500 the strings
// "C:", "10", "7", "512", "Data", "HOST" read: Low disk space on HOST: C: (Data) has 7 percent
// free (512 MB), below the limit of 10 percent. Similar texts number differently, so none can be
// copied unchecked: the threshold is %2 in 12100 but %3 in 12101, where the instance takes %2, and
// the counter is %5 in 12100 but %4 in 12150, which clears that alert. Two digits form one number:
// %10%5 is string 10 followed by string 5.
const platform::eventlog::MessageTable& corvaneMessageTable() {
  // Ids 4, 5, 12 and 15 are categories: the process and disk-space records, the heartbeat's
  // other records and the performance alerts.
  static const platform::eventlog::MessageTable kTable = {
      {platform::eventlog::language::kEnglish,
       {
           {15, "Performance\r\n"},
           // The heartbeat monitor's records. Their original texts lie in the agent's message
           // file, which is not part of this system: these texts are ours, written from the
           // insertion strings each record carries.
           {4, "Process Monitoring\r\n"},
           {5, "Disk Space\r\n"},
           {12, "Heartbeat\r\n"},
           {501,
            "The heartbeat monitor's alert mail through the mail server %1 failed (at \"%2\"; "
            "\".\" is the sending itself): %3\r\n"},
           {10401, "Too few processes on %4: %2 processes match \"%1\", %3 are required.\r\n"},
           {10402, "Enough processes again on %3: %2 processes match \"%1\".\r\n"},
           {10500,
            "Low disk space on %6: %1 (%5) has %3 percent free (%4 MB), below the limit of %2 "
            "percent.\r\n"},
           {10501, "Low disk space on %5: %1 (%4) has %3 MB free, below the limit of %2 MB.\r\n"},
           {10550,
            "Disk space recovered on %6: %1 (%5) has %3 percent free (%4 MB), the limit is %2 "
            "percent.\r\n"},
           {10551, "Disk space recovered on %5: %1 (%4) has %3 MB free, the limit is %2 MB.\r\n"},
           {11000, "Ping check of %1 (group %2): %3 -> %4.%n%5\r\n"},
           {11001, "Agent check of %1 (group %2): %3 -> %4.%n%5\r\n"},
           {11002, "Check of TCP port %6 of %1 (group %2): %3 -> %4.%n%5\r\n"},
           {11004,
            "The system started recently: the heartbeat monitor waits %1 more seconds before its "
            "first check.\r\n"},
           {11005, "The heartbeat monitor starts monitoring.\r\n"},
           {11009, "The Corvane agent service is not running on this machine.\r\n"},
           {11010, "The heartbeat monitor restarts itself.\r\n"},
           {11011, "The check of %1 ran longer than %2 seconds and was abandoned (at: %3).\r\n"},
           {11012,
            "The SNMP refresh of %1 did not finish in time %4 times in a row (the last %2 seconds "
            "after its check started; %3 seconds are allowed).\r\n"},
           {11014,
            "SNMP monitoring of %1 is switched off: its refresh was over time %2 times, or its "
            "inventory gave up after SNMP errors.\r\n"},
           {11015,
            "%2 percent of the checks of %1 in the last %3 seconds did not complete: its agent "
            "check and SNMP monitoring are switched off.\r\n"},
           {11020, "%1 answers SNMP version %2 and is not a Windows host: %3\r\n"},
           {11021, "%1 reports %2 disks; the first %3 are watched.\r\n"},
           {11050, "Ping check of %1 (group %2): %3 -> %4, alert repeated.%n%5\r\n"},
           {11051, "Agent check of %1 (group %2): %3 -> %4, alert repeated.%n%5\r\n"},
           {11052, "Check of TCP port %6 of %1 (group %2): %3 -> %4, alert repeated.%n%5\r\n"},
           {11090,
            "No stored credentials could be read for %1 (account %2): its agent check cannot log "
            "in.\r\n"},
           {12100,
            "Performance alert on %9: %1 is below its threshold of %2 (average %3, minimum %6, "
            "maximum %7).%nCounter: %5 %8%n%4\r\n"},
           {12101,
            "Performance alert on %12: %1 (%2) is below its threshold of %3 (average %4, minimum "
            "%7, maximum %8).%nCounter: %6 %11%nTop %9 instances:%n%10%5\r\n"},
           {12102,
            "Performance alert on %6: %1 equals its threshold of %2.%nCounter: %4 %5%n%3\r\n"},
           {12103,
            "Performance alert on %7: %1 (%2) equals its threshold of %3.%nCounter: %5 %6%n%4\r\n"},
           {12104,
            "Performance alert on %9: %1 is above its threshold of %2 (average %3, minimum %6, "
            "maximum %7).%nCounter: %5 %8%n%4\r\n"},
           {12105,
            "Performance alert on %12: %1 (%2) is above its threshold of %3 (average %4, minimum "
            "%7, maximum %8).%nCounter: %6 %11%nTop %9 instances:%n%10%5\r\n"},
           {12120,
            "Performance alert on %10: %1 is inside the range %2 to %3 (average %4, minimum %7, "
            "maximum %8).%nCounter: %6 %9%n%5\r\n"},
           {12121,
            "Performance alert on %11: %1 (%2) is inside the range %3 to %4 (average %5, minimum "
            "%8, maximum %9).%nCounter: %7 %10%n%6\r\n"},
           {12122,
            "Performance alert on %10: %1 is outside the range %2 to %3 (average %4, minimum %7, "
            "maximum %8).%nCounter: %6 %9%n%5\r\n"},
           {12123,
            "Performance alert on %11: %1 (%2) is outside the range %3 to %4 (average %5, minimum "
            "%8, maximum %9).%nCounter: %7 %10%n%6\r\n"},
           {12150,
            "Performance alert cleared on %9: %1 is no longer below its threshold of %2 (average "
            "%3, minimum %6, maximum %7).%nCounter: %4 %8%n%5\r\n"},
           {12151,
            "Performance alert cleared on %10: %1 (%2) is no longer below its threshold of %3 "
            "(average %4, minimum %7, maximum %8).%nCounter: %5 %9%n%6\r\n"},
           {12152,
            "Performance alert cleared on %9: %1 is no longer equal to its threshold of %2 "
            "(average %3, minimum %6, maximum %7).%nCounter: %4 %8%n%5\r\n"},
           {12153,
            "Performance alert cleared on %10: %1 (%2) is no longer equal to its threshold of %3 "
            "(average %4, minimum %7, maximum %8).%nCounter: %5 %9%n%6\r\n"},
           {12154,
            "Performance alert cleared on %9: %1 is no longer above its threshold of %2 (average "
            "%3, minimum %6, maximum %7).%nCounter: %4 %8%n%5\r\n"},
           {12155,
            "Performance alert cleared on %10: %1 (%2) is no longer above its threshold of %3 "
            "(average %4, minimum %7, maximum %8).%nCounter: %5 %9%n%6\r\n"},
           {12156,
            "The instance %2 of %1 on %4 disappeared while its performance alert was "
            "raised.%nCounter: %3\r\n"},
           {12170,
            "Performance alert cleared on %10: %1 is no longer inside the range %2 to %3 (average "
            "%4, minimum %6, maximum %7).%nCounter: %5 %9%n%8\r\n"},
           {12171,
            "Performance alert cleared on %11: %1 (%2) is no longer inside the range %3 to %4 "
            "(average %5, minimum %7, maximum %8).%nCounter: %6 %10%n%9\r\n"},
           {12172,
            "Performance alert cleared on %10: %1 is no longer outside the range %2 to %3 (average "
            "%4, minimum %6, maximum %7).%nCounter: %5 %9%n%8\r\n"},
           {12173,
            "Performance alert cleared on %11: %1 (%2) is no longer outside the range %3 to %4 "
            "(average %5, minimum %7, maximum %8).%nCounter: %6 %10%n%9\r\n"},
           {12174,
            "Possible leak in %2: over the last %3 hours the hourly average rose from %4 to %5 (%6 "
            "percent per hour); %7 hours rose (%8 percent). Average %9, minimum %10, maximum "
            "%11.%nCounter: %1 %13%n%12\r\n"},
           {12175,
            "Possible leak in %2 (%13): over the last %3 hours the hourly average rose from %4 to "
            "%5 (%6 percent per hour); %7 hours rose (%8 percent). Average %9, minimum %10, "
            "maximum %11.%nCounter: %1 %14%n%12\r\n"},
           {12176,
            "The possible leak in %2 is over: %4 of the last %3 hours rose. Average %5, minimum "
            "%6, maximum %7.%nCounter: %1 %9%n%8\r\n"},
           {12177,
            "The possible leak in %2 (%10) is over: %4 of the last %3 hours rose. Average %5, "
            "minimum %6, maximum %7.%nCounter: %1 %9%n%8\r\n"},
       }},
      {platform::eventlog::language::kGerman,
       {
           {15, "Leistung\r\n"},
           // The heartbeat monitor's records (our texts, as above).
           {4, "Prozessueberwachung\r\n"},
           {5, "Speicherplatz\r\n"},
           {12, "Heartbeat\r\n"},
           {501,
            "Die Alarm-Mail des Heartbeat Monitors ueber den Mailserver %1 ist fehlgeschlagen "
            "(bei \"%2\"; \".\" ist das Senden selbst): %3\r\n"},
           {10401,
            "Zu wenige Prozesse auf %4: %2 Prozesse passen zu \"%1\", %3 sind verlangt.\r\n"},
           {10402, "Wieder genug Prozesse auf %3: %2 Prozesse passen zu \"%1\".\r\n"},
           {10500,
            "Wenig Speicherplatz auf %6: %1 (%5) hat %3 Prozent frei (%4 MB), unter der Grenze "
            "von %2 Prozent.\r\n"},
           {10501,
            "Wenig Speicherplatz auf %5: %1 (%4) hat %3 MB frei, unter der Grenze von %2 "
            "MB.\r\n"},
           {10550,
            "Wieder genug Speicherplatz auf %6: %1 (%5) hat %3 Prozent frei (%4 MB), die Grenze "
            "ist %2 Prozent.\r\n"},
           {10551,
            "Wieder genug Speicherplatz auf %5: %1 (%4) hat %3 MB frei, die Grenze ist %2 "
            "MB.\r\n"},
           {11000, "Ping-Pruefung von %1 (Gruppe %2): %3 -> %4.%n%5\r\n"},
           {11001, "Agent-Pruefung von %1 (Gruppe %2): %3 -> %4.%n%5\r\n"},
           {11002, "Pruefung des TCP-Ports %6 von %1 (Gruppe %2): %3 -> %4.%n%5\r\n"},
           {11004,
            "Das System wurde vor kurzem gestartet: der Heartbeat Monitor wartet noch %1 "
            "Sekunden bis zur ersten Pruefung.\r\n"},
           {11005, "Der Heartbeat Monitor beginnt die Ueberwachung.\r\n"},
           {11009, "Der Corvane Agent-Dienst laeuft auf diesem Rechner nicht.\r\n"},
           {11010, "Der Heartbeat Monitor startet sich neu.\r\n"},
           {11011,
            "Die Pruefung von %1 lief laenger als %2 Sekunden und wurde aufgegeben (bei: "
            "%3).\r\n"},
           {11012,
            "Die SNMP-Abfrage von %1 wurde %4 Mal in Folge nicht rechtzeitig fertig (zuletzt %2 "
            "Sekunden nach dem Start der Pruefung; %3 Sekunden sind erlaubt).\r\n"},
           {11014,
            "Die SNMP-Ueberwachung von %1 ist abgeschaltet: die Abfrage dauerte %2 Mal zu lange, "
            "oder die Inventur gab nach SNMP-Fehlern auf.\r\n"},
           {11015,
            "%2 Prozent der Pruefungen von %1 in den letzten %3 Sekunden wurden nicht fertig: "
            "Agent-Pruefung und SNMP-Ueberwachung sind abgeschaltet.\r\n"},
           {11020, "%1 antwortet auf SNMP Version %2 und ist kein Windows-Rechner: %3\r\n"},
           {11021, "%1 meldet %2 Datentraeger; die ersten %3 werden ueberwacht.\r\n"},
           {11050, "Ping-Pruefung von %1 (Gruppe %2): %3 -> %4, Alarm wiederholt.%n%5\r\n"},
           {11051, "Agent-Pruefung von %1 (Gruppe %2): %3 -> %4, Alarm wiederholt.%n%5\r\n"},
           {11052,
            "Pruefung des TCP-Ports %6 von %1 (Gruppe %2): %3 -> %4, Alarm wiederholt.%n%5\r\n"},
           {11090,
            "Fuer %1 (Konto %2) konnten keine gespeicherten Anmeldedaten gelesen werden: die "
            "Agent-Pruefung kann sich nicht anmelden.\r\n"},
           {12100,
            "Leistungsalarm auf %9: %1 liegt unter dem Schwellwert %2 (Mittel %3, Minimum %6, "
            "Maximum %7).%nZaehler: %5 %8%n%4\r\n"},
           {12101,
            "Leistungsalarm auf %12: %1 (%2) liegt unter dem Schwellwert %3 (Mittel %4, Minimum "
            "%7, Maximum %8).%nZaehler: %6 %11%nDie %9 hoechsten Instanzen:%n%10%5\r\n"},
           {12102,
            "Leistungsalarm auf %6: %1 entspricht dem Schwellwert %2.%nZaehler: %4 %5%n%3\r\n"},
           {12103,
            "Leistungsalarm auf %7: %1 (%2) entspricht dem Schwellwert %3.%nZaehler: %5 "
            "%6%n%4\r\n"},
           {12104,
            "Leistungsalarm auf %9: %1 liegt ueber dem Schwellwert %2 (Mittel %3, Minimum %6, "
            "Maximum %7).%nZaehler: %5 %8%n%4\r\n"},
           {12105,
            "Leistungsalarm auf %12: %1 (%2) liegt ueber dem Schwellwert %3 (Mittel %4, Minimum "
            "%7, Maximum %8).%nZaehler: %6 %11%nDie %9 hoechsten Instanzen:%n%10%5\r\n"},
           {12120,
            "Leistungsalarm auf %10: %1 liegt innerhalb des Bereichs %2 bis %3 (Mittel %4, Minimum "
            "%7, Maximum %8).%nZaehler: %6 %9%n%5\r\n"},
           {12121,
            "Leistungsalarm auf %11: %1 (%2) liegt innerhalb des Bereichs %3 bis %4 (Mittel %5, "
            "Minimum %8, Maximum %9).%nZaehler: %7 %10%n%6\r\n"},
           {12122,
            "Leistungsalarm auf %10: %1 liegt ausserhalb des Bereichs %2 bis %3 (Mittel %4, "
            "Minimum %7, Maximum %8).%nZaehler: %6 %9%n%5\r\n"},
           {12123,
            "Leistungsalarm auf %11: %1 (%2) liegt ausserhalb des Bereichs %3 bis %4 (Mittel %5, "
            "Minimum %8, Maximum %9).%nZaehler: %7 %10%n%6\r\n"},
           {12150,
            "Leistungsalarm aufgehoben auf %9: %1 liegt nicht mehr unter dem Schwellwert %2 "
            "(Mittel %3, Minimum %6, Maximum %7).%nZaehler: %4 %8%n%5\r\n"},
           {12151,
            "Leistungsalarm aufgehoben auf %10: %1 (%2) liegt nicht mehr unter dem Schwellwert %3 "
            "(Mittel %4, Minimum %7, Maximum %8).%nZaehler: %5 %9%n%6\r\n"},
           {12152,
            "Leistungsalarm aufgehoben auf %9: %1 entspricht nicht mehr dem Schwellwert %2 (Mittel "
            "%3, Minimum %6, Maximum %7).%nZaehler: %4 %8%n%5\r\n"},
           {12153,
            "Leistungsalarm aufgehoben auf %10: %1 (%2) entspricht nicht mehr dem Schwellwert %3 "
            "(Mittel %4, Minimum %7, Maximum %8).%nZaehler: %5 %9%n%6\r\n"},
           {12154,
            "Leistungsalarm aufgehoben auf %9: %1 liegt nicht mehr ueber dem Schwellwert %2 "
            "(Mittel %3, Minimum %6, Maximum %7).%nZaehler: %4 %8%n%5\r\n"},
           {12155,
            "Leistungsalarm aufgehoben auf %10: %1 (%2) liegt nicht mehr ueber dem Schwellwert %3 "
            "(Mittel %4, Minimum %7, Maximum %8).%nZaehler: %5 %9%n%6\r\n"},
           {12156,
            "Die Instanz %2 von %1 auf %4 ist verschwunden, waehrend ihr Leistungsalarm "
            "bestand.%nZaehler: %3\r\n"},
           {12170,
            "Leistungsalarm aufgehoben auf %10: %1 liegt nicht mehr innerhalb des Bereichs %2 bis "
            "%3 (Mittel %4, Minimum %6, Maximum %7).%nZaehler: %5 %9%n%8\r\n"},
           {12171,
            "Leistungsalarm aufgehoben auf %11: %1 (%2) liegt nicht mehr innerhalb des Bereichs %3 "
            "bis %4 (Mittel %5, Minimum %7, Maximum %8).%nZaehler: %6 %10%n%9\r\n"},
           {12172,
            "Leistungsalarm aufgehoben auf %10: %1 liegt nicht mehr ausserhalb des Bereichs %2 bis "
            "%3 (Mittel %4, Minimum %6, Maximum %7).%nZaehler: %5 %9%n%8\r\n"},
           {12173,
            "Leistungsalarm aufgehoben auf %11: %1 (%2) liegt nicht mehr ausserhalb des Bereichs "
            "%3 bis %4 (Mittel %5, Minimum %7, Maximum %8).%nZaehler: %6 %10%n%9\r\n"},
           {12174,
            "Moegliches Leck in %2: in den letzten %3 Stunden stieg das Stundenmittel von %4 auf "
            "%5 (%6 Prozent pro Stunde); %7 Stunden stiegen (%8 Prozent). Mittel %9, Minimum %10, "
            "Maximum %11.%nZaehler: %1 %13%n%12\r\n"},
           {12175,
            "Moegliches Leck in %2 (%13): in den letzten %3 Stunden stieg das Stundenmittel von %4 "
            "auf %5 (%6 Prozent pro Stunde); %7 Stunden stiegen (%8 Prozent). Mittel %9, Minimum "
            "%10, Maximum %11.%nZaehler: %1 %14%n%12\r\n"},
           {12176,
            "Das moegliche Leck in %2 ist vorbei: %4 der letzten %3 Stunden stiegen. Mittel %5, "
            "Minimum %6, Maximum %7.%nZaehler: %1 %9%n%8\r\n"},
           {12177,
            "Das moegliche Leck in %2 (%10) ist vorbei: %4 der letzten %3 Stunden stiegen. Mittel "
            "%5, Minimum %6, Maximum %7.%nZaehler: %1 %9%n%8\r\n"},
       }},
  };
  // The caller gets a reference and no copy, which works only because kTable is static: as an
  // ordinary local it would be gone on return. It is built at the first call, and C++ makes other
  // threads that arrive meanwhile wait until it is complete. After that it is const, so threads
  // can read it at the same time without a lock. The reference stays valid until static objects
  // are destroyed at the end of the process, so code that runs during that destruction must not
  // rely on it.
  return kTable;
}

}  // namespace brellix::logging
