#include "servicecore/event_messages.h"

namespace brellix::logging {

const platform::eventlog::MessageTable& corvaneMessageTable() {
  // Id 15 is the category of the performance alerts.
  static const platform::eventlog::MessageTable kTable = {
      {platform::eventlog::language::kEnglish,
       {
           {15, "Performance\r\n"},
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
  return kTable;
}

}  // namespace brellix::logging
