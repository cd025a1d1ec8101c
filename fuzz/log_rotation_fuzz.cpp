// Rotation specification: any text parses or raises logger_create_exception,
// and a parsed one keeps the documented invariants.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "runtime/errors/exceptions.hpp"
#include "runtime/log/log_rotation.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    runtime::logging::rotation_t r;
    try {
        runtime::logging::parse_rotation(text.c_str(), r);
    } catch (const exceptions_namespace::logger_create_exception::shell&) {
        return 0;
    }
    if (r.files < 1 || r.size_limit < 0 || r.time_limit < 0 || (r.time_limit && r.size_limit))
        std::abort();
    const std::string format = runtime::logging::number_format(r.files);
    const std::string name = runtime::logging::rotated_name(text, runtime::logging::number_position(text), format,
                                                            r.files > 1 ? r.files - 1 : 1, true);
    if (name.size() < text.size() + 5)
        std::abort();
    (void)runtime::logging::second_header_line(r, runtime::localtime_t());
    return 0;
}
