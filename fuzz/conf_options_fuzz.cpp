// A component's configuration as the server sends it, through the converter
// with the option table (first byte: the section and the text form). The
// conversion never throws; what it makes never carries a line break or NUL
// toward the component's ini file, a single-value option never more than one
// item; and it converts back to the server's form with no error beyond the
// converter's own refusals.
#include <boost/system/system_error.hpp>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <map>
#include <string>

#include "agent/conf/converter.hpp"
#include "agent/conf/option_table.hpp"
#include "agent/conf/tests/conf_fakes.hpp"
#include "frame/app/component_names.hpp"
#include "frame/app/error_category.hpp"
#include "proto/cfg/config.hpp"

namespace {

const char* const sections[] = {"Root",   "Lumbra", "Korvel",  "Obrenn", "Amblet",
                                "Harven", "ICAPD",  "Kestrin", "NSS",    "Pirrel"};
constexpr unsigned section_count = sizeof sections / sizeof sections[0];

// Component number k is the application of sections[k].
fake_server_numbers_t section_numbers()
{
    fake_server_numbers_t::rows_t rows;
    for (unsigned k = 0; k < section_count; ++k) {
        zv::Application app;
        if (qe::utils::get_component_id(sections[k], app))
            rows.emplace_back(k, app);
    }
    return fake_server_numbers_t(rows);
}

// Every value below `map`, named by its dotted path, checked against the option
// the store has for it.
void check_values(const qe::conf::options_store_t& store, const std::string& section, const std::string& prefix,
                  const zv::LexMap& map)
{
    for (const auto& entry : map.option()) {
        const std::string name = prefix.empty() ? entry.key() : prefix + "." + entry.key();
        if (entry.has_map())
            check_values(store, section, name, entry.map());
        if (!entry.has_value())
            continue;
        for (const auto& item : entry.value().item())
            if (item.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
                __builtin_trap();
        qe::conf::option_t option;
        if (store.find_by_local({section, name}, option) && !option.is_list && entry.value().item_size() > 1)
            __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const fake_server_numbers_t numbers = section_numbers();
    static const qe::conf::converter_t converter(numbers);
    static const auto store = qe::conf::options_store_factory_t::create_options_store();
    if (size == 0)
        return 0;
    const unsigned component = data[0] % section_count;
    const int format = data[0] / section_count % 2;
    network::proto::cfg::config_t config;
    try {
        config.parse(runtime::lstr_t(reinterpret_cast<const char*>(data + 1), size - 1), format);
    } catch (const std::exception&) {
        return 0;
    }
    zv::LexMap local;
    converter.enterprise_config_to_lexmap(component, config, &local);
    for (const auto& section : local.option())
        if (section.has_map())
            check_values(*store, section.key(), "", section.map());

    std::map<unsigned, network::proto::cfg::config_t> remote;
    try {
        converter.lexmap_to_enterprise_config(local, &remote);
    } catch (const boost::system::system_error& e) {
        if (e.code() != zv::make_error_code(zv::EC_INVALID_STATE))
            __builtin_trap();
    }
    return 0;
}
