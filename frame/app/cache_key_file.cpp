#include "frame/app/cache_key_file.hpp"

#include "runtime/files/atomic_file.hpp"
#include "runtime/files/file_ops.hpp"
#include "runtime/files/file_sys.hpp"
#include "runtime/crypto/ssl-utils.hpp"
#include "runtime/errors/errno_text.hpp"
#include "runtime/errors/exceptions.hpp"
#include "runtime/system/random.hpp"
#include "runtime/system/retry_eintr.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

using exceptions_namespace::io_error_exception;

// The key file's own folder is private whoever makes it; the folders above
// it are made as the runtime makes parents.
void create_key_folder(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0)
        return;
    const std::string dir = path.substr(0, slash);
    // A failure shows in the key file's own creation, with the writer's text.
    if (::mkdir(dir.c_str(), 0700) == 0 || errno != ENOENT)
        return;
    try {
        runtime::file::create_parent_dirs(dir.c_str());
    } catch (const std::exception&) {
        return;
    }
    (void)::mkdir(dir.c_str(), 0700);
}

void create_key_file(const std::string& path)
{
    create_key_folder(path);
    std::array<uint8_t, cache_key_file_size> bytes;
    const runtime::ssl::cleanse_guard_t cleanse(bytes.data(), bytes.size());
    runtime::random::fill(bytes.data(), bytes.size());
    runtime::file::write_atomic(path, runtime::lstr_t(reinterpret_cast<const char*>(bytes.data()), bytes.size()), 0600,
                                /*create_dirs=*/true);
}

// The file's bytes, or false when it does not exist.
bool read_key_file(const std::string& path, std::array<uint8_t, cache_key_file_size>& bytes)
{
    bool not_regular = false;
    const int fd = runtime::file::open_regular(path.c_str(), O_RDONLY, 0, not_regular);
    if (fd < 0) {
        if (errno == ENOENT)
            return false;
        if (not_regular)
            io_error_exception::raise("cache key file \"%s\" is refused because %s", path.c_str(),
                                      "it is not a regular file");
        io_error_exception::raise("unable to open cache key file \"%s\" because of %s", path.c_str(),
                                  runtime::errno_text(errno).c_str());
    }
    struct stat st;
    const char* fault = nullptr;
    if (::fstat(fd, &st) != 0)
        fault = "it cannot be examined";
    else if (!S_ISREG(st.st_mode))
        fault = "it is not a regular file";
    else if (st.st_uid != ::geteuid())
        fault = "it has another owner";
    else if (st.st_mode & (S_IRWXG | S_IRWXO))
        fault = "group or others have access to it";
    else if (static_cast<size_t>(st.st_size) != bytes.size())
        fault = "its size is wrong";
    size_t done = 0;
    while (!fault && done < bytes.size()) {
        const ssize_t n = runtime::retry_eintr([&] { return ::read(fd, bytes.data() + done, bytes.size() - done); });
        if (n <= 0)
            fault = "it cannot be read";
        else
            done += static_cast<size_t>(n);
    }
    ::close(fd);
    if (fault)
        io_error_exception::raise("cache key file \"%s\" is refused because %s", path.c_str(), fault);
    return true;
}

}  // namespace

cache_key_material_t load_cache_key_material(const std::string& path)
{
    std::array<uint8_t, cache_key_file_size> bytes;
    const runtime::ssl::cleanse_guard_t cleanse(bytes.data(), bytes.size());
    cache_key_material_t material;
    if (!read_key_file(path, bytes)) {
        create_key_file(path);
        material.made_anew = true;
        // What the file holds counts, also when another process created it first.
        if (!read_key_file(path, bytes))
            io_error_exception::raise("cache key file \"%s\" vanished after its creation", path.c_str());
    }
    std::memcpy(material.key_table.data(), bytes.data(), 64);
    std::memcpy(material.iv_table.data(), bytes.data() + 64, 16);
    return material;
}
