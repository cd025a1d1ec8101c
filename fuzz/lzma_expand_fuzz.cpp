// Expands arbitrary bytes as a ".lzma" image, in the buffer and in-place forms.
#include <cstddef>
#include <cstdint>
#include <string>

#include "runtime/errors/exceptions.hpp"
#include "runtime/compress/lzma.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    try {
        std::string out;
        runtime::lzma::expand(data, size, out);
        if (out.size() != runtime::lzma::unpacked_size(data, size))
            __builtin_trap();
    } catch (const exceptions::impl::exception::shell&) {
    }
    try {
        std::string text(reinterpret_cast<const char*>(data), size);
        runtime::lzma::expand(text);
    } catch (const exceptions::impl::exception::shell&) {
    }
    return 0;
}
