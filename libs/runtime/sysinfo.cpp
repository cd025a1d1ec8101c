// INTERIM: see sysinfo.hpp.
#include "runtime/sysinfo.hpp"

#include <sys/utsname.h>

#include <cstring>

namespace runtime::sysinfo {
std::string host_name()
{
    struct utsname u;
    if (::uname(&u) != 0)
        return {};
    std::string name(u.nodename);
    for (char& c : name)
        if (std::strchr(" \t\n\v\f\r", c))
            c = '_';
    return name;
}
}  // namespace runtime::sysinfo
