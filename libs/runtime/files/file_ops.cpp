#include "runtime/files/file_ops.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <vector>

#include "runtime/files/atomic_file.hpp"
#include "runtime/files/dir.hpp"
#include "runtime/system/retry_eintr.hpp"
#include "runtime/errors/errno_text.hpp"
#include "runtime/errors/errno_guard.hpp"
#include "runtime/errors/exception_log.hpp"
#include "runtime/system/random_name.hpp"
#include "runtime/errors/exceptions.hpp"
#include "runtime/files/file_io.hpp"
#include "runtime/files/short_write.hpp"
#include "runtime/log/logging.hpp"

using namespace exceptions_namespace;
namespace logging = runtime::logging;

namespace runtime::file {

const std::string leaf_marker = ".zv-leaf-marker";

namespace {

void log_created(const char* dir)
{
    errno_guard_t guard;
    if (auto h = logging::is_logged(logging::SS_FILESYS, logging::LL_DEBUG3))
        logging::message(h, "Directory \"%s\" has been created successfully", dir);
}

constexpr uint64_t too_big = uint64_t(1) << 32;
constexpr size_t read_chunk = 1u << 30;

void create_parent_of(std::string& text, size_t end);

// mkdir of text[0, cut), creating its parents on ENOENT.
void mkdir_with_parents(std::string& text, size_t cut)
{
    const std::string prefix = text.substr(0, cut);
    if (retry_eintr([&] { return ::mkdir(prefix.c_str(), 0755); }) == 0) {
        log_created(prefix.c_str());
        return;
    }
    if (errno == ENOENT) {
        create_parent_of(text, cut);
        if (retry_eintr([&] { return ::mkdir(prefix.c_str(), 0755); }) == 0) {
            log_created(prefix.c_str());
            return;
        }
    }
    dir_create_exception::raise("unable to create directory <%s> because of %s", prefix.c_str(),
                                errno_text(errno).c_str());
}

// Creates the directory that text[0, end) lies in.
void create_parent_of(std::string& text, size_t end)
{
    size_t slash = end;
    while (slash > 1 && text[slash - 1] != '/')
        --slash;
    if (slash <= 1)
        dir_create_exception::raise("unable to create path because of parse failed");
    mkdir_with_parents(text, slash - 1);
}

// Raised while replacing a file: parent creation failures keep their text.
// Opens for appending, never through a symbolic link. An existing file keeps
// its mode; a new one gets the mode of the flags whatever the umask.
int open_append(const char* path, unsigned flags)
{
    int system = O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC;
    if (flags & write_sync)
        system |= O_SYNC;
    const mode_t mode = flags & write_private ? 0600 : 0644;
    bool created_dirs = false;
    for (;;) {
        int fd = retry_eintr([&] { return ::open(path, system); });
        if (fd != -1)
            return fd;
        if (errno == ENOENT) {
            fd = retry_eintr([&] { return ::open(path, system | O_CREAT | O_EXCL, mode); });
            if (fd != -1) {
                retry_eintr([&] { return ::fchmod(fd, mode); });
                return fd;
            }
            if (errno == EEXIST)
                continue;  // created by someone else in between: append to it
        }
        if (errno == ENOENT && (flags & write_create_dirs) && !created_dirs) {
            created_dirs = true;
            try {
                create_parent_dirs(path);
            } catch (const exceptions::impl::exception::shell& e) {
                const char* text = e.what();
                io_error_exception::raise_because(e, "unable to open file \"%s\" because of %s", path,
                                                  text && *text ? text : "Unknown error while create directory");
            }
            continue;
        }
        io_error_exception::raise("unable to open file \"%s\" because of %s", path, errno_text(errno).c_str());
    }
}

std::string directory_part(const char* path)
{
    const path_t p{runtime::lstr_t(path)};
    return *p.c_dir() ? std::string(p.c_dir()) : std::string(".");
}

[[noreturn]] void copy_failed(const char* source, const char* target, const std::string& reason)
{
    creat_io_error_exception::raise("unable to copy file \"%s\" -> \"%s\" because of %s", source, target,
                                    reason.c_str());
}

// The source of a copy: a path (dir AT_FDCWD, links followed as the caller
// names it), or a name inside an open directory, never through a link.
struct copy_source_t {
    int dir;
    const char* name;
    const char* text;  // for messages
};

// Hard link from source to a temporary name, renamed over the target.
bool link_over(const copy_source_t& source, const char* target)
{
    std::string temp = std::string(target) + ".tmp-";
    runtime::random_name(temp, 8, 8);
    if (retry_eintr([&] { return ::linkat(source.dir, source.name, AT_FDCWD, temp.c_str(), 0); }) != 0)
        return false;
    if (retry_eintr([&] { return ::rename(temp.c_str(), target); }) == 0)
        return true;
    errno_guard_t guard;
    ::unlink(temp.c_str());
    return false;
}

std::string free_path(const runtime::lstr_t& path, int tries, bool random)
{
    const std::string base = path.to_string();
    if (!exists(base.c_str()))
        return base;
    for (int i = 0; i < tries; ++i) {
        std::string candidate = base + ".";
        if (random)
            runtime::random_name(candidate, 8, 8);
        else
            candidate += std::to_string(i);
        if (!exists(candidate.c_str()))
            return candidate;
    }
    read_io_error_exception::raise("unable to create %s path \"%s\"", random ? "random" : "unique", base.c_str());
}

}  // namespace

void read_file(runtime::if_memreader_t& reader, const char* path, uint64_t offset, uint64_t size)
{
    int fd = -1;
    if (!sys_open(fd, path, of_read, 0)) {
        if (errno == ENOENT)
            noent_exception::raise("unable to open file \"%s\" because of %s", path, errno_text(errno).c_str());
        io_error_exception::raise("unable to open file \"%s\" because of %s", path, errno_text(errno).c_str());
    }
    fd_closer_t closer(fd);
    read_file(reader, fd, path, offset, size);
}

void read_file(runtime::if_memreader_t& reader, int fd, const char* path, uint64_t offset, uint64_t size)
{
    const int64_t length = sys_fsize(fd);
    if (length == -1)
        io_error_exception::raise("unable to get information about file \"%s\" because of %s", path,
                                  errno_text(errno).c_str());
    const uint64_t file_length = static_cast<uint64_t>(length);
    if (size == whole_file) {
        if (file_length >= too_big)
            io_error_exception::raise("file \"%s\" is too big to read", path);
        size = file_length;
    }
    if (offset != 0) {
        if (offset >= file_length)
            invalid_io_range_exception::raise("read start point is out of file \"%s\"", path);
        if (sys_seek(fd, static_cast<int64_t>(offset), SEEK_SET) == -1)
            io_error_exception::raise("unable to set file \"%s\" read pointer because of %s", path,
                                      errno_text(errno).c_str());
    }
    if (offset > file_length || size > file_length - offset)
        invalid_io_range_exception::raise("unable to read after end of file \"%s\"", path);
    char* destination = reader.extend(static_cast<size_t>(size));
    uint64_t done = 0;
    while (done < size) {
        const uint64_t left = size - done;
        const ssize_t n = sys_read(fd, destination + done, left < read_chunk ? left : read_chunk);
        if (n < 0)
            io_error_exception::raise("unable to read file \"%s\" because of %s", path, errno_text(errno).c_str());
        if (n == 0)
            invalid_io_range_exception::raise("short data has been readed from file \"%s\"", path);
        done += static_cast<uint64_t>(n);
    }
}

namespace {
template <typename Read>
void guarded(const char* path, const Read& read)
{
    try {
        read();
    } catch (const exceptions::impl::exception::shell&) {
        throw;
    } catch (const std::bad_alloc&) {
        io_error_exception::raise("unable to open file \"%s\" because of %s", path,
                                  "no enough memory to store entire file");
    } catch (const std::exception& e) {
        io_error_exception::raise("unable to open file \"%s\" because of %s", path, e.what());
    }
}
}  // namespace

void read_file_guarded(runtime::if_memreader_t& reader, const char* path, uint64_t offset, uint64_t size)
{
    guarded(path, [&] { read_file(reader, path, offset, size); });
}

void read_file_guarded(runtime::if_memreader_t& reader, int fd, const char* path, uint64_t offset, uint64_t size)
{
    guarded(path, [&] { read_file(reader, fd, path, offset, size); });
}

void write_file(const char* path, const runtime::lstr_t& data, unsigned flags)
{
    if (!(flags & write_append)) {
        write_atomic(path, data, flags & write_private ? 0600 : 0644, flags & write_create_dirs);
        return;
    }
    fd_closer_t closer(open_append(path, flags));
    errno = 0;
    const ssize_t n = sys_write_all(closer.get(), data.ptr, data.size());
    if (n < 0)
        io_error_exception::raise("unable to write into file \"%s\" because of %s", path, errno_text(errno).c_str());
    if (static_cast<size_t>(n) < data.size())
        io_error_exception::raise("short data has been written into file \"%s\" because of %s", path,
                                  errno_text(short_write_errno()).c_str());
    if ((flags & write_sync) && retry_eintr([&] { return ::fsync(closer.get()); }) == -1)
        io_error_exception::raise("unable to synchronize file \"%s\" because of %s", path, errno_text(errno).c_str());
}

int create_path(const runtime::lstr_t& path, mode_t mode)
{
    if (path.empty()) {
        errno_guard_t guard;
        if (auto h = logging::is_logged(logging::SS_FILESYS, logging::LL_WARNING))
            logging::message(h, "Unable to create path to file when path is empty");
        return -1;
    }
    const std::string_view text = path.view();
    if (text.find_first_of("/\\") == std::string_view::npos)
        return 0;
    std::string prefix;
    std::string_view rest = text;
    if (text[0] == '/') {
        if (text.size() == 1)
            return 0;
        prefix = "/";
        rest.remove_prefix(1);
    }
    std::vector<std::string_view> pieces;
    while (!rest.empty()) {
        const size_t cut = rest.find('/');
        const std::string_view piece = rest.substr(0, cut);
        if (!piece.empty())
            pieces.push_back(piece);
        if (cut == std::string_view::npos)
            break;
        rest.remove_prefix(cut + 1);
    }
    if (pieces.empty())
        return 0;
    pieces.pop_back();
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0)
            prefix += '/';
        prefix += pieces[i];
        if (retry_eintr([&] { return ::access(prefix.c_str(), F_OK); }) == 0)
            continue;
        if (retry_eintr([&] { return ::mkdir(prefix.c_str(), mode); }) == 0) {
            log_created(prefix.c_str());
            continue;
        }
        if (errno != EEXIST)
            return -1;
    }
    return 0;
}

