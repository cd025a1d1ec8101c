// The gzip back end of file_io_t reading an arbitrary file.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "runtime/errors/exceptions.hpp"
#include "runtime/files/file_io.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const int fd = memfd_create("gzip-fuzz", MFD_CLOEXEC);
    if (fd == -1)
        return 0;
    if (write(fd, data, size) != static_cast<ssize_t>(size)) {
        close(fd);
        return 0;
    }
    const std::string name = "/proc/self/fd/" + std::to_string(fd);
    try {
        std::string out;
        runtime::file_io::read_whole(runtime::lstr_t(name), out, true);
    } catch (const exceptions::impl::exception::shell&) {
    }
    try {
        runtime::file_io_t in{runtime::lstr_t(name)};
        in.open(true);
        char buffer[1000];
        in.read(buffer, sizeof buffer, nullptr);
        in.seek(10, SEEK_SET);
    } catch (const exceptions::impl::exception::shell&) {
    }
    close(fd);
    return 0;
}
