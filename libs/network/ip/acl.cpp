#include "network/ip/acl.hpp"

#include <vector>

#include "network/errors.hpp"
#include "network/start/statics.hpp"

namespace network::ip {

namespace {

using exceptions_namespace::BUG_exception;
using exceptions_namespace::net_address_format_exception;

int length(const runtime::lstr_t& s) { return static_cast<int>(s.len); }

template <class Network>
bool listed(const std::list<Network>& list, const Network& network)
{
    for (const Network& entry : list)
        if (entry.contains(network))
            return true;
    return false;
}

template <class Network>
bool decide(bool enabled, uint8_t priority, const std::list<Network>& allow, const std::list<Network>& deny,
            const Network& network)
{
    if (!enabled)
        return true;
    if (priority == acl_t::deny_first)
        return !listed(deny, network) && listed(allow, network);
    return listed(allow, network) || !listed(deny, network);
}

// The first of `prefixes` that `text` starts with; its length, 0 for none.
template <size_t N>
size_t prefix_length(const runtime::lstr_t& text, const runtime::lstr_t (&prefixes)[N])
{
    for (const runtime::lstr_t& prefix : prefixes)
        if (text.starts_with(prefix))
            return prefix.len;
    return 0;
}

const runtime::lstr_t ip_schemes[] = {cons::lstr_ssl, cons::lstr_tcp, cons::lstr_udp,
                                      cons::lstr_sslu, cons::lstr_tcpu, cons::lstr_udpu};
const runtime::lstr_t local_schemes[] = {cons::lstr_udx, cons::lstr_udxu, cons::lstr_unx,
                                         cons::lstr_unxu, cons::lstr_unxssl, cons::lstr_unxussl};
const runtime::lstr_t item_schemes[] = {cons::lstr_tcp, cons::lstr_ssl, cons::lstr_tcpu, cons::lstr_sslu};

void skip_blanks(runtime::lstr_t& text) { text.skip(' '); }

runtime::lstr_t next_word(runtime::lstr_t& text)
{
    const runtime::lstr_t word = text.cut(' ', false);
    skip_blanks(text);
    return word;
}

void parse_list(runtime::lstr_t& text, const runtime::lstr_t& section, bool allow, acl_t* acl)
{
    if (text.empty() || text[0] != '{')
        BUG_exception::raise("ACL list \"%.*s\" must start from '{'", length(section), section.ptr);
    text.pop_front();
    const runtime::lstr_t body = text.cut('}', false);
    std::vector<runtime::lstr_t> items;
    body.split(items, runtime::lstr_t(" ", 1));
    for (const runtime::lstr_t& item : items) {
        if (item.empty())
            continue;
        const size_t scheme = prefix_length(item, item_schemes);
        if (!scheme)
            BUG_exception::raise("unknown ACL proto prefix in \"%.*s\"", length(item), item.ptr);
        if (!acl)
            continue;
        const runtime::lstr_t rest(item.ptr + scheme, item.len - scheme);
        if (!rest.empty() && rest[0] == '[') {
            ipv6_network_t network;
            network.parse(rest, 128, false);
            (allow ? acl->allow6 : acl->deny6).push_back(network);
        } else {
            ipv4_network_t network;
            network.parse(rest, 32, false);
            (allow ? acl->allow4 : acl->deny4).push_back(network);
        }
    }
}

template <class Network>
void append_entries(std::string& out, const char* title, const std::list<Network>& list)
{
    out += title;
    for (const Network& entry : list) {
        out += ' ';
        entry.append_to(out);
    }
}

class xml_writer_t {
public:
    xml_writer_t(std::FILE* file, int indent) : file_(file), indent_(indent) {}

    bool line(int extra, const std::string& text)
    {
        for (int i = 0; i < indent_ + extra; ++i)
            if (std::fputc(' ', file_) == EOF)
                return false;
        const std::string whole = text + "\n";
        return std::fprintf(file_, "%s", whole.c_str()) == static_cast<int>(whole.size());
    }

