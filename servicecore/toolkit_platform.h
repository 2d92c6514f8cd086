#pragma once

#include <optional>
#include <string_view>

// What a dialog checks of the toolkit's platform before it builds its application object, where
// the toolkit would abort (status 134) on a platform it does not have. Called by main, before
// any thread exists.

namespace brellix {

// Refuses, as a bad command line (exit status 2, after saying which platforms there are), a
// platform ("-platform NAME" or QT_QPA_PLATFORM, a list separated by ";" meaning the first that
// starts) none of whose names is a platform plugin of this machine's toolkit. Nothing when the
// toolkit's default is asked for or one of the names is there.
std::optional<int> refuseUnknownToolkitPlatform(int argc, const char* const* argv,
                                                std::string_view program);

}  // namespace brellix
