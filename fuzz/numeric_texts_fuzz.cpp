// Numeric address texts and service texts: any text parses or is refused;
// what parses prints a text that parses back to the same address.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "network/dns/numeric.hpp"
#include "network/errors.hpp"
#include "network/spec/endpoint_resolution.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    in_addr a4{};
    if (dns::parse_ip4(text.c_str(), &a4)) {
        char printed[dns::ip4_text_size];
        in_addr back{};
        if (!dns::parse_ip4(dns::ip4_text(a4.s_addr, printed, true), &back) || back.s_addr != a4.s_addr)
            std::abort();
    }
    in6_addr a6{};
    uint32_t scope = 0;
    try {
        if (dns::parse_ip6(text.c_str(), &a6, &scope)) {
            std::string printed;
            dns::append_ip6_text(&a6, printed, 0);
            in6_addr back{};
            if (!dns::parse_ip6(printed.c_str(), &back, nullptr) || std::memcmp(&back, &a6, sizeof a6) != 0)
                std::abort();
        }
    } catch (const exceptions_namespace::invalid_scopedid_exception::shell&) {
    }
    try {
        network::utils::parse_service(runtime::lstr_t(text), "tcp");
    } catch (const exceptions_namespace::spec_parse_error::shell&) {
    }
    return 0;
}
