#pragma once

#include <string_view>

#include "platform/eventlog/event_store.h"
#include "platform/status.h"

namespace brellix::logging {

// The message table that cv_network_svc carries for its event source "Corvane Network
// Services": categories 1 to 3 and the messages, in English (1033) and German (1031). Each text
// ends with CR LF as a compiled message table stores it.
const platform::eventlog::MessageTable& networkServicesMessageTable();

// The message table of the event source "Corvane" as far as this system writes it, in English
// and German: the heartbeat monitor's records (501, 10401 to 10551 and 11000 to 11090, in
// categories 4, 5 and 12) and the performance alerts (category 15, events 12100 to 12177). The
// texts are ours: those of the agent's message file are not part of this system.
const platform::eventlog::MessageTable& corvaneMessageTable();

// The message table that this program carries for the event source `source` (compared without
// regard to ASCII case), or null when it carries none. The event-log writer publishes it into
// the event store so that readers render the texts without the program.
const platform::eventlog::MessageTable* builtInMessageTable(std::wstring_view source);

// Publishes the message table this program carries for `source` into the log `logName` of the
// machine's event store; ok without doing anything when it carries none.
platform::Status publishBuiltInMessageTable(std::wstring_view source, std::string_view logName);

}  // namespace brellix::logging
