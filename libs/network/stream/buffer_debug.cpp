#include "network/stream/buffer_debug.hpp"

#include "network/start/statics.hpp"
#include "runtime/debug/mbuf.hpp"
#include "runtime/text/numbers.hpp"

namespace network::stream {

bool buffer_debug = false;

runtime::logging::handle_t buffer_debug_handle()
{
    return buffer_debug ? runtime::logging::is_logged(runtime::logging::SS_BUFDEBUG, runtime::logging::LL_ERROR) : 0;
}

std::string demangled(const std::type_info& type)
{
    runtime::mbuf_t name;
    name.demangle(type.name());
    return name.text() ? name.text() : type.name();
}

void log_buffer_line(const void* self, const char* what, uint64_t size, char unit, const std::type_info& type)
{
    if (const auto h = buffer_debug_handle())
        runtime::logging::message(h, "Buffer %p: %s %9s%c %s", self, what, runtime::to_string(size).c_str(), unit,
                                  demangled(type).c_str());
}

void log_buffer_seek(const void* self, const std::type_info& type)
{
    if (const auto h = buffer_debug_handle())
        runtime::logging::message(h, "Buffer %p: seek start %s", self, demangled(type).c_str());
}

}  // namespace network::stream
