#include "frame/app/monitor_socket.hpp"

#include "frame/app/error_category.hpp"
#include "frame/app/error_mapping.hpp"

#include <boost/lexical_cast.hpp>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdlib>

namespace {

constexpr char monitor_variable[] = "COM_ZARVO_MONITOR";

// What keeps `fd` from being the daemon link, or nullptr.
const char* monitor_fault(int fd)
{
    if (fd < 0 || ::fcntl(fd, F_GETFD) == -1)
        return "is not open";
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode))
        return "is not a socket";
    int domain = 0, type = 0;
    socklen_t size = sizeof domain;
    if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size) != 0 || domain != AF_UNIX)
        return "is not a unix-domain socket";
    size = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_STREAM)
        return "is not a stream socket";
    return nullptr;
}

}  // namespace

int take_monitor_socket(const std::string& value)
{
    int fd = -1;
    if (!boost::conversion::try_lexical_convert(value, fd)) {
        // An outside text of any size is echoed only in part.
        constexpr size_t echo_limit = 256;
        const bool cut = value.size() > echo_limit;
        throw cf_exception_t(std::string(monitor_variable) + ": \"" + value.substr(0, echo_limit) + (cut ? "..." : "") +
                                 "\" is not a descriptor number",
                             zv::make_error_code(zv::EC_UNEXPECTED_ERROR));
    }
    if (const char* fault = monitor_fault(fd))
        throw cf_exception_t(std::string(monitor_variable) + ": descriptor " + std::to_string(fd) + " " + fault,
                             zv::make_error_code(zv::EC_UNEXPECTED_ERROR));
    ::unsetenv(monitor_variable);
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
}
