// Server specification texts: stream, datagram and property forms parse or
// raise the library's errors. Names go to a resolver on a closed local port,
// so only texts without name letters are tried.
#include <boost/system/system_error.hpp>

#include <cstdint>
#include <string>

#include "literal_texts.hpp"
#include "network/spec/server_spec.hpp"
#include "runtime/errors/exceptions.hpp"

namespace {

template <class F>
void tolerate(F f)
{
    try {
        f();
    } catch (const exceptions::impl::exception::shell&) {
    } catch (const boost::system::system_error&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    use_closed_resolver();
    const std::string text(reinterpret_cast<const char*>(data), size);
    // No SRV lookups: they would only fail at the closed port.
    if (text.empty() || text.find("srv") != std::string::npos ||
        !literal_only(text, {"multicast-group", "discovery", "multicast", "unix", "name", "port", "tcp", "ssl", "udp",
                             "unx", "udx", "dns", "yes", "no", "ip"}))
        return 0;
    tolerate([&] { network::parse_stream_spec(text); });
    tolerate([&] { network::parse_datagram_spec(text); });
    tolerate([&] { network::parse_server_spec(text); });
    return 0;
}
