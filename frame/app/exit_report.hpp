#pragma once
// The process-wide hooks of the executable: the exit report, the terminate
// handler and the route of protobuf's diagnostics into the agent log.

#include <google/protobuf/stubs/logging.h>

#include <string>

// Logs "Exit with status <code> (<name>)" at Notice (on standard error when
// no sink was installed yet) and calls exit(code).
[[noreturn]] void report_exit_status(int code);

// Logs the escaping exception and ends the process with _exit and its code
// (125 for an object of no standard type, 21 when memory runs out).
[[noreturn]] void terminate_handler();

// Info, Warning (except "Reading dangerously large protocol message.") and
// Error for protobuf's own messages.
void protobuf_log_handler(google::protobuf::LogLevel level, const char* file, int line, const std::string& message);

// The console sink at Notice, when no sink exists yet.
void install_console_log_if_none();
