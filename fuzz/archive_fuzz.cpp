// Opens arbitrary bytes as an archive, walks it with every check and callback,
// then extracts every entry the walk reported.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "runtime/archive/zrvar.hpp"

namespace {

// One scratch file per process, rewritten for every input and removed at exit.
// A plain array: the exit handler runs after static objects are destroyed.
char g_scratch[] = "/tmp/archive_fuzz.XXXXXX.zar";

const char* scratch_path()
{
    static const bool made = [] {
        const int fd = mkstemps(g_scratch, 4);
        if (fd < 0)
            __builtin_trap();
        close(fd);
        atexit([] { unlink(g_scratch); });
        return true;
    }();
    (void)made;
    return g_scratch;
}

struct found_t {
    uint64_t size, position;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string path = scratch_path();
    FILE* f = fopen(path.c_str(), "wb");
    if (!f)
        __builtin_trap();
    fwrite(data, 1, size, f);
    fclose(f);

    runtime::zrvar::ar_t ar(path, false);
    std::vector<found_t> found;
    try {
        if (!ar.open(true))
            return 0;
        ar.read(
            [&](const std::string&, const uint32_t& flags, const uint64_t&, const uint64_t& entry_size,
                const uint8_t* const&, const uint32_t&, const uint64_t& position, const uint32_t&) {
                if (flags & runtime::zrvar::flag_file)
                    found.push_back({entry_size, position});
            },
            true, [](const void*, size_t) {}, [](const void*, size_t length) {
                if (length != 64)
                    __builtin_trap();
            });
    } catch (const runtime::zrvar::error_t&) {
    } catch (const std::exception&) {
    }
    for (const auto& entry : found) {
        if (entry.size > (16u << 20))
            continue;
        try {
            std::string out(entry.size, '\0');
            std::string digest;
            ar.extract(out.data(), out.size(), entry.position, &digest);
        } catch (const runtime::zrvar::error_t&) {
        } catch (const std::exception&) {
        }
    }
    return 0;
}
