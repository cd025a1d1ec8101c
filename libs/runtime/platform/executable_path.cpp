#include "runtime/platform/executable_path.hpp"

#include <memory>

#include <unistd.h>

#include "runtime/system/retry_eintr.hpp"

namespace runtime::platform {

std::string read_executable_path()
{
    std::unique_ptr<char[]> buffer(new char[131072]());
    const ssize_t n = retry_eintr([&] { return ::readlink("/proc/self/exe", buffer.get(), 131071); });
    return n > 0 ? std::string(buffer.get(), static_cast<size_t>(n)) : std::string();
}

}  // namespace runtime::platform
