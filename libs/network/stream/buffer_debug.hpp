#pragma once
// Debug output of the stream buffers ("Buffer/Debug" log subsystem), written
// only while the stream buffer debug switch read at start is on.

#include <cstdint>
#include <string>
#include <typeinfo>

#include "runtime/log/logging.hpp"

namespace network::stream {

// Set once at start from ZRVCSD_STREAM_BUFFER_DEBUG.
extern bool buffer_debug;

// The handle of a debug line, 0 when the switch is off or the level is not
// logged: callers build their text only when it is not 0.
runtime::logging::handle_t buffer_debug_handle();

// The demangled name of a type.
std::string demangled(const std::type_info& type);
// "Buffer %p: <what> %9s<unit> <class>" and "Buffer %p: seek start <class>".
void log_buffer_line(const void* self, const char* what, uint64_t size, char unit, const std::type_info& type);
void log_buffer_seek(const void* self, const std::type_info& type);

}  // namespace network::stream