int create_path(const std::string& path, mode_t mode) { return create_path(runtime::lstr_t(path), mode); }
int create_path(const path_t& path, mode_t mode) { return create_path(runtime::lstr_t(path.path()), mode); }

void create_parent_dirs(const char* path)
{
    std::string text(path ? path : "");
    create_parent_of(text, text.size());
}

int create_dir(const runtime::lstr_t& dir, mode_t mode)
{
    const path_t leaf(runtime::lstr_t(leaf_marker), dir);
    return create_path(leaf, mode);
}
int create_dir(const char* dir, mode_t mode) { return create_dir(runtime::lstr_t(dir), mode); }
int create_dir(const path_t& dir, mode_t mode) { return create_dir(runtime::lstr_t(dir.path()), mode); }

namespace {

void copy_from(const copy_source_t& from, const char* target, bool overwrite, bool allow_link, bool create_dirs,
               bool source_gzip, bool target_gzip)
{
    const char* source = from.text;
    if (exists(target) && !overwrite)
        copy_failed(source, target, "target already exists");
    // A file is replaced atomically below; a directory cannot be renamed
    // over, so it goes first with everything in it.
    struct stat st {};
    if (overwrite && ::lstat(target, &st) == 0 && S_ISDIR(st.st_mode))
        remove(target, true);
    if (!exists(directory_part(target).c_str())) {
        if (!create_dirs)
            copy_failed(source, target, "target folder not exists");
        if (create_path(runtime::lstr_t(target), 0755) == -1)
            copy_failed(source, target, "unable to create target folder because of " + errno_text(errno));
    }
    if (allow_link && source_gzip == target_gzip && link_over(from, target))
        return;
    if (source_gzip && target_gzip)
        source_gzip = target_gzip = false;

    atomic_file_t out(target, 0644);
    file_io_t sink{runtime::lstr_t(target)};
    const int fd = ::fcntl(out.fd(), F_DUPFD_CLOEXEC, 3);
    if (fd == -1)
        copy_failed(source, target, errno_text(errno));
    sink.attach_created(fd, target_gzip);
    const auto write = [&](const char* data, size_t n) { sink.write(data, n); };
    if (from.dir != AT_FDCWD) {
        int in = -1;
        open_for_read_at(in, from.dir, from.name, source);
        fd_closer_t closer(in);
        read_blocks(in, source, write);
    } else if (!source_gzip) {
        path_t{runtime::lstr_t(source)}.read_blocks(write);
    } else {
        file_io_t in{runtime::lstr_t(source)};
        in.open(true);
        constexpr size_t block = 32768;
        std::vector<char> buffer(block);
        for (;;) {
            int64_t count = 0;
            in.read(buffer.data(), block, &count);
            if (count < 0)
                io_error_exception::raise("unable to read data from file \"%s\"", source);
            sink.write(buffer.data(), static_cast<size_t>(count));
            if (count < static_cast<int64_t>(block))
                break;
        }
    }
    sink.finish();
    out.commit();
}

}  // namespace

