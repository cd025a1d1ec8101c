#include "network/ip/socket_address.hpp"

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>

#include "network/dns/numeric.hpp"
#include "network/dns/resolver.hpp"
#include "network/errors.hpp"
#include "runtime/system/retry_eintr.hpp"
#include "runtime/text/numbers.hpp"

namespace network::utils {

namespace {

using exceptions_namespace::BUG_exception;

template <class Read>
int end_text(int fd, std::string& out, Read read)
{
    alignas(sockaddr_storage) char buffer[256] = {};
    socklen_t length = sizeof buffer;
    if (runtime::retry_eintr([&] { return read(fd, reinterpret_cast<sockaddr*>(buffer), &length); }) != 0)
        return -1;
    return sockaddr_text(reinterpret_cast<sockaddr*>(buffer), length, out);
}

}  // namespace

size_t socket_address_t::family_size(unsigned family)
{
    switch (family) {
    case AF_UNSPEC:
        return 0;
    case AF_UNIX:
        return sizeof(sockaddr_un);
    case AF_INET:
        return sizeof(sockaddr_in);
    case AF_INET6:
        return sizeof(sockaddr_in6);
    default:
        BUG_exception::raise("proto family %u not supported", family);
    }
}

void socket_address_t::check_family(unsigned family)
{
    if (family != AF_UNSPEC && family != AF_INET && family != AF_INET6)
        BUG_exception::raise("proto family %u not supported", family);
}

void socket_address_t::set_length(size_t n, bool clear)
{
    if (n > sizeof data_)
        BUG_exception::raise("assertion failed: %s", "len <= sizeof data_");
    length = static_cast<uint32_t>(n);
    if (clear)
        std::memset(&data_, 0, sizeof data_);
}

void socket_address_t::from_path(const runtime::lstr_t& path)
{
    set_length(sizeof(sockaddr_un), true);
    auto* un = reinterpret_cast<sockaddr_un*>(&data_);
    un->sun_family = AF_UNIX;
    std::memcpy(un->sun_path, path.ptr, std::min<size_t>(path.len, max_path));
}

void socket_address_t::from_ipv4(const in_addr& address)
{
    set_length(sizeof(sockaddr_in), true);
    auto* in = reinterpret_cast<sockaddr_in*>(&data_);
    in->sin_family = AF_INET;
    in->sin_addr = address;
}

void socket_address_t::from_ipv6(const uint8_t bytes[16], uint32_t scope)
{
    set_length(sizeof(sockaddr_in6), true);
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&data_);
    in6->sin6_family = AF_INET6;
    std::memcpy(in6->sin6_addr.s6_addr, bytes, 16);
    in6->sin6_scope_id = scope;
}

void socket_address_t::from_sockaddr(const sockaddr* address)
{
    if (!address) {
        set_length(0, true);
        return;
    }
    const size_t n = family_size(address->sa_family);
    set_length(n, true);
    std::memcpy(&data_, address, n);
}

void socket_address_t::from_address(const boost::asio::ip::address& address)
{
    if (address.is_v4()) {
        in_addr a;
        a.s_addr = htonl(address.to_v4().to_uint());
        from_ipv4(a);
    } else if (address.is_v6()) {
        const auto v6 = address.to_v6();
        from_ipv6(v6.to_bytes().data(), static_cast<uint32_t>(v6.scope_id()));
    } else {
        BUG_exception::raise("unable to compose IP address because of unknown IP version");
    }
}

uint16_t socket_address_t::port() const
{
    const unsigned f = family();
    if (f == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in*>(&data_)->sin_port);
    if (f == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&data_)->sin6_port);
    exceptions_namespace::network_exception::raise("unable to extract port number because of unknown address family #%u",
                                                   f);
}

bool socket_address_t::less(const socket_address_t& other, bool address_only) const
{
    if (empty() || other.empty())
        return empty() && !other.empty();
    if (family() != other.family())
        return family() < other.family();
    switch (family()) {
    case AF_INET: {
        const auto* a = reinterpret_cast<const sockaddr_in*>(&data_);
        const auto* b = reinterpret_cast<const sockaddr_in*>(&other.data_);
        const uint32_t x = ntohl(a->sin_addr.s_addr), y = ntohl(b->sin_addr.s_addr);
        if (x != y)
            return x < y;
        return !address_only && ntohs(a->sin_port) < ntohs(b->sin_port);
    }
    case AF_INET6: {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(&data_);
        const auto* b = reinterpret_cast<const sockaddr_in6*>(&other.data_);
        const int c = std::memcmp(&a->sin6_addr, &b->sin6_addr, 16);
        if (c || address_only)
            return c < 0;
        if (a->sin6_port != b->sin6_port)
            return a->sin6_port < b->sin6_port;
        return a->sin6_scope_id < b->sin6_scope_id;
    }
    case AF_UNIX: {
        const auto* a = reinterpret_cast<const sockaddr_un*>(&data_);
        const auto* b = reinterpret_cast<const sockaddr_un*>(&other.data_);
        return std::memcmp(a->sun_path, b->sun_path, sizeof a->sun_path) < 0;
    }
    default:
        BUG_exception::raise("unknown sa_family==%u", family());
    }
}

