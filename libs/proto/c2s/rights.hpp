#pragma once
// The rights that the server grants the station (right number -> value, 0
// off, anything else on), read from the %-quoted token text of RIGHTS:
// the count N, then N pairs of right number and value.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "runtime/crypto/gost-cert.hpp"
#include "runtime/text/lstr.hpp"

namespace rights {

class rights_t {
public:
    rights_t() = default;

    // Raises parse_exception; the map then holds what was read before.
    void from_text(const std::string& text);
    // A right listed again with another value keeps the later one (warned).
    void set(uint64_t right, uint64_t value);
    void clear() { values_.clear(); }

    const std::map<uint64_t, uint64_t>& values() const { return values_; }
    size_t size() const { return values_.size(); }

private:
    std::map<uint64_t, uint64_t> values_;
};

// One blank-ended %-quoted token from `pos`.
void read_token(const std::string& text, size_t& pos, std::string& out);
// A token read as an unsigned 64-bit number with automatic radix.
uint64_t read_number(const std::string& text, size_t& pos);

}  // namespace rights

namespace network::proto {

using sh_certificate_t = std::shared_ptr<runtime::security::gost_certificate_t>;

// PEM certificates separated by an empty line; an empty piece ends the list.
std::vector<sh_certificate_t> certificate_list_from_text(runtime::lstr_t text);

}  // namespace network::proto
