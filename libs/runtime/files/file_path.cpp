#include "runtime/files/file_path.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "runtime/system/retry_eintr.hpp"
#include "runtime/errors/errno_text.hpp"
#include "runtime/errors/errno_guard.hpp"
#include "runtime/errors/exceptions.hpp"
#include "runtime/files/file_sys.hpp"
#include "runtime/process/process.hpp"

using namespace exceptions_namespace;

namespace runtime::file {

struct path_t::impl {
    runtime::path::parts_t parts;
    std::string name, extension, directory, full, label;
    struct stat status {};
    std::string digest, owner, target;
    struct stat link_status {};
    bool is_link = false;
    bool link_stale = true;
    bool status_stale = true;

    explicit impl(const runtime::path::parts_t& p)
        : parts(false, p),
          name(p.u_name().native()),
          extension(p.u_ext().native()),
          directory(p.u_dir().native()),
          full(p.u_full().native())
    {
    }
    impl(const impl& other)
        : parts(false, other.parts),
          name(other.name),
          extension(other.extension),
          directory(other.directory),
          full(other.full),
          label(other.label),
          status(other.status),
          digest(other.digest),
          owner(other.owner),
          target(other.target),
          link_status(other.link_status),
          is_link(other.is_link),
          link_stale(other.link_stale),
          status_stale(other.status_stale)
    {
    }

