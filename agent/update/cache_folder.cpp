#include "agent/update/cache_folder.hpp"

#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

#include "agent/base/utils.hpp"
#include "frame/app/error_category.hpp"
#include "frame/app/system_errors.hpp"
#include "frame/log/agent_log.hpp"
#include "runtime/files/dir.hpp"
#include "runtime/files/file_sys.hpp"

namespace qe::update {
namespace {

// Calls `visit` with each entry's name and lstat record; false when the
// directory is missing.
bool for_each_entry(const std::string& dir, const std::function<void(int, const char*, const struct stat&)>& visit)
{
    int fd;
    do
        fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        if (errno == ENOENT)
            return false;
        throw errno_error("open");
    }
    const runtime::file::fd_closer_t closer(fd);
    const runtime::dir::listing_t listing(fd, dir);
    if (!listing.error().empty())
        throw boost::system::system_error(zv::make_error_code(zv::EC_IO_ERROR), listing.error());
    for (const auto& entry : listing.entries()) {
        struct stat st {};
        if (::fstatat(fd, entry->c_name(), &st, AT_SYMLINK_NOFOLLOW) == 0)
            visit(fd, entry->c_name(), st);
    }
    return true;
}

std::string joined(const std::string& dir, const char* name) { return dir + "/" + name; }

}  // namespace

uint64_t held_bytes(const std::string& dir, const std::set<std::string>& except)
{
    uint64_t total = 0;
    const auto count = [&total](runtime::file::path_t& entry) {
        if (!entry.is_link() && entry.is_file())
            total += static_cast<uint64_t>(entry.size());
    };
    for_each_entry(dir, [&](int, const char* name, const struct stat& st) {
        if (except.count(name))
            return;
        if (S_ISREG(st.st_mode))
            total += static_cast<uint64_t>(st.st_size);
        else if (S_ISDIR(st.st_mode))
            runtime::dir::walk(joined(dir, name).c_str(), false, count, [](runtime::file::path_t&) {});
    });
    return total;
}

std::vector<std::string> remove_unowned(const std::string& dir, const std::set<std::string>& kept)
{
    std::vector<std::string> removed;
    for_each_entry(dir, [&](int fd, const char* name, const struct stat& st) {
        if (S_ISREG(st.st_mode) && kept.count(name))
            return;
        const std::string path = joined(dir, name);
        if (S_ISDIR(st.st_mode)) {
            runtime::dir::remove_old(path.c_str(), false, false, 0);
            struct stat after {};
            if (::fstatat(fd, name, &after, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT)
                removed.push_back(path);
        } else if (::unlinkat(fd, name, 0) == 0) {
            removed.push_back(path);
        }
    });
    return removed;
}

void remove_files(const std::vector<std::string>& paths)
{
    for (const auto& path : paths) {
        cf_log(cf_log_t::Debug, [&] { return "Removing: " + qe::utils::path_quoted(path); });
        ::unlink(path.c_str());
    }
}

}  // namespace qe::update
