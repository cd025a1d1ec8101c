#pragma once
// Builds the configured agent log sink.

#include "frame/log/agent_log.hpp"
#include "schemas/log.pb.h"

#include <memory>

// The sink `settings` asks for, or an empty pointer for Auto or an unknown
// type (install nothing then). Settings without a type (a configuration
// that names no log) ask for syslog while no sink is installed and for
// nothing afterwards, so that a fallback pass that names none keeps the log
// where the refused configuration put it. When `message_callback` is empty, the
// descriptor in COM_ZARVO_ADD_LOG_PIPE receives a copy of every line of a
// syslog or file sink. A log file that cannot be opened throws
// boost::filesystem::filesystem_error "Cannot create log".
std::shared_ptr<cf_log_t> create_log(const zv::Log& settings, cf_log_t::callback_t message_callback,
                                     cf_log_t::callback_t origin_callback);

// A console sink with empty callbacks, not installed.
std::shared_ptr<cf_log_t> create_console_log();

// The syslog facility code of a configured facility (LOG_DAEMON by default).
int syslog_facility_code(int facility);
