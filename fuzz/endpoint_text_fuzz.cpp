// Endpoint texts: the grammar and the splitters accept a text or raise their
// exceptions; the parts they give are views into the text.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "network/errors.hpp"
#include "network/spec/endpoint_text.hpp"

namespace {

bool inside(const runtime::lstr_t& part, const runtime::lstr_t& whole)
{
    return part.empty() || (part.ptr >= whole.ptr && part.ptr + part.len <= whole.ptr + whole.len);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const runtime::lstr_t spec(reinterpret_cast<const char*>(data), size);
    try {
        runtime::lstr_t proto, host, port, iface;
        network::utils::parse_endpoint_spec(spec, proto, host, port, iface);
        if (!inside(host, spec) || !inside(port, spec) || !inside(iface, spec))
            std::abort();
    } catch (const exceptions::impl::exception::shell&) {
    }
    std::string host, port;
    try {
        const int kind = network::utils::split_address(spec, host, port);
        if (kind < 0 || kind > 2 || host.size() + port.size() > size)
            std::abort();
    } catch (const exceptions_namespace::spec_parse_error::shell&) {
    }
    try {
        network::utils::split_host_port(spec, host, port);
    } catch (const exceptions_namespace::spec_parse_error::shell&) {
    }
    return 0;
}
