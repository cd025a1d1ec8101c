// The number parsers on arbitrary text: every input either yields a value or
// raises number_format_exception; a value read back from its own decimal text
// must be the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "runtime/errors/exceptions.hpp"
#include "runtime/text/numbers.hpp"

using exceptions_namespace::number_format_exception;

namespace {

template <typename F>
void guarded(F&& f)
{
    try {
        f();
    } catch (const number_format_exception::shell&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    // The first byte picks the radix; the rest is the text.
    static const unsigned radixes[] = {0, 8, 10, 16};
    const unsigned radix = radixes[data[0] & 3];
    const runtime::lstr_t text(reinterpret_cast<const char*>(data + 1), size - 1);

    guarded([&] {
        const uint64_t v = runtime::numbers::parse(text, radix, typeid(uint64_t));
        if (runtime::numbers::parse(runtime::to_string(v), 10, typeid(uint64_t)) != v)
            std::abort();
    });
    guarded([&] {
        const int64_t v = runtime::numbers::parse_signed(text, radix, typeid(int64_t));
        if (runtime::numbers::parse_signed(runtime::to_string(v), 10, typeid(int64_t)) != v)
            std::abort();
    });
    guarded([&] { (void)text.to_number<int>(radix); });
    guarded([&] { (void)text.to_number<unsigned short>(radix); });
    guarded([&] { (void)runtime::numbers::parse_float(text); });
    guarded([&] { (void)runtime::numbers::parse_double(text); });
    guarded([&] { (void)runtime::numbers::parse_long_double(text); });
    guarded([&] { (void)runtime::numbers::parse_scaled(text, typeid(uint64_t)); });
    guarded([&] { (void)runtime::numbers::parse_scaled_signed(text, typeid(int32_t)); });
    guarded([&] { (void)runtime::parse_hex(text); });
    return 0;
}
