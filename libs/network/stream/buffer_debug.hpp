#pragma once
// Debug output of the stream buffers ("Buffer/Debug" log subsystem), written
// only while the stream buffer debug switch read at start is on.

#include "runtime/log/logging.hpp"

namespace network::stream {

// Set once at start from ZRVCSD_STREAM_BUFFER_DEBUG.
extern bool buffer_debug;

// The handle of a debug line, 0 when the switch is off or the level is not
// logged: callers build their text only when it is not 0.
runtime::logging::handle_t buffer_debug_handle();

}  // namespace network::stream
