#include "runtime/system/version.hpp"

#include <sys/utsname.h>

#ifndef ZV_BUILD_VERSION
#define ZV_BUILD_VERSION "0.0.0"
#endif
#ifndef ZV_BUILD_BRANCH
#define ZV_BUILD_BRANCH "unknown"
#endif

namespace runtime {

std::string library_banner(const char* library)
{
    std::string text = std::string("Zarvo ") + library + " Version " ZV_BUILD_VERSION " (" ZV_BUILD_BRANCH ", ";
    struct utsname u {};
    if (::uname(&u) == 0)
        text.append(u.sysname).append("/").append(u.machine);
    text.push_back(')');
    return text;
}

const char* version()
{
    static const std::string text = library_banner("Portable Runtime Library");
    return text.c_str();
}

}  // namespace runtime
