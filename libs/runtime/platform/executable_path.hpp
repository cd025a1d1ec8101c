#pragma once
// The path of the running executable (Linux: the /proc/self/exe link).

#include <string>

namespace runtime::platform {

// Empty when the system does not tell.
std::string read_executable_path();

}  // namespace runtime::platform
