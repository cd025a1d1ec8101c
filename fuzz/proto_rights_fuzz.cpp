// The rights text and certificate list readers on arbitrary text: either a
// reader error or a value; the first byte picks the reader.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "proto/c2s/rights.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    try {
        if (data[0] & 1) {
            network::proto::certificate_list_from_text(runtime::lstr_t(text));
        } else {
            rights::rights_t r;
            r.from_text(text);
            if (r.size() > text.size())
                __builtin_trap();
        }
    } catch (const std::exception&) {
    }
    return 0;
}
