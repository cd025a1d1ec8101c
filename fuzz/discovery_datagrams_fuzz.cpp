// Discovery datagrams: the responders' request checks and the search's answer
// verdicts on arbitrary bytes. Neither may fail; an agent's answer is never a
// request, and a request longer than the limit is never answered.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "network/discovery/explorer.hpp"
#include "network/discovery/server.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* bytes = reinterpret_cast<const char*>(data);
    namespace d = network::discovery;
    const bool request = d::detail::request_shape(bytes, size);
    const int verdict = d::detail::classify_answer(bytes, size, "");
    if (request && verdict == 1)
        std::abort();
    if (request && size > d::max_request)
        std::abort();
    (void)d::detail::same_name(bytes, size, u"alpha");
    const int named = d::detail::classify_answer(bytes, size, "Alpha");
    if (verdict == 1 && named != 1)
        std::abort();
    return 0;
}
