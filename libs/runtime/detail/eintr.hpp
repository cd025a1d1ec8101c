#pragma once
// Repeats a system call while it fails with EINTR.

#include <cerrno>

namespace runtime::detail {

template <typename Call>
auto retry_eintr(Call call)
{
    decltype(call()) r;
    do
        r = call();
    while (r == -1 && errno == EINTR);
    return r;
}

}  // namespace runtime::detail