void copy_file(const char* source, const char* target, bool overwrite, bool allow_link, bool create_dirs,
               bool source_gzip, bool target_gzip)
{
    copy_from({AT_FDCWD, source, source}, target, overwrite, allow_link, create_dirs, source_gzip, target_gzip);
}

void copy_file_at(int dir, const char* name, const char* source, const char* target, bool overwrite,
                  bool allow_link, bool create_dirs)
{
    copy_from({dir, name, source}, target, overwrite, allow_link, create_dirs, false, false);
}

void rename(const char* from, const char* to)
{
    path_t entry{runtime::lstr_t(from)};
    if (!entry.move_to(to))
        read_io_error_exception::raise("unable to rename \"%s\" to \"%s\" because of %s", from, to,
                                       errno_text(errno).c_str());
}

namespace {

// Inlined, so that the logged stack begins at the caller of `remove`.
[[gnu::always_inline]] inline void log_removal_failure(const path_t& entry, const std::exception* e)
{
    errno_guard_t guard;
    exceptions::log_exception(0, logging::SS_FILESYS, "Unable to remove file \"%s\" because of %s", entry.c_path(), e);
}

}  // namespace

void remove(path_t& entry, bool quiet)
{
    try {
        if (!entry.is_link() && entry.is_dir())
            runtime::dir::remove_old(entry.c_path(), false, true, 0);
        else if (!entry.remove())
            remove_io_error_exception::raise("unable to remove file \"%s\" because of %s", entry.c_path(),
                                             errno_text(errno).c_str());
        entry.refresh();
    } catch (const std::exception& e) {
        entry.refresh();
        if (!quiet)
            throw;
        log_removal_failure(entry, &e);
    } catch (...) {
        entry.refresh();
        if (!quiet)
            throw;
        log_removal_failure(entry, nullptr);
    }
}

