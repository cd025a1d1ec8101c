// Dequoting and parameter splitting on arbitrary text: either a quoted-format
// error or parameters that quote back to tokens that split the same way.
#include <cstddef>
#include <cstdint>
#include <string>

#include "proto/cmd/handler.hpp"
#include "runtime/text/quote.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using network::proto::cmd::handler::base_impl;
    const runtime::lstr_t text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> params;
    try {
        params = base_impl::split_params(text, size % 2 == 0);
    } catch (const exceptions::impl::exception::shell&) {
        return 0;
    }
    std::string line;
    for (const auto& p : params) {
        line += ' ';
        runtime::quote(p.data(), p.size(), line);
    }
    if (size % 2 != 0 && base_impl::split_params(runtime::lstr_t(line), false) != params)
        __builtin_trap();
    base_impl::split_raw(text);
    return 0;
}
