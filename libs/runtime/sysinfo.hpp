#pragma once
// INTERIM (replaced by the process information when it lands).
#include <string>

namespace runtime::sysinfo {
// The node name of uname, each whitespace character replaced by "_".
std::string host_name();
}
