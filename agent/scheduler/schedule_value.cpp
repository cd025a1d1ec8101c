#include "agent/scheduler/schedule_value.hpp"

#include <boost/lexical_cast/bad_lexical_cast.hpp>

#include <typeinfo>

not_found_t::not_found_t(const std::string& name) : std::runtime_error("cannot find item \"" + name + "\"") {}

const schedule_section_t& find_section(const schedule_item_t& item, const std::string& name)
{
    const auto it = item.find(name);
    if (it == item.end())
        throw not_found_t(name);
    return it->second;
}

const schedule_value_t& find_value(const schedule_section_t& section, const std::string& name)
{
    const auto it = section.find(name);
    if (it == section.end())
        throw not_found_t(name);
    return it->second;
}

uint32_t schedule_number(const std::string& token)
{
    const auto fail = [] { throw boost::bad_lexical_cast(typeid(std::string), typeid(unsigned int)); };
    size_t at = 0;
    bool negative = false;
    if (!token.empty() && (token[0] == '+' || token[0] == '-')) {
        negative = token[0] == '-';
        at = 1;
    }
    if (at == token.size())
        fail();
    uint64_t value = 0;
    for (; at < token.size(); ++at) {
        const char c = token[at];
        if (c < '0' || c > '9')
            fail();
        value = value * 10 + static_cast<uint64_t>(c - '0');
        if (value > UINT32_MAX)
            fail();
    }
    const auto number = static_cast<uint32_t>(value);
    return negative ? static_cast<uint32_t>(0u - number) : number;
}
