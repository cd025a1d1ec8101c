#pragma once
// The server client's log lines: A2S_LOG for the client and the handlers of
// the server's commands, SESSION_LOG for the session layer and its handlers.

#include "runtime/log/logging.hpp"

#define A2S_LOG(level, ...) ::runtime::logging::log_at(::runtime::logging::SS_P2TEXT_A2S, level, __VA_ARGS__)
#define SESSION_LOG(level, ...) ::runtime::logging::log_at(::runtime::logging::SS_P2TEXT_A2S_SES, level, __VA_ARGS__)
