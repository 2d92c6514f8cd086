#include "configassistant/field_checks.h"

namespace brellix::wizard {

bool isPortNumber(const QString& text) {
  // toInt alone takes blanks and a sign around the digits.
  for (const QChar c : text) {
    if (c < QLatin1Char('0') || c > QLatin1Char('9')) return false;
  }
  bool isNumber = false;
  const int port = text.toInt(&isNumber, 10);
  return isNumber && port >= 1 && port <= 65535;
}

}  // namespace brellix::wizard
