#include "proto/sftp/vfs_handles.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "network/queue/requests.hpp"
#include "proto/sftp/errors.hpp"
#include "runtime/errors/errno_text.hpp"
#include "runtime/files/file_sys.hpp"
#include "runtime/process/process.hpp"
#include "runtime/process/switches.hpp"
#include "runtime/system/retry_eintr.hpp"
#include "runtime/time/timestamp.hpp"
#include "runtime/unicode/charset.hpp"

namespace network::proto::sftp::vfs {

using network::proto::exceptions_namespace::sftp_error;

namespace {

const char* const handle_class = "network::proto::sftp::vfs::handle";

// EXDEV comes only from a path that would leave its tree.
std::string system_text(int e) { return e == EXDEV ? "leads out of its root" : std::strerror(e); }

// The id the kernel shows for an owner unmapped in the process's user
// namespace; no capability overrides the permissions of such a file.
constexpr uid_t overflow_id = 65534;

// Whether the process's access test passes whatever the permission bits say
// (effective root with both DAC override capabilities).
bool overrides_permissions()
{
    if (::geteuid() != 0)
        return false;
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0)
        return false;
    const uint32_t wanted = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);
    return (data[0].effective & wanted) == wanted;
}

// The entry's own stat data; `flags` gets the attributes that make its
// access differ from its mode (immutable, a mount's root), or all ones when
// the file system cannot tell.
bool own_stat(int dir, const char* name, struct stat& st, uint64_t& flags)
{
    struct statx x {};
    if (::statx(dir, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_BASIC_STATS, &x) != 0)
        return false;
    constexpr uint64_t special = STATX_ATTR_IMMUTABLE | STATX_ATTR_MOUNT_ROOT;
    flags = (x.stx_attributes_mask & special) == special ? x.stx_attributes & special : ~uint64_t(0);
    st = {};
    st.st_dev = makedev(x.stx_dev_major, x.stx_dev_minor);
    st.st_ino = x.stx_ino;
    st.st_mode = x.stx_mode;
    st.st_nlink = x.stx_nlink;
    st.st_uid = x.stx_uid;
    st.st_gid = x.stx_gid;
    st.st_rdev = makedev(x.stx_rdev_major, x.stx_rdev_minor);
    st.st_size = off_t(x.stx_size);
    st.st_blksize = blksize_t(x.stx_blksize);
    st.st_blocks = blkcnt_t(x.stx_blocks);
    st.st_atim = {time_t(x.stx_atime.tv_sec), long(x.stx_atime.tv_nsec)};
    st.st_mtim = {time_t(x.stx_mtime.tv_sec), long(x.stx_mtime.tv_nsec)};
    st.st_ctim = {time_t(x.stx_ctime.tv_sec), long(x.stx_ctime.tv_nsec)};
    return true;
}

// The bytes of read buffers a file handle keeps, enough for the replies of
// a window of requests that are still on their way.
constexpr size_t kept_bytes = 1024 * 1024;

uint32_t digits(uint64_t v)
{
    uint32_t n = 1;
    while (v >= 10)
        v /= 10, ++n;
    return n;
}

char type_char(const struct stat* followed, const struct stat& own)
{
    if (followed && S_ISDIR(followed->st_mode))
        return 'd';
    if (followed && S_ISREG(followed->st_mode))
        return '-';
    switch (own.st_mode & S_IFMT) {
    case S_IFLNK:
        return 'l';
    case S_IFCHR:
        return 'c';
    case S_IFBLK:
        return 'b';
    case S_IFIFO:
        return 'f';
    case S_IFSOCK:
        return 's';
    case S_IFDIR:
        return 'd';
    case S_IFREG:
        return '-';
    }
    return '?';
}

std::string local_time_text(time_t seconds)
{
    const int64_t ticks = int64_t(seconds) * 100000000 + INT64_C(6213559680000000000);
    return runtime::localtime_t(runtime::timestamp_t(ticks)).to_text(false);
}

