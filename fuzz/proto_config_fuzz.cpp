// Configuration trees on arbitrary text in the three forms (first byte picks
// the form): a parse error, or a graph whose written form parses back and
// writes the same again.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "proto/cfg/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const int format = data[0] % 3;
    const runtime::lstr_t text(reinterpret_cast<const char*>(data + 1), size - 1);
    network::proto::cfg::config_t config;
    try {
        config.parse(text, format);
    } catch (const std::exception&) {
        return 0;
    }
    std::string once, twice;
    try {
        config.write(once, format);
    } catch (const std::exception&) {
        return 0;  // a node without an id cannot be written as JSON
    }
    network::proto::cfg::config_t again;
    again.parse(runtime::lstr_t(once), format);
    again.write(twice, format);
    if (once != twice)
        __builtin_trap();
    return 0;
}
