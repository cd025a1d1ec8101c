#include "runtime/files/file_io.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <climits>

#include "runtime/files/atomic_file.hpp"
#include "runtime/system/retry_eintr.hpp"
#include "runtime/errors/errno_text.hpp"
#include "runtime/errors/errno_guard.hpp"
#include "runtime/errors/exception_log.hpp"
#include "runtime/errors/exceptions.hpp"
#include "runtime/files/file_ops.hpp"
#include "runtime/files/file_path.hpp"
#include "runtime/files/file_sys.hpp"
#include "runtime/log/logging.hpp"
#include "runtime/compress/zstream.hpp"

using namespace exceptions_namespace;
namespace logging = runtime::logging;

namespace runtime {

namespace {

// Close failures are logged, never raised.
void log_close_failure(const exceptions::impl::exception::shell& e)
{
    errno_guard_t guard;
    exceptions::log_exception(0, logging::SS_FILESYS, "%s", &e);
}

constexpr size_t max_transfer = 1u << 30;

class io_plain_t final : public file_io_impl_t {
public:
    io_plain_t(const std::string* name, int fd, file_io_t* owner) : name_(name), fd_(fd), owner_(owner) {}
    ~io_plain_t() override { close(); }

    void flush() override
    {
        if (fd_ != -1)
            retry_eintr([&] { return ::fsync(fd_); });
    }

    void write_data(const void* buffer, size_t length) override
    {
        if (fd_ == -1)
            BUG_exception::raise("unable to write into closed file \"%s\"", name_->c_str());
        scope_exit_t close_on_failure([this] { owner_->close(); });
        const ssize_t n = file::sys_write_all(fd_, buffer, length);
        if (n < 0 || static_cast<size_t>(n) < length)
            write_io_error_exception::raise("unable to write into plain file \"%s\" because of %s", name_->c_str(),
                                            errno_text(n < 0 ? errno : ENOSPC).c_str());
        close_on_failure.release();
    }

    void read_data(void* buffer, size_t length, int64_t* count) override
    {
        if (fd_ == -1)
            BUG_exception::raise("unable to read from closed plain file \"%s\"", name_->c_str());
        scope_exit_t close_on_failure([this] { owner_->close(); });
        size_t done = 0;
        while (done < length) {
            const ssize_t n = file::sys_read(fd_, static_cast<char*>(buffer) + done,
                                             length - done < max_transfer ? length - done : max_transfer);
            if (n < 0) {
                if (count) {
                    *count = -1;
                    return;
                }
                read_io_error_exception::raise("unable to read from plain file \"%s\" because of %s",
                                               name_->c_str(), errno_text(errno).c_str());
            }
            if (n == 0)
                break;
            done += static_cast<size_t>(n);
        }
        if (done < length && !count)
            eof_io_exception::raise("unexpected end of plain file \"%s\" during read", name_->c_str());
        close_on_failure.release();
        if (count)
            *count = static_cast<int64_t>(done);
    }

    int64_t seek(int64_t offset, int whence) override
    {
        if (fd_ == -1)
            BUG_exception::raise("unable to seek closed plain file \"%s\"", name_->c_str());
        const int64_t position = file::sys_seek(fd_, offset, whence);
        if (position == -1)
            read_io_error_exception::raise("unable to seek plain file \"%s\" because of %s", name_->c_str(),
                                           errno_text(errno).c_str());
        return position;
    }

    bool prealloc(int64_t size) override
    {
        if (fd_ == -1)
            BUG_exception::raise("unable to prealloc closed plain file \"%s\"", name_->c_str());
        return file::sys_prealloc(fd_, size);
    }