    void drop()
    {
        link_stale = true;
        is_link = false;
        digest.clear();
        owner.clear();
        target.clear();
    }
};

namespace {
}  // namespace

path_t::path_t() : impl_(std::make_unique<impl>(runtime::path::parts_t(false))) {}
path_t::path_t(const runtime::path::parts_t& parts) : impl_(std::make_unique<impl>(parts)) {}
path_t::path_t(const runtime::lstr_t& text) : path_t(runtime::path::parts_t(false, text)) {}
path_t::path_t(const runtime::lstr_t& name, const runtime::lstr_t& directory)
    : path_t(runtime::path::parts_t(false, directory, name))
{
}
path_t::path_t(const path_t& other) : impl_(std::make_unique<impl>(*other.impl_)) {}
path_t::path_t(path_t&& other) noexcept : impl_(std::move(other.impl_))
{
    try {
        other.impl_ = std::make_unique<impl>(runtime::path::parts_t(false));
    } catch (...) {
        std::terminate();
    }
}
path_t& path_t::operator=(const path_t& other)
{
    if (this != &other)
        impl_ = std::make_unique<impl>(*other.impl_);
    return *this;
}
path_t& path_t::operator=(path_t&& other) noexcept
{
    swap(other);
    return *this;
}
path_t::~path_t() = default;

path_t make_entry(const runtime::lstr_t& text) { return path_t(text); }

const char* path_t::c_path() const { return impl_->full.c_str(); }
const char* path_t::c_dir() const { return impl_->directory.c_str(); }
const char* path_t::c_name() const { return impl_->name.c_str(); }
const char* path_t::c_ext() const { return impl_->extension.c_str(); }
const std::string& path_t::path() const { return impl_->full; }
unicode::local::ustring_t path_t::u_path() const { return impl_->parts.u_full(); }
unicode::local::ustring_t path_t::u_dir() const { return impl_->parts.u_dir(); }
unicode::local::ustring_t path_t::u_name() const { return impl_->parts.u_name(); }
const runtime::path::parts_t& path_t::parts() const { return impl_->parts; }
const std::string& path_t::label() const { return impl_->label; }
void path_t::set_label(const std::string& text) { impl_->label = text; }

const struct stat* path_t::status() const
{
    if (!impl_->status_stale)
        return &impl_->status;
    impl_->drop();
    struct stat st {};
    if (retry_eintr([&] { return ::stat(impl_->full.c_str(), &st); }) != 0)
        return nullptr;
    impl_->status = st;
    impl_->status_stale = false;
    return &impl_->status;
}

bool path_t::exists() const { return status() != nullptr; }

namespace {
bool has_type(const struct stat* st, mode_t type) { return st && (st->st_mode & S_IFMT) == type; }
}  // namespace

bool path_t::is_file() const { return has_type(status(), S_IFREG); }
bool path_t::is_dir() const { return has_type(status(), S_IFDIR); }
bool path_t::is_chr() const { return has_type(status(), S_IFCHR); }
bool path_t::is_blk() const { return has_type(status(), S_IFBLK); }
bool path_t::is_fifo() const { return has_type(status(), S_IFIFO); }
bool path_t::is_sock() const { return has_type(status(), S_IFSOCK); }

bool path_t::is_link(struct stat* record) const
{
    if (impl_->link_stale) {
        struct stat st {};
        impl_->is_link = retry_eintr([&] { return ::lstat(impl_->full.c_str(), &st); }) == 0 && S_ISLNK(st.st_mode);
        impl_->link_status = st;
        impl_->link_stale = false;
    }
    if (impl_->is_link && record)
        *record = impl_->link_status;
    return impl_->is_link;
}

time_t path_t::atime() const { auto st = status(); return st ? st->st_atime : 0; }
time_t path_t::mtime() const { auto st = status(); return st ? st->st_mtime : 0; }
time_t path_t::ctime() const { auto st = status(); return st ? st->st_ctime : 0; }
uint64_t path_t::nlink() const { auto st = status(); return st ? st->st_nlink : 0; }
mode_t path_t::mode() const { auto st = status(); return st ? st->st_mode : 0; }
int64_t path_t::size() const { auto st = status(); return st ? static_cast<int64_t>(st->st_size) : -1; }
int64_t path_t::ino() const { auto st = status(); return st ? static_cast<int64_t>(st->st_ino) : -1; }
int64_t path_t::dev() const { auto st = status(); return st ? static_cast<int64_t>(st->st_dev) : -1; }

bool path_t::is_readable() const { return retry_eintr([&] { return ::access(impl_->full.c_str(), R_OK); }) == 0; }
bool path_t::is_writable() const { return retry_eintr([&] { return ::access(impl_->full.c_str(), W_OK); }) == 0; }
bool path_t::is_executable() const { return retry_eintr([&] { return ::access(impl_->full.c_str(), X_OK); }) == 0; }

const std::string& path_t::owner_name() const
{
    const struct stat* st = status();
    if (!st) {
        static const std::string unknown = "Unknown";
        return unknown;
    }
    if (impl_->owner.empty())
        runtime::process::append_owner(st->st_uid, st->st_gid, impl_->owner);
    return impl_->owner;
}

const std::string& path_t::md5_of_path() const
{
    if (impl_->digest.empty()) {
        unsigned char raw[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (!EVP_Digest(impl_->full.data(), impl_->full.size(), raw, &length, EVP_md5(), nullptr))
            api_exception::raise("unable to compute the MD5 digest of \"%s\"", impl_->full.c_str());
        static const char digits[] = "0123456789abcdef";
        for (unsigned i = 0; i < length; ++i) {
            impl_->digest += digits[raw[i] >> 4];
            impl_->digest += digits[raw[i] & 15];
        }
    }
    return impl_->digest;
}

const std::string& path_t::link_target() const
{
    if (impl_->target.empty() && is_link()) {
        const off_t size = impl_->link_status.st_size;
        impl_->target = read_link_at(AT_FDCWD, impl_->full.c_str(), size > 0 ? static_cast<size_t>(size) : 0);
    }
    return impl_->target;
}

void path_t::refresh()
{
    impl_->drop();
    impl_->status_stale = true;
}

void path_t::set_stat(const struct stat& record)
{
    impl_->status = record;
    impl_->status_stale = false;
}

void path_t::swap(path_t& other) noexcept { impl_.swap(other.impl_); }

void path_t::take(path_t& other) noexcept
{
    path_t fresh;
    impl_.swap(other.impl_);
    other.impl_.swap(fresh.impl_);
}

bool path_t::remove()
{
    refresh();
    struct stat st {};
    if (retry_eintr([&] { return ::lstat(impl_->full.c_str(), &st); }) != 0)
        return errno == ENOENT || errno == ENOTDIR ? (errno = 0, true) : false;
    const char* p = impl_->full.c_str();
    int r;
    if (S_ISDIR(st.st_mode)) {
        r = retry_eintr([&] { return ::rmdir(p); });
    } else {
        if (!S_ISLNK(st.st_mode) && !(st.st_mode & S_IWUSR))
            retry_eintr([&] { return ::chmod(p, (st.st_mode & 07777) | S_IWUSR); });
        r = retry_eintr([&] { return ::unlink(p); });
    }
    refresh();
    return r == 0;
}

path_t path_t::resolve_links() const
{
    if (!is_link())
        return *this;
    path_t current(*this);
    int budget = 16;
    while (current.is_link()) {
        if (--budget == 0)
            BUG_exception::raise("too many levels of symbolic links on \"%s\"", c_path());
        const std::string target = current.link_target();
        if (!target.empty() && target[0] == '/')
            current = path_t(runtime::lstr_t(target));
        else
            current = path_t(runtime::lstr_t(target), runtime::lstr_t(current.impl_->directory));
    }
    return current;
}

bool path_t::chmod(mode_t mode)
{
    const int r = retry_eintr([&] { return ::chmod(impl_->full.c_str(), mode); });
    return r == 0;
}

bool path_t::apply_times()
{
    const struct stat* st = status();
    timeval times[2] = {};
    if (st) {
        times[0].tv_sec = st->st_atime;
        times[1].tv_sec = st->st_mtime;
    }
    const int r = retry_eintr([&] { return ::utimes(impl_->full.c_str(), times); });
    {
        errno_guard_t guard;
        refresh();
    }
    return r == 0;
}

bool path_t::link_to(const char* name) const
{
    return retry_eintr([&] { return ::link(impl_->full.c_str(), name); }) == 0;
}

void path_t::read_blocks(const std::function<void(const char*, size_t)>& callback) const
{
    int fd = -1;
    open_for_read(fd, c_path());
    fd_closer_t closer(fd);
    file::read_blocks(fd, c_path(), callback);
}

void read_blocks(int fd, const char* path, const std::function<void(const char*, size_t)>& callback)
{
    constexpr size_t block = 32768;
    std::vector<char> buffer(block);
    uint64_t total = 0;
    // Blocks are filled before they are handed over, so that only the last
    // one is short: readers of a file header need it whole in the first.
    for (;;) {
        size_t filled = 0;
        while (filled < block) {
            const ssize_t n = sys_read(fd, buffer.data() + filled, block - filled);
            if (n == 0)
                break;
            if (n < 0)
                read_io_error_exception::raise("unable to read block %s:%s of file \"%s\" because of %s",
                                               std::to_string(total + filled).c_str(), "32768", path,
                                               errno_text(errno).c_str());
            filled += static_cast<size_t>(n);
        }
        if (filled == 0)
            return;
        total += filled;
        callback(buffer.data(), filled);
        if (filled < block)
            return;
    }
}

}  // namespace runtime::file
