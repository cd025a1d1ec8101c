#include "agent/base/sqlite/file_scope.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <sqlite3.h>
#include <string_view>

#include "runtime/system/retry_eintr.hpp"

namespace qe::sqlite {

namespace {
thread_local file_scope_t* current_scope = nullptr;
}  // namespace

// The replaced system call and the one it replaces.
struct checked_open_t {
    using call_t = int (*)(const char*, int, int);
    static inline call_t system_open = nullptr;

    static int open(const char* path, int flags, int mode)
    {
        return current_scope ? current_scope->open_here(path, flags, static_cast<mode_t>(mode))
                             : system_open(path, flags, mode);
    }
};

file_scope_t::file_scope_t(const std::string& path) : path_(path), previous_(current_scope)
{
    const std::size_t slash = path.rfind('/');
    name_ = slash == std::string::npos ? path : path.substr(slash + 1);
    // As SQLite names the directory it opens for its fsync.
    dir_path_ = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    dir_.reset(runtime::retry_eintr([&] { return ::open(dir_path_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); }));
    dir_error_ = errno;
    current_scope = this;
}

file_scope_t::~file_scope_t()
{
    // Taken out of the thread's chain of scopes wherever it stands in it.
    file_scope_t** link = &current_scope;
    while (*link && *link != this)
        link = &(*link)->previous_;
    if (*link)
        *link = previous_;
}

const file_scope_t* file_scope_t::current() { return current_scope; }

int file_scope_t::open_here(const char* path, int flags, mode_t mode)
{
    // Made anew by SQLite itself: no file that was there can be opened so.
    if ((flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL)) {
        bool not_regular = false;
        return runtime::file::open_regular(path, flags, mode, not_regular);
    }
    if (dir_.get() < 0) {
        errno = dir_error_;
        return -1;
    }
    const std::string_view wanted(path);
    if (wanted == dir_path_)
        return runtime::retry_eintr(
            [&] { return ::openat(dir_.get(), ".", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
    static constexpr std::string_view beside[] = {"", "-journal", "-wal", "-shm"};
    const auto suffix = std::find_if(std::begin(beside), std::end(beside), [&](std::string_view s) {
        return wanted.size() == path_.size() + s.size() && wanted.starts_with(path_) && wanted.ends_with(s);
    });
    if (suffix == std::end(beside)) {
        errno = EACCES;
        return -1;
    }
    bool not_regular = false;
    const std::string name = name_ + std::string(*suffix);
    const int fd = runtime::file::open_regular_at(dir_.get(), name.c_str(), flags, mode, not_regular);
    if (fd == -1 && suffix == std::begin(beside) && (not_regular || errno == ELOOP))
        refused_ = true;
    return fd;
}

namespace {

// Registers the checked file system; null when this SQLite cannot have it.
// The table of system calls is not guarded: it is changed once, before main,
// while no other thread uses SQLite. Never unregistered nor freed.
const char* install_checked_vfs()
{
    sqlite3_vfs* unix_vfs = sqlite3_vfs_find("unix");
    if (!unix_vfs || unix_vfs->iVersion < 3 || !unix_vfs->xGetSystemCall || !unix_vfs->xSetSystemCall)
        return nullptr;
    checked_open_t::system_open = reinterpret_cast<checked_open_t::call_t>(unix_vfs->xGetSystemCall(unix_vfs, "open"));
    if (!checked_open_t::system_open ||
        unix_vfs->xSetSystemCall(unix_vfs, "open", reinterpret_cast<sqlite3_syscall_ptr>(&checked_open_t::open)) !=
            SQLITE_OK)
        return nullptr;
    auto* vfs = new sqlite3_vfs(*unix_vfs);
    vfs->zName = "zv-checked";
    vfs->pNext = nullptr;
    // Full names as given: the database's, and those SQLite derives from it,
    // are what the scope knows.
    vfs->xFullPathname = [](sqlite3_vfs*, const char* name, int size, char* out) {
        const std::size_t length = std::strlen(name);
        if (length >= static_cast<std::size_t>(size))
            return SQLITE_CANTOPEN;
        std::memcpy(out, name, length + 1);
        return SQLITE_OK;
    };
    return sqlite3_vfs_register(vfs, 0) == SQLITE_OK ? vfs->zName : nullptr;
}

const char* const checked_vfs = install_checked_vfs();

}  // namespace

const char* checked_vfs_name() { return checked_vfs; }

}  // namespace qe::sqlite
