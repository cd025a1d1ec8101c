#include "runtime/process/current_dir.hpp"

#include <unistd.h>

#include <vector>

namespace runtime {

void current_dir(std::string& out)
{
    std::vector<char> buffer(65536);
    if (::getcwd(buffer.data(), buffer.size()))
        out = buffer.data();
    else
        out.assign(1, '.');  // not = ".": g++ 12 warns falsely (-Wrestrict) on that form
    if (out.empty() || out.back() != '/')
        out += '/';
}

}  // namespace runtime