void remove(const char* path, bool quiet)
{
    path_t entry{runtime::lstr_t(path)};
    remove(entry, quiet);
}

std::string random_path(const runtime::lstr_t& path, int tries) { return free_path(path, tries, true); }
std::string random_path(const path_t& path, int tries) { return random_path(runtime::lstr_t(path.path()), tries); }
std::string unique_path(const runtime::lstr_t& path, int tries) { return free_path(path, tries, false); }
std::string unique_path(const path_t& path, int tries) { return unique_path(runtime::lstr_t(path.path()), tries); }

bool path_t::move_to(const char* target)
{
    refresh();
    if (create_path(runtime::lstr_t(target), 0755) == -1)
        return false;
    if (retry_eintr([&] { return ::rename(c_path(), target); }) == 0) {
        refresh();
        return true;
    }
    if (is_dir())
        return false;
    // Another file system: copy through an atomic writer, so a failed copy
    // leaves any old target as it was, then remove the source.
    try {
        int fd = -1;
        if (!sys_open(fd, c_path(), of_read, 0))
            return false;
        fd_closer_t closer(fd);
        struct stat st {};
        if (::fstat(fd, &st) != 0)
            return false;
        atomic_file_t out(target, st.st_mode & 07777);
        constexpr size_t block = 32768;
        std::vector<char> buffer(block);
        for (;;) {
            const ssize_t n = sys_read(fd, buffer.data(), block);
            if (n < 0)
                return false;
            if (n == 0)
                break;
            out.write(buffer.data(), static_cast<size_t>(n));
        }
        out.commit();
    } catch (const exceptions::impl::exception::shell&) {
        return false;
    }
    return remove();
}

bool path_t::write(const runtime::lstr_t& text)
{
    if (create_path(runtime::lstr_t(path()), 0755) == -1)
        return false;
    try {
        const mode_t mode = exists() ? (this->mode() & 07777) : 0644;
        write_atomic(path(), text, mode);
    } catch (const exceptions::impl::exception::shell&) {
        refresh();
        return false;
    }
    refresh();
    return true;
}

void path_t::read(std::string& out, uint64_t offset, uint64_t size) const
{
    runtime::str_memreader_t reader(out);
    read_file_guarded(reader, c_path(), offset, size);
}

}  // namespace runtime::file

namespace runtime {

std::string& read_file(std::string& out, const char* path)
{
    int fd = -1;
    if (!file::sys_open(fd, path, file::of_read, 0))
        exceptions_namespace::io_error_exception::raise("unable to open file \"%s\" for read because of %s", path,
                                                        errno_text(errno).c_str());
    file::fd_closer_t closer(fd);
    char buffer[4096];
    for (;;) {
        const ssize_t n = file::sys_read(fd, buffer, sizeof buffer);
        if (n < 0)
            exceptions_namespace::io_error_exception::raise("unable to read file \"%s\" because of %s", path,
                                                            errno_text(errno).c_str());
        if (n == 0)
            return out;
        out.append(buffer, static_cast<size_t>(n));
    }
}

}  // namespace runtime
