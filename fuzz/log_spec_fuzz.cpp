// Level specifications (ZRVCSD_LOG_DEFAULT_LEVEL and target texts) and the
// number reader of the environment switches. The input's first byte picks
// the reader; the rest is the text.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "runtime/process/env.hpp"
#include "runtime/log/logging.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] & 1) {
        try {
            runtime::logging::check_specification(text.c_str());
        } catch (const exceptions_namespace::logger_create_exception::shell&) {
        }
    } else {
        setenv("ZV_FUZZ_NUMBER", text.c_str(), 1);
        const uint64_t value = runtime::env::value("ZV_FUZZ_NUMBER", 5, 3, 1000);
        if (value < 3 || value > 1000)
            std::abort();
    }
    return 0;
}
