#pragma once
// The text of the runtime exception a call raises, "<nothing raised>" when it
// returns, prefixed with "<other class> " when it is not of class Shell.

#include <functional>
#include <string>
#include <type_traits>

#include "runtime/errors/exceptions.hpp"

template <typename Shell = exceptions::impl::exception::shell>
std::string raised(const std::function<void()>& f)
{
    try {
        f();
    } catch (const exceptions::impl::exception::shell& s) {
        if constexpr (!std::is_same_v<Shell, exceptions::impl::exception::shell>)
            if (!dynamic_cast<const Shell*>(&s))
                return std::string("<other class> ") + s.what();
        return s.what();
    }
    return "<nothing raised>";
}
