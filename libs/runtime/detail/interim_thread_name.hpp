#pragma once
// Interim name of the calling thread, until the light-weight threads land
// (runtime::runnable_t::current_name): "noname" on threads the runtime did not
// start.

#include <string>

namespace runtime::detail {

inline std::string& current_thread_name_slot()
{
    thread_local std::string name = "noname";
    return name;
}

inline const std::string& current_thread_name() { return current_thread_name_slot(); }
inline void set_current_thread_name(std::string name) { current_thread_name_slot() = std::move(name); }

}  // namespace runtime::detail
