// %-quoting: any bytes survive quote then dequote unchanged, and dequoting
// any text either decodes or raises quoted_format_exception.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "runtime/text/quote.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string form;
    runtime::quote(data, size, form);
    std::string back;
    runtime::quote::dequote(runtime::lstr_t(form), back);
    if (back != std::string(reinterpret_cast<const char*>(data), size))
        std::abort();
    for (char c : form)
        if (c <= ' ' || c > '~')
            std::abort();

    std::string text;
    try {
        runtime::quote::dequote(runtime::lstr_t(reinterpret_cast<const char*>(data), size), text);
    } catch (const exceptions_namespace::quoted_format_exception::shell&) {
    }
    const std::string light = runtime::quotes::encode(runtime::lstr_t(reinterpret_cast<const char*>(data), size));
    if (runtime::quotes::decode(runtime::lstr_t(light)) != std::string(reinterpret_cast<const char*>(data), size))
        std::abort();
    return 0;
}