    bool close() override
    {
        if (fd_ == -1)
            return true;
        const int fd = fd_;
        fd_ = -1;
        if (*name_ == "-")
            return true;  // standard streams stay open
        if (::close(fd) == -1 && errno != EINTR) {
            try {
                close_io_error_exception::raise("unable to close plain file \"%s\" because of %s", name_->c_str(),
                                                errno_text(errno).c_str());
            } catch (const exceptions::impl::exception::shell& e) {
                log_close_failure(e);
            }
            return false;
        }
        return true;
    }

private:
    const std::string* name_;
    int fd_;
    file_io_t* owner_;
};

class io_compr_t final : public file_io_impl_t {
public:
    io_compr_t(gzFile handle, bool reading, const std::string* name, file_io_t* owner, int fd)
        : handle_(handle), operation_(reading ? "inflate" : "deflate"), name_(name), owner_(owner), fd_(fd)
    {
    }
    ~io_compr_t() override { close(); }

    void flush() override
    {
        if (!handle_)
            return;
        gzflush(handle_, Z_SYNC_FLUSH);
        retry_eintr([&] { return ::fsync(fd_); });
    }

    void write_data(const void* buffer, size_t length) override
    {
        if (!handle_)
            BUG_exception::raise("unable to write into closed compresed file \"%s\"", name_->c_str());
        size_t done = 0;
        while (done < length) {
            const unsigned part = static_cast<unsigned>(length - done < max_transfer ? length - done : max_transfer);
            const int n = gzwrite(handle_, static_cast<const char*>(buffer) + done, part);
            if (n < 1)
                report("unable to write data into compresed file \"", code());
            done += static_cast<size_t>(n);
        }
    }

    void read_data(void* buffer, size_t length, int64_t* count) override
    {
        if (!handle_)
            BUG_exception::raise("unable to read from closed compresed file \"%s\"", name_->c_str());
        scope_exit_t close_on_failure([this] { owner_->close(); });
        size_t done = 0;
        while (done < length) {
            const unsigned part = static_cast<unsigned>(length - done < max_transfer ? length - done : max_transfer);
            const int n = gzread(handle_, static_cast<char*>(buffer) + done, part);
            if (n < 0) {
                if (count) {
                    *count = -1;
                    return;
                }
                report("unable to read data from compresed file \"", code());
            }
            if (n == 0)
                break;
            done += static_cast<size_t>(n);
        }
        if (done < length) {
            // gzread reports a stream cut short only through gzerror.
            int err = Z_OK;
            gzerror(handle_, &err);
            if (err != Z_OK && err != Z_STREAM_END) {
                if (count) {
                    *count = -1;
                    return;
                }
                report("unable to read data from compresed file \"", err);
            }
            if (!count)
                eof_io_exception::raise("unexpected end of compresed file \"%s\" during read", name_->c_str());
        }
        close_on_failure.release();
        if (count)
            *count = static_cast<int64_t>(done);
    }

    int64_t seek(int64_t offset, int whence) override
    {
        if (!handle_)
            BUG_exception::raise("unable to seek closed compresed file \"%s\"", name_->c_str());
        if (whence == SEEK_END)
            BUG_exception::raise("unable to seek from SEEK_END on compresed file \"%s\"", name_->c_str());
        const z_off_t position = gzseek(handle_, static_cast<z_off_t>(offset), whence);
        if (position == -1) {
            std::string text = built("unable to seek in compresed file \"");
            read_io_error_exception::raise("%s", text.c_str());
        }
        return static_cast<int64_t>(position);
    }

    bool prealloc(int64_t) override
    {
        if (!handle_)
            BUG_exception::raise("unable to prealloc closed compresed file \"%s\"", name_->c_str());
        return true;
    }

    bool close() override
    {
        if (!handle_)
            return true;
        gzFile handle = handle_;
        handle_ = nullptr;
        const int rc = gzclose(handle);
        if (rc != Z_OK) {
            try {
                std::string text = "unable to close compresed file \"" + *name_ + "\"";
                z_stream_t::check(rc, operation_, text.c_str(), -1, 0);
            } catch (const exceptions::impl::exception::shell& e) {
                log_close_failure(e);
            }
            return false;
        }
        return true;
    }

private:
    int code() const
    {
        int err = Z_OK;
        gzerror(handle_, &err);
        return err;
    }

    std::string built(const char* head) const
    {
        std::string text = head + *name_ + "\"";
        int err = Z_OK;
        const char* reason = handle_ ? gzerror(handle_, &err) : nullptr;
        runtime::append_because(text, reason && *reason ? reason : "unknown error");
        return text;
    }

