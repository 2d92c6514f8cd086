#pragma once

// Whether an X display can be reached, asked before a graphical toolkit starts: the toolkit
// aborts the program when it cannot connect, with a message that blames the installation.

#include <string>

#include "platform/status.h"

namespace platform {

// Connects to the X display `name` (empty: the one DISPLAY names) and disconnects at once, in a
// child process given 10 s for it. Fails with 1722 (the display cannot be reached, or did not
// answer in time) and the X library's reason, or with 126 when the X client library is missing
// (the toolkit then cannot start either). Call it before starting threads: it forks.
[[nodiscard]] Status checkDisplayConnection(const std::string& name);

}  // namespace platform
