#include "agent/cache/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>

#include <cerrno>
#include <string>

#include "agent/base/utils.hpp"
#include "frame/app/error_category.hpp"
#include "frame/app/file_utils.hpp"
#include "frame/app/system_errors.hpp"
#include "frame/log/agent_log.hpp"
#include "runtime/files/atomic_file.hpp"
#include "runtime/files/file_sys.hpp"
#include "runtime/system/retry_eintr.hpp"

namespace fs = boost::filesystem;

namespace qe::cache {

std::string quoted(const fs::path& path) { return qe::utils::path_quoted(path.string()); }

void file_t::set_path(const fs::path& path)
{
    if (!path.has_root_directory())
        throw_filesystem_error("status", path, zv::make_error_code(zv::EC_NOT_ABSOLUTE_PATH));
    path_ = path;
}

void file_t::check_absolute() const
{
    if (!path_.has_root_directory())
        throw_filesystem_error("status", path_, zv::make_error_code(zv::EC_NOT_ABSOLUTE_PATH));
}

std::string read_open_file(int fd)
{
    struct stat st {};
    if (runtime::retry_eintr([&] { return ::fstat(fd, &st); }) == -1)
        throw_errno("fstat");
    std::string buffer(size_t(st.st_size), '\0');
    read_exact(fd, buffer.data(), buffer.size());
    return buffer;
}

runtime::file::fd_closer_t file_t::open() const
{
    check_absolute();
    bool not_regular = false;
    runtime::file::fd_closer_t fd(runtime::file::open_regular(path_.c_str(), O_RDONLY, 0, not_regular));
    if (fd.get() == -1 && !not_regular && errno != ENOENT && errno != ENOTDIR && errno != ELOOP)
        throw_errno("open");
    return fd;
}

bool file_t::read(int fd, const bytes_callback_t& callback) const
{
    const std::string buffer = read_open_file(fd);
    return container_.read(buffer.data(), unsigned(buffer.size()), callback);
}

bool file_t::seal(const void* data, unsigned size)
{
    check_absolute();
    const fs::path dir = path_.parent_path();
    boost::system::error_code ec;
    if (fs::status(dir, ec).type() == fs::file_not_found) {
        cf_log(cf_log_t::Debug, [&] { return "Creating cache storage directory: " + quoted(dir); });
        if (::mkdir(dir.c_str(), 0700) == -1 && errno != EEXIST)
            throw_filesystem_error("create_directory", dir, errno_code());
    }
    if (!fs::is_directory(dir))
        throw_filesystem_error("status", dir, errno_code(ENOTDIR));
    const fs::file_status status = fs::status(path_, ec);
    if (status.type() == fs::file_not_found) {
        cf_log(cf_log_t::Debug, [&] { return "Creating cache storage file: " + quoted(path_); });
    } else if (status.type() != fs::regular_file) {
        throw_filesystem_error("status", path_, zv::make_error_code(zv::EC_NOT_A_REGULAR_FILE));
    }

    return container_.seal(data, size, sealed_);
}

void file_t::replace()
{
    // "store" itself changes only at the commit: a failed write leaves it,
    // and the temporary file goes with the writer.
    // The sealed bytes go with this write, whatever its end.
    const std::vector<uint8_t> sealed = std::move(sealed_);
    sealed_.clear();
    runtime::file::atomic_file_t out(path_.string(), 0600);
    out.write(sealed.data(), sealed.size());
    out.commit();
}

}  // namespace qe::cache