    template <class Network>
    bool entries(const char* element, const std::list<Network>& list)
    {
        for (const Network& entry : list) {
            std::string text = std::string("<") + element + " address=\"";
            entry.append_to(text);
            text += "\"/>";
            if (!line(2, text))
                return false;
        }
        return true;
    }

private:
    std::FILE* file_;
    int indent_;
};

}  // namespace

void acl_t::swap(acl_t& other) noexcept
{
    std::swap(enabled, other.enabled);
    std::swap(priority, other.priority);
    allow4.swap(other.allow4);
    deny4.swap(other.deny4);
    allow6.swap(other.allow6);
    deny6.swap(other.deny6);
}

bool acl_t::allows(const ipv4_network_t& network) const { return decide(enabled, priority, allow4, deny4, network); }
bool acl_t::allows(const ipv6_network_t& network) const { return decide(enabled, priority, allow6, deny6, network); }

bool acl_t::allows(const runtime::lstr_t& address) const
{
    if (!enabled)
        return true;
    const size_t scheme = utils::ip_proto_prefix_length(address);
    if (scheme) {
        runtime::lstr_t host(address.ptr + scheme, address.len - scheme);
        host.rcut(':', false);
        if (host.empty())
            net_address_format_exception::raise(
                "invalid generic address \"%.*s\" because it does not contain port/socket number", length(address),
                address.ptr);
        if (host[0] == '[' && runtime::lstr_t(host.ptr, address.end() - host.ptr).contains(']')) {
            ipv6_network_t network;
            network.parse(host, 128, false);
            return allows(network);
        }
        ipv4_network_t network;
        network.parse(host, 32, false);
        return allows(network);
    }
    if (address.empty())
        net_address_format_exception::raise(
            "invalid generic address \"%.*s\" because it does not contain port/socket number", length(address),
            address.ptr);
    if (prefix_length(address, local_schemes))
        return false;
    net_address_format_exception::raise("unknown generic address \"%.*s\"", length(address), address.ptr);
}

void acl_t::dump(std::string& out) const
{
    out += priority == deny_first ? 'D' : 'A';
    append_entries(out, " +IP:", allow4);
    append_entries(out, " -IP:", deny4);
    append_entries(out, " +IPv6:", allow6);
    append_entries(out, " -IPv6:", deny6);
}

bool acl_t::write_xml(std::FILE* file, int indent) const
{
    xml_writer_t xml(file, indent);
    return xml.line(0, std::string("<priority mode=\"") + (priority == deny_first ? "deny" : "allow") + "\"/>") &&
           xml.line(0, "<allow>") && xml.entries("ip", allow4) && xml.entries("ip6", allow6) &&
           xml.line(0, "</allow>") && xml.line(0, "<deny>") && xml.entries("ip", deny4) &&
           xml.entries("ip6", deny6) && xml.line(0, "</deny>");
}

void parse_acl(runtime::lstr_t text, acl_t* acl)
{
    if (text.iequals(runtime::lstr_t("none", 4))) {
        if (acl)
            acl->enabled = false;
        return;
    }
    for (;;) {
        skip_blanks(text);
        if (text.empty()) {
            if (acl)
                acl->enabled = true;
            return;
        }
        const runtime::lstr_t word = next_word(text);
        if (word == runtime::lstr_t("Priority", 8)) {
            const runtime::lstr_t mode = next_word(text);
            uint8_t priority;
            if (mode == runtime::lstr_t("allow", 5))
                priority = acl_t::allow_first;
            else if (mode == runtime::lstr_t("deny", 4))
                priority = acl_t::deny_first;
            else
                BUG_exception::raise("unknown ACL priority %.*s", length(mode), mode.ptr);
            if (acl)
                acl->priority = priority;
        } else if (word == runtime::lstr_t("Allow", 5) || word == runtime::lstr_t("Deny", 4)) {
            parse_list(text, word, word.len == 5, acl);
        } else {
            BUG_exception::raise("unknown ACL section %.*s", length(word), word.ptr);
        }
    }
}

}  // namespace network::ip

namespace network::utils {
size_t ip_proto_prefix_length(const runtime::lstr_t& text) { return ip::prefix_length(text, ip::ip_schemes); }
}  // namespace network::utils
