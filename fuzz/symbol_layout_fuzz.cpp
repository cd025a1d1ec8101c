// Symbol layout file loader: any bytes load or fail with an error text, and
// lookups in every module answer without reading outside the file. The
// digest trailer is recomputed first so that inputs reach the tables.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <openssl/sha.h>
#include <sys/mman.h>
#include <unistd.h>

#include "runtime/debug/symbol_layout.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> bytes(data, data + size);
    if (bytes.size() >= 44)
        SHA256(bytes.data(), bytes.size() - 32, bytes.data() + bytes.size() - 32);
    const int fd = ::memfd_create("layout", MFD_CLOEXEC);
    if (fd < 0)
        return 0;
    if (!bytes.empty() && ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
        ::close(fd);
        return 0;
    }
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    {
        runtime::symbols::collection c(&path);
        std::vector<std::string> names;
        c.walk_modules([&](const runtime::symbols::module_info_t& m) { names.push_back(m.name); });
        for (const auto& name : names)
            for (uintptr_t offset : {uintptr_t(0), uintptr_t(1), uintptr_t(0x100), uintptr_t(0x10000), ~uintptr_t(0)})
                c.find(offset, name.c_str(), 0);
        (void)c.error_text();
    }
    ::close(fd);
    return 0;
}
