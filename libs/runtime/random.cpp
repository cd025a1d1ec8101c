#include "runtime/random.hpp"

#include <cerrno>
#include <sys/random.h>

#include "runtime/errno_text.hpp"
#include "runtime/exceptions.hpp"

namespace runtime::random {

void fill(void* buffer, size_t n)
{
    auto* p = static_cast<unsigned char*>(buffer);
    while (n > 0) {
        const ssize_t got = ::getrandom(p, n, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            exceptions_namespace::api_exception::raise("getrandom() failed because of %s", errno_text(errno).c_str());
        }
        p += got;
        n -= static_cast<size_t>(got);
    }
}

uint32_t next_u32()
{
    uint32_t v = 0;
    fill(&v, sizeof v);
    return v;
}

}  // namespace runtime::random
