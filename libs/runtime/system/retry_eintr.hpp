#pragma once
// Repeats a system call while it fails with EINTR. The result and errno are
// those of the last attempt. A call fails when it returns a negative number
// or, for calls that return a pointer, a null one. Never wrap close(2): a
// descriptor is released even when close is interrupted.

#include <cerrno>
#include <type_traits>

namespace runtime {

template <typename Call>
auto retry_eintr(Call call)
{
    for (;;) {
        auto r = call();
        bool failed;
        if constexpr (std::is_pointer_v<decltype(r)>)
            failed = r == nullptr;
        else
            failed = r < 0;
        if (!failed || errno != EINTR)
            return r;
    }
}

}  // namespace runtime
