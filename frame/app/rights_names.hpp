#pragma once
// The names of the rights that the management server grants the station, by
// right number; they make the received rights readable in the log.

#include "runtime/text/lstr.hpp"

#include <cstdint>
#include <map>
#include <string>

namespace rights::values {

class names_t {
public:
    // Inserts every known right, in ascending number order.
    names_t();

    // Keeps the first name of a number that is present already.
    void insert(uint32_t number, runtime::lstr_t name);
    // The name of `number`, or null when the table has none.
    const runtime::lstr_t* find(uint32_t number) const;
    size_t size() const { return names_.size(); }

private:
    std::map<uint32_t, runtime::lstr_t> names_;
};

extern const names_t names;

// The table's name for `number`, or "#" followed by the decimal number.
std::string name_of(uint32_t number);

}  // namespace rights::values