void seek(int fd, uint64_t offset)
{
    if (::lseek(fd, off_t(offset), SEEK_SET) == -1)
        sftp_error::raise("unable to lseek because of %s", system_text(errno).c_str());
}

}  // namespace

handle::handle() { debug("VFS: handle %p ctor: %s", static_cast<void*>(this), handle_class); }
handle::~handle() { debug("VFS: handle %p dtor: %s ", static_cast<void*>(this), handle_class); }

bool handle::next(name_t&)
{
    runtime::pure_virtual_called("virtual bool network::proto::sftp::vfs::handle::next(network::proto::sftp::name_t&)");
}
network::request_queue handle::read(uint64_t, uint32_t)
{
    runtime::pure_virtual_called(
        "virtual network::request_queue network::proto::sftp::vfs::handle::read(uint64_t, uint32_t)");
}
void handle::write(uint64_t, const runtime::lstr_t&)
{
    runtime::pure_virtual_called(
        "virtual void network::proto::sftp::vfs::handle::write(uint64_t, const runtime::lstr_t&)");
}
void handle::fstat(attributes_t&)
{
    runtime::pure_virtual_called(
        "virtual void network::proto::sftp::vfs::handle::fstat(network::proto::sftp::attributes_t&)");
}

file_handle::file_handle(int descriptor, std::string client_path) : fs_handle(std::move(client_path)), fd(descriptor)
{
}

file_handle::~file_handle()
{
    if (fd != -1)
        ::close(fd);
}

void file_handle::refuse_protected()
{
    // A descriptor's device and inode never change: one fstat serves every look.
    if (!refused_ && !known_ && fd != -1)
        known_ = ::fstat(fd, &own_) == 0;
    if (!refused_ && known_)
        refused_ = is_protected(own_);
    if (refused_)
        sftp_error::raise("%s: %s", path.c_str(), std::strerror(EACCES));
}

std::shared_ptr<char[]> file_handle::buffer_for(uint32_t length)
{
    // While a reply is queued it holds a reference; the replies of one
    // session end on its io thread.
    for (buffer_t& b : buffers_)
        if (b.data.use_count() == 1 && b.size >= length) {
            std::atomic_thread_fence(std::memory_order_acquire);
            return b.data;
        }
    buffer_t fresh{std::make_shared_for_overwrite<char[]>(length), length};
    const auto idle =
        std::find_if(buffers_.begin(), buffers_.end(), [](const buffer_t& b) { return b.data.use_count() == 1; });
    if (idle != buffers_.end()) {
        kept_ -= idle->size;  // too small for this request
        buffers_.erase(idle);
    }
    if (kept_ + length <= kept_bytes) {
        buffers_.push_back(fresh);
        kept_ += length;
    }
    return fresh.data;
}

network::request_queue file_handle::read(uint64_t offset, uint32_t length)
{
    refuse_protected();
    seek(fd, offset);
    if (!length)
        return {};
    std::shared_ptr<char[]> buffer = buffer_for(length);
    const ssize_t n = runtime::file::sys_read_all(fd, buffer.get(), length);
    if (n < 0)
        sftp_error::raise("unable to read because of %s", system_text(errno).c_str());
    if (n == 0)
        return {};
    return network::impl::make_request_from_sptr(std::move(buffer), size_t(n));
}

void file_handle::write(uint64_t offset, const runtime::lstr_t& data)
{
    refuse_protected();
    seek(fd, offset);
    size_t done = 0;
    while (done < data.size()) {
        const size_t part = std::min<size_t>(data.size() - done, INT_MAX);
        const ssize_t n = runtime::file::sys_write(fd, data.ptr + done, part);
        if (n < 0)
            sftp_error::raise("unable to write because of %s", system_text(errno).c_str());
        done += size_t(n);
    }
}

