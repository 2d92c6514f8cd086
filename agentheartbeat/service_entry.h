#pragma once

namespace brellix::corvane::heartbeat {

// The program's main: the text log, at most one console command ("/install", "/uninstall",
// "/start", "/stop", any letter case), then the state display when started under its own name,
// the monitor in this console with "--nodaemon", or the service under its manager. Returns the
// exit code: 1 only when the state display finds no service.
int heartbeatMain(int argc, char** argv);

}  // namespace brellix::corvane::heartbeat
