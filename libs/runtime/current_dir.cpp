#include "runtime/current_dir.hpp"

#include <unistd.h>

#include <vector>

namespace runtime {

void current_dir(std::string& out)
{
    std::vector<char> buffer(65536);
    if (::getcwd(buffer.data(), buffer.size()))
        out = buffer.data();
    else
        out = ".";
    if (out.empty() || out.back() != '/')
        out += '/';
}

}  // namespace runtime
