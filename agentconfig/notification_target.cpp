/*
 * Wipes a target's secret texts when it is destroyed; each copy wipes its own, and a new secret
 * field must join the list.
 */
#include "agentconfig/notification_target.h"

#include "agentconfig/protected_strings.h"
#include "foundation/string_utilities.h"

NotificationTarget::~NotificationTarget() {
  for (std::string* secret :
       {&password, &password2, &encodedUserName, &encodedPassword, &encodedUserName2,
        &encodedPassword2, &snmpV3AuthPassword, &snmpV3EncryptionPassword, &community,
        &odbcConnectionString, &odbcPassword}) {
    brellix::wipeString(*secret);
  }
}