void file_handle::fstat(attributes_t& a)
{
    struct stat st {};
    if (runtime::retry_eintr([&] { return ::fstat(fd, &st); }) != 0)
        sftp_error::raise("unable to fstat because of %s", system_text(errno).c_str());
    a.set_size(uint64_t(st.st_size));
    a.set_permissions(uint32_t(st.st_mode) & 0xFFFF);
    a.set_times(uint32_t(st.st_atime), uint32_t(st.st_mtime));
}

dir_handle::dir_handle(sh_tree_t tree, std::string relative, std::string client_path)
    : fs_handle(std::move(client_path)), tree_(std::move(tree)), relative_(std::move(relative))
{
    const int fd = tree_->open(relative_, O_RDONLY | O_DIRECTORY);
    if (fd == -1) {
        error_ = errno;
        return;
    }
    dir_fd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    DIR* dir = dir_fd_ == -1 ? nullptr : ::fdopendir(fd);
    if (!dir) {
        error_ = errno;
        ::close(fd);
        return;
    }
    struct statvfs mount {};
    struct stat self {};
    privileged_ = ::fstatvfs(dir_fd_, &mount) == 0 && ::fstat(dir_fd_, &self) == 0 && overrides_permissions();
    read_only_ = mount.f_flag & ST_RDONLY;
    no_exec_ = mount.f_flag & ST_NOEXEC;
    errno = 0;
    while (const struct dirent* d = ::readdir(dir)) {
        if (!std::strcmp(d->d_name, ".") || !std::strcmp(d->d_name, ".."))
            continue;
        entry_t e;
        e.name = d->d_name;
        uint64_t flags = 0;
        e.has_own = own_stat(dir_fd_, d->d_name, e.own, flags);
        if (e.has_own) {
            e.plain = privileged_ && !flags && e.own.st_dev == self.st_dev &&
                      (S_ISREG(e.own.st_mode) || S_ISDIR(e.own.st_mode)) && e.own.st_uid != overflow_id &&
                      e.own.st_gid != overflow_id;
            owner_width_ = std::max(owner_width_, uint32_t(owner_name(e.own.st_uid).size()));
            size_width_ = std::max(size_width_, digits(uint64_t(e.own.st_size)));
        }
        listing_.push_back(std::move(e));
    }
    ::closedir(dir);
}

dir_handle::~dir_handle()
{
    if (dir_fd_ != -1)
        ::close(dir_fd_);
}

const std::string& dir_handle::owner_name(uid_t uid) const
{
    const auto [at, added] = owners_.try_emplace(uid);
    if (added && !runtime::process::find_user_name(uint32_t(uid), at->second))
        at->second = "Unknown";
    return at->second;
}

std::string dir_handle::access_of(const entry_t& e, bool followed) const
{
    if (e.plain) {
        const bool dir = S_ISDIR(e.own.st_mode);
        const bool exec = dir || ((e.own.st_mode & 0111) && !no_exec_);
        return {'r', read_only_ ? '-' : 'w', exec ? 'x' : '-'};
    }
    // Through links only where they stay below the root.
    const int flags = AT_EACCESS | (followed ? 0 : AT_SYMLINK_NOFOLLOW);
    auto may = [&](int mode, char yes) {
        return ::faccessat(dir_fd_, e.name.c_str(), mode, flags) == 0 ? yes : '-';
    };
    return {may(R_OK, 'r'), may(W_OK, 'w'), may(X_OK, 'x')};
}

