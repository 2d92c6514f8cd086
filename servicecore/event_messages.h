#pragma once

#include <string_view>

#include "platform/eventlog/event_store.h"

namespace brellix::logging {

// The message table that cv_network_svc carries for its event source "Corvane Network
// Services": categories 1 to 3 and the messages, in English (1033) and German (1031). Each text
// ends with CR LF as a compiled message table stores it.
const platform::eventlog::MessageTable& networkServicesMessageTable();

// The message table that this program carries for the event source `source` (compared without
// regard to ASCII case), or null when it carries none. The event-log writer publishes it into
// the event store so that readers render the texts without the program.
const platform::eventlog::MessageTable* builtInMessageTable(std::wstring_view source);

}  // namespace brellix::logging
