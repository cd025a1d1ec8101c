// Address and MAC ranges: any text builds a range; for small ranges the size
// equals the number of members the cursor walks, and every walked address is
// a member. Names go to a resolver on a closed local port.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "literal_texts.hpp"
#include "network/ip/ranges.hpp"
#include "runtime/errors/exceptions.hpp"


extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    use_closed_resolver();
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (!literal_only(text) || text.find('"') != std::string::npos)
        return 0;
    try {
        network::utils::address_range a(text);
        if (a.size() <= 4096) {
            uint64_t n = 0;
            for (a.rewind(); !a.at_end(); a.next(), ++n)
                if (!a.contains(a.current()))
                    std::abort();
            if (n != a.size())
                std::abort();
        }
        network::utils::mac_range m(text);
        if (m.size() <= 4096) {
            uint64_t n = 0;
            for (m.rewind(); !m.at_end(); m.next())
                ++n;
            if (n != m.size())
                std::abort();
        }
    } catch (const exceptions::impl::exception::shell&) {
        // A MAC range of bounds shorter than six bytes has no size.
    }
    return 0;
}
