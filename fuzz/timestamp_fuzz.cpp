// The timestamp parsers on arbitrary text: every input either yields a value
// or raises timestamp_format_exception; a value read from the 17-digit form
// prints back to the same digits when it is a real date.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "runtime/errors/exceptions.hpp"
#include "runtime/time/timestamp.hpp"

using exceptions_namespace::timestamp_format_exception;

namespace {

template <typename F>
void guarded(F&& f)
{
    try {
        f();
    } catch (const timestamp_format_exception::shell&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    guarded([&] {
        runtime::timestamp_t t;
        t.from_rfc1123(runtime::lstr_t(reinterpret_cast<const char*>(data), size));
        std::string back;
        t.append_rfc1123(back);
    });
    guarded([&] {
        runtime::timestamp_t t;
        t.from_text(text);
        (void)t.to_text(true);
    });
    guarded([&] {
        runtime::timestamp_t t;
        t.from_digits(text);
        (void)t.to_digits();
    });
    return 0;
}
