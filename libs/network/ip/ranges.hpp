#pragma once
// Sets of hosts written as comma-separated texts of single values, ranges and
// networks: "10.0.0.1, 10.0.1.0/24, 10.0.2.5-10.0.2.9, \"host.name\"" for IP
// addresses, "00:11:22:33:44:55-00:11:22:33:44:5a" for MAC addresses.
// Pieces that do not parse are logged on "Network" and kept aside, so a range
// object always exists. Copies share the implementation and its cursor.

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace network::utils {

// Groups of one or two hexadecimal digits separated by ':'; an empty group is
// the byte 0. Raises parse_exception "invalid mac-address ...".
std::string parse_mac(const std::string& text);
// Lower-case hexadecimal pairs joined by ':'.
std::string format_mac(const std::string& bytes);

class address_range {
public:
    struct impl_t;

    explicit address_range(const std::string& text);

    std::string to_string() const;
    std::string invalid_to_string() const;

    void rewind();
    bool at_end() const;
    void next();
    // Raises BUG_exception at the end.
    boost::asio::ip::address current() const;
    // Saturates at 2^64-1.
    uint64_t size() const;

    bool contains(const boost::asio::ip::address& address) const;
    // An address literal, optionally bracketed; raises boost::system::system_error.
    bool contains(const std::string& text) const;

private:
    std::shared_ptr<impl_t> impl_;
};

class mac_range {
public:
    struct impl_t;

    explicit mac_range(const std::string& text);

    std::string to_string() const;
    std::string invalid_to_string() const;

    void rewind();
    bool at_end() const;
    void next();
    // The member's text form (format_mac); raises BUG_exception at the end.
    std::string current() const;
    uint64_t size() const;

private:
    std::shared_ptr<impl_t> impl_;
};

}  // namespace network::utils