    [[noreturn]] void report(const char* head, int rc) const
    {
        const std::string text = built(head);
        z_stream_t::check(rc, operation_, text.c_str(), -1, 0);
        BUG_exception::raise("assertion failed: continued after error");
    }

    gzFile handle_;
    const char* operation_;
    const std::string* name_;
    file_io_t* owner_;
    int fd_;
};

}  // namespace

file_io_t::file_io_t(const runtime::lstr_t& name) : name_(name.to_string()) {}
file_io_t::file_io_t(const file::path_t& path) : name_(path.path()) {}

file_io_t::~file_io_t()
{
    if (backend_)
        close();
}

void file_io_t::set_name(const runtime::lstr_t& name)
{
    if (backend_)
        BUG_exception::raise("unable to set name \"%.*s\" because of name set to \"%s\" already and file is opened",
                             static_cast<int>(name.len), name.ptr, name_.c_str());
    name_ = name.to_string();
}

void file_io_t::attach(int fd, bool compressed)
{
    if (!compressed) {
        backend_ = std::make_unique<io_plain_t>(&name_, fd, this);
        return;
    }
    if (name_ == "-") {
        // gzclose closes its descriptor; the standard streams stay open.
        fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
        if (fd == -1)
            open_io_error_exception::raise("unable to open compresed file \"%s\" because of %s", name_.c_str(),
                                           errno_text(errno).c_str());
    }
    gzFile handle = gzdopen(fd, read_mode_ ? "rb" : "wb9");
    if (!handle) {
        const int saved = errno;
        ::close(fd);
        open_io_error_exception::raise("unable to open compresed file \"%s\" because of %s", name_.c_str(),
                                       errno_text(saved ? saved : ENOMEM).c_str());
    }
    backend_ = std::make_unique<io_compr_t>(handle, read_mode_, &name_, this, fd);
}

file_io_t& file_io_t::create(bool compressed, mode_t mode)
{
    if (backend_)
        BUG_exception::raise("file \"%s\" is created already", name_.c_str());
    int fd = 1;
    if (name_ != "-") {
        retry_eintr([&] { return ::unlink(name_.c_str()); });
        errno = 0;
        if (!file::sys_open(fd, name_.c_str(), file::of_create | file::of_truncate | file::of_write, mode))
            creat_io_error_exception::raise("unable to create file \"%s\" because of %s", name_.c_str(),
                                            errno_text(errno).c_str());
    }
    read_mode_ = false;
    attach(fd, compressed);
    return *this;
}

file_io_t& file_io_t::attach_created(int fd, bool compressed)
{
    if (backend_)
        BUG_exception::raise("file \"%s\" is created already", name_.c_str());
    read_mode_ = false;
    attach(fd, compressed);
    return *this;
}

file_io_t& file_io_t::open(bool compressed)
{
    if (backend_)
        BUG_exception::raise("file \"%s\" is opened already", name_.c_str());
    int fd = 0;
    if (name_ != "-" && !file::sys_open(fd, name_.c_str(), file::of_read, 0))
        open_io_error_exception::raise("unable to open file \"%s\" because of %s", name_.c_str(),
                                       errno_text(errno).c_str());
    return attach_opened(fd, compressed);
}

file_io_t& file_io_t::attach_opened(int fd, bool compressed)
{
    if (backend_)
        BUG_exception::raise("file \"%s\" is opened already", name_.c_str());
    read_mode_ = true;
    attach(fd, compressed);
    return *this;
}

void file_io_t::write(const void* buffer, size_t length)
{
    if (!backend_)
        BUG_exception::raise("attempt to write to closed file \"%s\"", name_.c_str());
    if (read_mode_)
        BUG_exception::raise("attempt to write to read only file \"%s\"", name_.c_str());
    backend_->write_data(buffer, length);
}

void file_io_t::read(void* buffer, size_t length, int64_t* count)
{
    if (!backend_)
        BUG_exception::raise("attempt to read from closed file \"%s\"", name_.c_str());
    if (!read_mode_)
        BUG_exception::raise("attempt to read from write only file \"%s\"", name_.c_str());
    backend_->read_data(buffer, length, count);
}

int64_t file_io_t::seek(int64_t offset, int whence)
{
    if (!backend_)
        BUG_exception::raise("unable to seek file \"%s\" because of it is closed already", name_.c_str());
    return backend_->seek(offset, whence);
}

bool file_io_t::prealloc(int64_t size)
{
    if (!backend_)
        BUG_exception::raise("unable to prealloc file \"%s\" because of it is closed already", name_.c_str());
    return backend_->prealloc(size);
}

void file_io_t::flush()
{
    if (backend_ && !read_mode_)
        backend_->flush();
}

void file_io_t::close()
{
    if (!backend_)
        BUG_exception::raise("unable to close file \"%s\" because of it is closed already", name_.c_str());
    std::unique_ptr<file_io_impl_t> backend = std::move(backend_);
    backend->close();
}

void file_io_t::finish()
{
    if (!backend_)
        BUG_exception::raise("unable to close file \"%s\" because of it is closed already", name_.c_str());
    std::unique_ptr<file_io_impl_t> backend = std::move(backend_);
    if (!backend->close())
        write_io_error_exception::raise("unable to finish file \"%s\"", name_.c_str());
}

namespace file_io {

void write_whole(const runtime::lstr_t& path, const runtime::lstr_t& data, unsigned flags)
{
    const bool is_private = flags & whole_private;
    const std::string target = path.to_string();
    if (!(flags & whole_compressed)) {
        file::write_file(target.c_str(), data,
                         (is_private ? unsigned(file::write_private) : 0u) | (flags & whole_create_dirs ? unsigned(file::write_create_dirs) : 0u));
        return;
    }
    if ((flags & whole_create_dirs) && file::create_path(path, is_private ? 0700 : 0755) == -1)
        creat_io_error_exception::raise("unable to create path for file \"%s\" because of %s", target.c_str(),
                                        errno_text(errno).c_str());
    file::atomic_file_t out(target, is_private ? 0600 : 0644);
    {
        file_io_t stream(path);
        const int fd = ::fcntl(out.fd(), F_DUPFD_CLOEXEC, 3);
        if (fd == -1)
            creat_io_error_exception::raise("unable to create file \"%s\" because of %s", target.c_str(),
                                            errno_text(errno).c_str());
        stream.attach_created(fd, true);
        stream.write(data.ptr, data.size());
        stream.finish();
    }
    out.commit();
}

void read_whole(const runtime::lstr_t& path, std::string& out, bool compressed)
{
    const std::string name = path.to_string();
    bool not_regular = false;
    file::fd_closer_t fd(file::open_regular(name.c_str(), O_RDONLY, 0, not_regular));
    if (fd.get() < 0) {
        const int e = errno;
        const std::string reason = not_regular ? "it is not a regular file" : errno_text(e);
        if (e == ENOENT)
            noent_exception::raise("unable to open file \"%s\" because of %s", name.c_str(), reason.c_str());
        io_error_exception::raise("unable to open file \"%s\" because of %s", name.c_str(), reason.c_str());
    }
    if (!compressed) {
        runtime::str_memreader_t reader(out);
        file::read_file_guarded(reader, fd.get(), name.c_str(), 0, file::whole_file);
        return;
    }
    file_io_t stream(path);
    stream.attach_opened(fd.release(), true);
    char buffer[4096];
    for (;;) {
        int64_t count = 0;
        stream.read(buffer, sizeof buffer, &count);
        if (count == -1)
            io_error_exception::raise("unable to read data from file \"%s\"", name.c_str());
        if (out.size() + static_cast<size_t>(count) > max_whole_expand)
            io_error_exception::raise("file \"%s\" is too big to read", name.c_str());
        out.append(buffer, static_cast<size_t>(count));
        if (count < static_cast<int64_t>(sizeof buffer))
            break;
    }
}

}  // namespace file_io

}  // namespace runtime
