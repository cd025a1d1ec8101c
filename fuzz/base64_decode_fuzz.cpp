// Decodes arbitrary text as white-space separated base64 tokens; whatever
// decodes must encode back to canonical base64 that decodes to the same bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "runtime/crypto/base64.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    runtime::lstr_t text(reinterpret_cast<const char*>(data), size);
    std::string bytes;
    runtime::base64::decode(text, bytes);
    if (!text.empty())
        __builtin_trap();
    std::string again;
    runtime::base64::encode(bytes, again);
    std::string back;
    runtime::lstr_t view(again);
    runtime::base64::decode(view, back);
    if (back != bytes)
        __builtin_trap();
    return 0;
}