std::string to_string(const socket_address_t& address)
{
    if (address.empty())
        return "Null address";
    std::string out;
    if (address.family() == AF_INET)
        dns::append_ip4_text(reinterpret_cast<const sockaddr_in*>(address.get())->sin_addr.s_addr, out, true);
    else if (address.family() == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address.get());
        dns::append_ip6_text(&in6->sin6_addr, out, in6->sin6_scope_id);
    } else
        out = "Invalid address";
    return out;
}

uint16_t sockaddr_port(const sockaddr* address)
{
    if (address->sa_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in*>(address)->sin_port);
    if (address->sa_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6*>(address)->sin6_port);
    return 0;
}

void ip_sockaddr_text(const sockaddr* address, std::string& out, bool with_names, bool with_port)
{
    bool named = false;
    if (with_names) {
        char name[1152];
        try {
            if (address->sa_family == AF_INET) {
                dns::getnameinfo(reinterpret_cast<const sockaddr_in*>(address)->sin_addr, name, sizeof name);
            } else {
                const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
                dns::getnameinfo6(&in6->sin6_addr, name, sizeof name, in6->sin6_scope_id);
            }
            out += name;
            named = true;
        } catch (const std::exception&) {
        }
    }
    if (!named) {
        if (address->sa_family == AF_INET) {
            dns::append_ip4_text(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr, out, true);
        } else {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
            dns::append_ip6_text(&in6->sin6_addr, out, in6->sin6_scope_id);
        }
    }
    if (with_port) {
        out += ':';
        runtime::append_dec(out, sockaddr_port(address));
    }
}

int sockaddr_text(const sockaddr* address, socklen_t length, std::string& out)
{
    const int family = address->sa_family;
    if (family == AF_INET || family == AF_INET6) {
        ip_sockaddr_text(address, out, false, true);
    } else if (family == AF_UNIX) {
        const auto* un = reinterpret_cast<const sockaddr_un*>(address);
        const size_t offset = offsetof(sockaddr_un, sun_path);
        if (length <= offset) {
            out += ":unn:";
        } else if (un->sun_path[0] == '\0') {
            out += ":lnx:";
        } else {
            const size_t room = std::min<size_t>(length - offset, sizeof un->sun_path);
            size_t n = 0;
            while (n < room && un->sun_path[n])
                ++n;
            out.append(un->sun_path, n);
        }
    } else {
        out += "family/#";
        runtime::append_dec(out, family);
    }
    return family;
}

int peer_text(int fd, std::string& out) { return end_text(fd, out, ::getpeername); }
int local_text(int fd, std::string& out) { return end_text(fd, out, ::getsockname); }

boost::asio::ip::address compose_address(const sockaddr* address)
{
    if (address->sa_family == AF_INET)
        return boost::asio::ip::address_v4(ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr));
    if (address->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
        return compose_address_v6(in6->sin6_addr, in6->sin6_scope_id);
    }
    BUG_exception::raise("unable to compose IP address because of unsupported proto family <%d>",
                         static_cast<int>(address->sa_family));
}

boost::asio::ip::address_v6 compose_address_v6(const in6_addr& address, uint32_t scope)
{
    boost::asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), address.s6_addr, 16);
    return boost::asio::ip::address_v6(bytes, scope);
}

bool same_address(const boost::asio::ip::address& address, const socket_address_t& sender)
{
    const boost::asio::ip::address other = compose_address(sender.get());
    if (address.is_v6() && other.is_v6() && address.to_v6().scope_id() == 0)
        return address.to_v6().to_bytes() == other.to_v6().to_bytes();
    if (address.is_v6() != other.is_v6())
        return false;
    if (address.is_v6())
        return address.to_v6().to_bytes() == other.to_v6().to_bytes() &&
               address.to_v6().scope_id() == other.to_v6().scope_id();
    return address.to_v4() == other.to_v4();
}

}  // namespace network::utils
