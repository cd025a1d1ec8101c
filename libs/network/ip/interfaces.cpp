#include "network/ip/interfaces.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <utility>

#include "network/errors.hpp"
#include "network/platform/link_address.hpp"
#include "runtime/errors/errno_text.hpp"
#include "runtime/system/retry_eintr.hpp"

namespace network::utils {

namespace {

struct ifaddrs_deleter {
    void operator()(ifaddrs* list) const { ::freeifaddrs(list); }
};

std::unique_ptr<ifaddrs, ifaddrs_deleter> read_interfaces()
{
    ifaddrs* list = nullptr;
    if (runtime::retry_eintr([&] { return ::getifaddrs(&list); }) != 0)
        exceptions_namespace::network_exception::raise("unable to get list of interfaces because of %s",
                                                       runtime::errno_text(errno).c_str());
    return std::unique_ptr<ifaddrs, ifaddrs_deleter>(list);
}

std::string link_text(const platform::link_address_t& link)
{
    if (link.ethernet && link.length == 6)
        return mac_text(link.bytes, 6);
    return platform::link_address_text(link);
}

}  // namespace

std::string mac_text(const uint8_t* bytes, size_t count)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        if (i)
            out += ':';
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

std::list<interface_t> get_interfaces(uint8_t family)
{
    socket_address_t::check_family(family);
    const auto list = read_interfaces();
    // Per interface name: the link address text and the index, from the
    // link-level entries that the system lists before the addresses.
    std::map<std::string, std::pair<std::string, unsigned>> links;
    std::list<interface_t> out;
    for (const ifaddrs* entry = list.get(); entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr)
            continue;
        const std::string name = entry->ifa_name ? entry->ifa_name : "";
        platform::link_address_t link;
        if (platform::read_link_address(entry->ifa_addr, link)) {
            links.emplace(name, std::make_pair(link.length ? link_text(link) : std::string(), link.index));
            continue;
        }
        const auto found = links.find(name);
        const unsigned f = entry->ifa_addr->sa_family;
        if ((family && f != family) || (f != AF_INET && f != AF_INET6))
            continue;
        interface_t record;
        record.address.from_sockaddr(entry->ifa_addr);
        if (f == AF_INET6) {
            auto* in6 = reinterpret_cast<sockaddr_in6*>(record.address.get());
            if (in6->sin6_scope_id == 0)
                in6->sin6_scope_id = found != links.end() && found->second.second ? found->second.second
                                                                                    : ::if_nametoindex(name.c_str());
        }
        if (entry->ifa_netmask) {
            // The system may leave the mask's family unset.
            sockaddr_storage mask{};
            std::memcpy(&mask, entry->ifa_netmask, socket_address_t::family_size(f));
            mask.ss_family = static_cast<sa_family_t>(f);
            record.netmask.from_sockaddr(reinterpret_cast<const sockaddr*>(&mask));
        }
        if ((entry->ifa_flags & IFF_BROADCAST) && entry->ifa_broadaddr &&
            entry->ifa_broadaddr->sa_family == f)
            record.broadcast.from_sockaddr(entry->ifa_broadaddr);
        record.name = name;
        if (found != links.end())
            record.mac = found->second.first;
        record.up = entry->ifa_flags & IFF_UP;
        record.loopback = entry->ifa_flags & IFF_LOOPBACK;
        record.multicast = entry->ifa_flags & IFF_MULTICAST;
        out.push_back(std::move(record));
    }
    return out;
}

std::pair<bool, bool> address_families_present()
{
    std::pair<bool, bool> present{false, false};
    for (const interface_t& record : get_interfaces(0)) {
        if (record.address.family() == AF_INET)
            present.first = true;
        else if (record.address.family() == AF_INET6)
            present.second = true;
    }
    return present;
}

void log_interfaces(const std::list<interface_t>& list, runtime::logging::handle_t handle)
{
    if (!handle)
        return;
    runtime::logging::message(handle, "Found %lu network address%s", static_cast<unsigned long>(list.size()),
                              list.size() == 1 ? "" : "es");
    for (const interface_t& record : list) {
        std::string scope;
        if (record.address.family() == AF_INET6)
            scope = " scopeid " +
                    std::to_string(reinterpret_cast<const sockaddr_in6*>(record.address.get())->sin6_scope_id);
        const bool broadcast = !record.broadcast.empty();
        std::string flags;
        if (record.up)
            flags += "UP, ";
        if (record.loopback)
            flags += "LOOPBACK, ";
        if (record.multicast)
            flags += "MULTICAST, ";
        runtime::logging::message(handle, "  %s, %s%s, netmask %s%s%s, %s%s", record.name.c_str(),
                                  to_string(record.address).c_str(), scope.c_str(), to_string(record.netmask).c_str(),
                                  broadcast ? ", broadcast " : "", broadcast ? to_string(record.broadcast).c_str() : "",
                                  flags.c_str(), record.mac.c_str());
    }
}

std::string host_name()
{
    char buffer[4096];
    if (::gethostname(buffer, sizeof buffer) != 0)
        return "localhost";
    buffer[sizeof buffer - 1] = '\0';
    return buffer[0] ? std::string(buffer) : std::string("localhost");
}

}  // namespace network::utils
