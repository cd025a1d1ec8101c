#pragma once
// The decoded form of the server's schedule text: values grouped by item id,
// section and key. Maps order their keys byte-wise, so items are visited in
// ascending id order.

#include <boost/variant.hpp>

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>

// 0 a number, 1 a text, 2 a flag; reading another alternative than the one
// held raises boost::bad_get.
using schedule_value_t = boost::variant<uint32_t, std::string, bool>;
using schedule_section_t = std::map<std::string, schedule_value_t>;
using schedule_item_t = std::map<std::string, schedule_section_t>;
using schedule_items_t = std::map<std::string, schedule_item_t>;

// A section of an item, or a key of a section, that is not there: "cannot
// find item \"<name>\"".
class not_found_t : public std::runtime_error {
public:
    explicit not_found_t(const std::string& name);
};

// The section or key `name`; not_found_t when it is missing.
const schedule_section_t& find_section(const schedule_item_t& item, const std::string& name);
const schedule_value_t& find_value(const schedule_section_t& section, const std::string& name);

// The value of a key read as T (uint32_t, std::string or bool).
template <class T>
const T& get_value(const schedule_section_t& section, const std::string& name)
{
    return boost::get<T>(find_value(section, name));
}

// boost::lexical_cast<unsigned int> of the schedule: an optional "+" or "-",
// decimal digits, a value that fits 32 bits; "-" gives 2^32 minus the value.
// Anything else raises boost::bad_lexical_cast.
uint32_t schedule_number(const std::string& token);
