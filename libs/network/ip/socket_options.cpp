#include "network/ip/socket_options.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "network/ip/socket_address.hpp"
#include "network/start/statics.hpp"
#include "runtime/errors/errno_text.hpp"

namespace network::utils {

void log_socket_option(const std::string& name, const char* action, const boost::system::error_code& error)
{
    using namespace runtime::logging;
    if (error) {
        if (auto h = is_logged(SS_SOCKET, LL_WARNING))
            message(h, "%s: unable to %s because of %s", name.c_str(), action, error_text(error).c_str());
    } else if (auto h = is_logged(SS_SOCKET, LL_DEBUG3)) {
        message(h, "%s: %s", name.c_str(), action);
    }
}

bool remove_socket_file(runtime::logging::subsystem_t subsystem,
                        const boost::asio::local::stream_protocol::endpoint& endpoint)
{
    using namespace runtime::logging;
    const std::string path = endpoint.path();
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) {
        const int code = errno;
        if (auto h = is_logged(subsystem, LL_DEBUG3))
            message(h, "File \"%s\" does not exist", path.c_str());
        return code == ENOENT;
    }
    // Another user's file or anything but a socket is never ours to remove.
    if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) {
        if (auto h = is_logged(subsystem, LL_WARNING))
            message(h, "Unable to remove old socket \"%s\" because of %s", path.c_str(),
                    !S_ISSOCK(st.st_mode) ? "it is not a socket" : "it belongs to another user");
        return false;
    }
    if (::unlink(path.c_str()) == 0) {
        if (auto h = is_logged(subsystem, LL_DEBUG3))
            message(h, "File \"%s\" deleted successfully", path.c_str());
        return true;
    }
    const int code = errno;
    if (auto h = is_logged(subsystem, LL_WARNING))
        message(h, "Unable to remove old socket \"%s\" because of %s", path.c_str(),
                runtime::errno_text(code).c_str());
    return code == ENOENT;
}

void interface_name_of(std::string& name_out, const boost::asio::ip::address& address,
                       std::list<interface_t>& interfaces)
{
    if (interfaces.empty())
        interfaces = get_interfaces(0);
    for (const auto& item : interfaces) {
        const sockaddr* sa = item.address.get();
        if (address.is_v4() && item.address.family() == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
            if (ntohl(in->sin_addr.s_addr) == address.to_v4().to_uint()) {
                name_out = item.name;
                return;
            }
        } else if (address.is_v6() && item.address.family() == AF_INET6) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
            if (in6->sin6_scope_id == address.to_v6().scope_id()) {
                name_out = item.name;
                return;
            }
        }
    }
}

}  // namespace network::utils
