// zlib unpack of arbitrary input: either the content or a runtime exception.
#include <cstddef>
#include <cstdint>

#include "runtime/errors/exceptions.hpp"
#include "runtime/compress/zstream.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    for (bool partial : {false, true}) {
        try {
            runtime::z_stream_t stream;
            stream.unpack(runtime::lstr_t(reinterpret_cast<const char*>(data), size), 1u << 24, partial);
        } catch (const exceptions::impl::exception::shell&) {
        }
    }
    return 0;
}
