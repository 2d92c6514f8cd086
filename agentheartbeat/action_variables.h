#pragma once

#include <string>

class CCorvaneRead;

namespace brellix::corvane::heartbeat {

// Puts the values of the configuration's variables ("$NAME") into the texts of its e-mail
// targets, and the local computer's name in place of "$HOSTNAME" in the sender, address, subject,
// header and footer. A variable's value is the first computer's own, else the one of the group
// that holds this computer, else its default. Runs on a configuration before it is published.
void resolveAllActionVariables(CCorvaneRead& configuration, const std::string& localComputerName);

}  // namespace brellix::corvane::heartbeat