bool dir_handle::next(name_t& out)
{
    if (done_)
        return false;
    if (error_) {
        debug("VFS: %s/%s: %s", path.c_str(), tree_->host_path(relative_).c_str(), system_text(error_).c_str());
        done_ = true;
        sftp_error::raise("%s: %s", path.c_str(), system_text(error_).c_str());
    }
    if (position_ >= listing_.size()) {
        debug("VFS: %s", "dir is empty");
        done_ = true;
        return false;
    }
    const entry_t& e = listing_[position_++];
    // Only a link needs a second look: whether it leads somewhere below the root.
    struct stat followed = e.own;
    bool has_followed = e.has_own;
    if (e.has_own && S_ISLNK(e.own.st_mode))
        has_followed = tree_->stat(relative_.empty() ? e.name : relative_ + "/" + e.name, followed, true);
    std::string line;
    if (e.has_own) {
        std::string target;
        if (S_ISLNK(e.own.st_mode))
            target = " -> " + runtime::file::read_link_at(dir_fd_, e.name.c_str(), size_t(e.own.st_size));
        const std::string access = access_of(e, has_followed);
        char buffer[64];
        const int n = std::snprintf(buffer, sizeof buffer, "%c%s %3u ",
                                    type_char(has_followed ? &followed : nullptr, e.own), access.c_str(),
                                    unsigned(e.own.st_nlink));
        line.assign(buffer, size_t(n));
        std::string owner = owner_name(e.own.st_uid);
        owner.resize(std::max<size_t>(owner.size(), owner_width_), ' ');
        line += owner;
        const std::string size = std::to_string(uint64_t(e.own.st_size));
        line += ' ' + std::string(size_width_ > size.size() ? size_width_ - size.size() : 0, ' ') + size;
        line += ' ' + local_time_text(e.own.st_mtime) + ' ' + e.name + target;
    } else {
        line = "???? " + e.name;
    }
    out.filename = unicode::local::native_to_utf8(e.name);
    out.longname = unicode::local::native_to_utf8(line);
    // A link that leads out of the root is described by itself.
    fill_attributes(has_followed ? &followed : e.has_own ? &e.own : nullptr, out.attrs);
    return true;
}

uint32_t handles::capacity()
{
    static const uint32_t n = uint32_t(runtime::switches::number("ZRVCSD_SFTP_AGENT_VFS_FILES"));
    return n;
}

handles::handles() : slots_(capacity()), free_((capacity() + 63) / 64, 0)
{
    for (uint32_t i = 0; i < capacity(); ++i)
        free_[i / 64] |= uint64_t(1) << (i % 64);
}

handles::~handles() = default;

std::string handles::open(std::unique_ptr<handle> h, const std::string& path, bool directory)
{
    if (!h)
        sftp_error::raise("invalid handle reference");
    uint32_t index = 0;
    {
        runtime::syncers::spinlock::guard_t guard(lock_);
        size_t block = 0;
        while (block < free_.size() && !free_[block])
            ++block;
        if (block == free_.size()) {
            guard.release();
            sftp_error::raise("too many opened files");
        }
        const int bit = __builtin_ctzll(free_[block]);
        free_[block] &= ~(uint64_t(1) << bit);
        index = uint32_t(block * 64 + size_t(bit));
        slots_[index] = std::move(h);
    }
    const std::string text = std::to_string(index);
    debug("VFS: open: handle=%s for %s \"%s\"", text.c_str(), directory ? "directory" : "file", path.c_str());
    return text;
}

uint32_t handles::index(const std::string& text) const
{
    const uint32_t i = runtime::lstr_t(text).to_number<uint32_t>(0);
    if (i >= capacity())
        sftp_error::raise("invalid handle");
    return i;
}

handle* handles::find(const std::string& text)
{
    runtime::syncers::spinlock::guard_t guard(lock_);
    const uint32_t i = index(text);
    if (free_[i / 64] & (uint64_t(1) << (i % 64)))
        return nullptr;
    return slots_[i].get();
}

handle& handles::get(const std::string& text)
{
    handle* h = find(text);
    if (!h)
        sftp_error::raise("invalid handle value");
    return *h;
}

void handles::close(const std::string& text)
{
    std::unique_ptr<handle> taken;
    bool was_free;
    {
        runtime::syncers::spinlock::guard_t guard(lock_);
        const uint32_t i = index(text);
        const uint64_t bit = uint64_t(1) << (i % 64);
        was_free = free_[i / 64] & bit;
        free_[i / 64] |= bit;
        taken = std::move(slots_[i]);
    }
    taken.reset();
    debug("VFS: close: handle=%s was %s", text.c_str(), was_free ? "closed" : "opened");
}

}  // namespace network::proto::sftp::vfs
