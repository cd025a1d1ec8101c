#pragma once
// Caught errors as log records: the message split at each " because of ",
// then the exception chain with the stacks captured at the throws.

#include <exception>

#include "runtime/debug/callstack.hpp"
#include "runtime/log/logging.hpp"

namespace exceptions {

// Writes the text (`format`, with `argument` when given; else the text of `e`)
// and a stack through `handle`: `stack` when given, else the chain of a shell,
// else the stack of the call site with `skip` frames dropped.
void pretty_print_exception(const callstack_t* stack, unsigned skip, unsigned number,
                            runtime::logging::handle_t handle, const char* format, const char* argument,
                            const std::exception* e);

// Logs at ERROR of `subsystem`. `format` consumes its own arguments and one
// more "%s", which receives the text of `e` ("general error" when null).
void log_exception(unsigned number, runtime::logging::subsystem_t subsystem, const char* format,
                   const std::exception* e);
void log_exception(unsigned number, runtime::logging::subsystem_t subsystem, const char* format, const char* a1,
                   const std::exception* e);
void log_exception(unsigned number, runtime::logging::subsystem_t subsystem, const char* format, long a1,
                   const std::exception* e);

}  // namespace exceptions
