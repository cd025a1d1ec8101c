#include "network/stream/buffer_debug.hpp"

#include "network/start/statics.hpp"

namespace network::stream {

bool buffer_debug = false;

runtime::logging::handle_t buffer_debug_handle()
{
    return buffer_debug ? runtime::logging::is_logged(runtime::logging::SS_BUFDEBUG, runtime::logging::LL_ERROR) : 0;
}

}  // namespace network::stream
