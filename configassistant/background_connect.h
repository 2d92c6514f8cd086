#pragma once

namespace brellix::sql {
class Database;
}

namespace brellix::wizard {

// Connects `database` on a thread of its own while the calling GUI thread goes on with all but
// user input (painting, timers), so that a connect that waits out the database layer's time-out
// (15 seconds) leaves the wizard's windows drawn; clicks and keys of the wait are handled after
// it, so no page is left or entered meanwhile. The database's connect result.
//
// GUI thread only; no other thread uses `database` during the call.
bool connectInBackground(sql::Database& database);

}  // namespace brellix::wizard
