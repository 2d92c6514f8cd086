#pragma once

#include <QString>

// Checks of the wizard's number fields that more than one page holds. Pure; any thread.
namespace brellix::wizard {

// The mark beside a port field that holds no port.
inline constexpr char kPortMarker[] = "<font color='red'>*Port 1-65535</font>";

// Whether `text` is a TCP port: decimal digits only, 1 to 65535.
bool isPortNumber(const QString& text);

}  // namespace brellix::wizard
