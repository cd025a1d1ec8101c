// A component's configuration as the server sends it, converted key by key
// through the option table (first byte: the section and the text form). A
// converted option never carries a line break or NUL toward the component's
// ini file, and a single-value option never more than one item.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <list>
#include <string>

#include "agent/conf/option_table.hpp"
#include "proto/cfg/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const char* const sections[] = {"Root",   "Lumbra", "Korvel",  "Obrenn", "Amblet",
                                           "Harven", "ICAPD",  "Kestrin", "NSS",    "Pirrel"};
    static const auto store = qe::conf::options_store_factory_t::create_options_store();
    if (size == 0)
        return 0;
    const std::string section = sections[data[0] % 10];
    const int format = data[0] / 10 % 2;
    network::proto::cfg::config_t config;
    try {
        config.parse(runtime::lstr_t(reinterpret_cast<const char*>(data + 1), size - 1), format);
    } catch (const std::exception&) {
        return 0;
    }
    zv::LexMap local = store->make_section(section, config);
    for (const auto& [key, values] : config.roots().front()->attributes()) {
        qe::conf::option_t option;
        if (!store->find_by_remote({section, key}, option))
            continue;
        const std::list<std::string> server(values.begin(), values.end());
        if (option.validator && !option.validator(server))
            continue;
        zv::LexValue value;
        if (!option.to_local(server, value))
            continue;
        if (!option.is_list && value.item_size() > 1)
            __builtin_trap();
        for (const auto& item : value.item())
            if (item.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
                __builtin_trap();
        std::list<std::string> back;
        option.to_remote(value, back);
        *local.mutable_option(0)->mutable_map()->add_option()->mutable_value() = value;
    }
    return 0;
}
