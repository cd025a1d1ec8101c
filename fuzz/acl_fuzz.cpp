// Access lists: any text parses or raises; a parsed list written back in the
// text form parses to the same summary, and allows() never fails on a host.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "network/errors.hpp"
#include "network/ip/acl.hpp"

namespace {

template <class List>
void append_section(std::string& out, const char* word, const List& list)
{
    out += word;
    out += " {";
    for (const auto& entry : list) {
        out += " tcp/";
        entry.append_to(out);
    }
    out += " } ";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const runtime::lstr_t text(reinterpret_cast<const char*>(data), size);
    network::ip::acl_t acl;
    try {
        network::ip::parse_acl(text, nullptr);
        network::ip::parse_acl(text, &acl);
    } catch (const exceptions::impl::exception::shell&) {
        return 0;
    }
    std::string summary;
    acl.dump(summary);

    std::string form = acl.priority == network::ip::acl_t::deny_first ? "Priority deny " : "Priority allow ";
    append_section(form, "Allow", acl.allow4);
    append_section(form, "Allow", acl.allow6);
    append_section(form, "Deny", acl.deny4);
    append_section(form, "Deny", acl.deny6);
    network::ip::acl_t again;
    network::ip::parse_acl(runtime::lstr_t(form), &again);
    std::string second;
    again.dump(second);
    if (second != summary)
        std::abort();

    network::ip::ipv4_network_t host4{0x0A000001, 32};
    network::ip::ipv6_network_t host6;
    host6.address[15] = 1;
    acl.allows(host4);
    acl.allows(host6);
    try {
        acl.allows(text);
    } catch (const exceptions::impl::exception::shell&) {
    }
    return 0;
}
