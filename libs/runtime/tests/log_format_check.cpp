// Built twice by the log format check: as it stands it compiles; with
// MISMATCH defined the compiler must refuse it, since the argument does not
// match its conversion.
#include "runtime/log/logging.hpp"

void log_count(unsigned long count)
{
#ifdef MISMATCH
    runtime::logging::log_at(runtime::logging::SS_ALL, runtime::logging::LL_ERROR, "%d items", count);
#else
    runtime::logging::log_at(runtime::logging::SS_ALL, runtime::logging::LL_ERROR, "%lu items", count);
#endif
}
