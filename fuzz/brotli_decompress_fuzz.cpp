// Brotli decompression of arbitrary input, one-shot and streaming. The first
// two bytes choose the expected size of the one-shot call.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <brotli/decode.h>

#include "runtime/compress/brotli.hpp"
#include "runtime/errors/exceptions.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const size_t expected = (size_t(data[0]) << 8 | data[1]) * 16;
    runtime::brotli_t brotli(5, 0);
    std::string out;
    brotli.decompress(runtime::lstr_t(reinterpret_cast<const char*>(data + 2), size - 2), expected, out);

    std::vector<uint8_t> buffer(4096);
    size_t avail_in = size - 2, total = 0;
    const uint8_t* next_in = data + 2;
    while (total < (1u << 24)) {
        size_t avail_out = buffer.size();
        uint8_t* next_out = buffer.data();
        if (!brotli.decompress_stream(&avail_in, &next_in, &avail_out, &next_out))
            break;
        total += buffer.size() - avail_out;
        if (brotli.last_decoder_result() != BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT)
            break;  // finished, or needs more input than there is
    }
    return 0;
}
