#pragma once

// The service's text log for code that also includes Qt's object headers: Qt defines "emit" as
// a keyword macro, which would otherwise rewrite a member name of the log's header.
#ifdef emit
#pragma push_macro("emit")
#undef emit
#include "servicecore/logging_file.h"
#pragma pop_macro("emit")
#else
#include "servicecore/logging_file.h"
#endif
