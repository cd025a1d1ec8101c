#include "runtime/log/log_file.hpp"

#include <cerrno>
#include <climits>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "runtime/errors/errno_text.hpp"
#include "runtime/errors/exceptions.hpp"
#include "runtime/files/file_ops.hpp"
#include "runtime/files/file_path.hpp"
#include "runtime/files/file_sys.hpp"
#include "runtime/system/retry_eintr.hpp"
#include "runtime/text/numbers.hpp"
#include "runtime/system/sysinfo.hpp"

#ifndef ZV_BUILD_VERSION
#define ZV_BUILD_VERSION "0.0.0"
#endif

namespace runtime {
class thread_group_t;
namespace logging::data {
extern thread_group_t* thrg_log;
}
}  // namespace runtime

namespace runtime::logging {

namespace {

using exceptions_namespace::creat_io_error_exception;
using exceptions_namespace::logger_create_exception;

constexpr size_t first_record_window = size_t(1) << 20;
constexpr size_t copy_chunk = 16384;

localtime_t never() { return localtime_t(timestamp_t(INT64_MAX), 0); }

// A failure of rotation or compression: a Logger error record and a note to
// the subscribers (kind 1, a file target).
void report(const std::string& text)
{
    post_record(std::string(text), localtime_t());
    post_error(text, 1);
}

int open_retrying(const char* path, int flags, mode_t mode)
{
    return retry_eintr([&] { return ::open(path, flags, mode); });
}

void unlink_reporting(const std::string& path)
{
    if (retry_eintr([&] { return ::unlink(path.c_str()); }) != 0)
        report("Unable to remove file \"" + path + "\" because of " + errno_text(errno));
}

bool exists(const std::string& path)
{
    return retry_eintr([&] { return ::access(path.c_str(), F_OK); }) == 0;
}

std::string directory_of(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : path.substr(0, slash);
}

}  // namespace

bool compress_file(const std::string& from, const std::string& to)
{
    // The rotated file is named after the configured path: only a regular
    // file is read, and a FIFO planted there never holds the logging thread.
    bool not_regular = false;
    const int in = runtime::file::open_regular(from.c_str(), O_RDONLY, 0, not_regular);
    if (in < 0) {
        report("Unable to open file \"" + from + "\" because of " +
               (not_regular ? std::string("it is not a regular file") : errno_text(errno)));
        return false;
    }
    const int out = open_retrying(to.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (out < 0) {
        report("Unable to create file \"" + to + "\" because of " + errno_text(errno));
        ::close(in);
        return false;
    }
    gzFile gz = ::gzdopen(out, "wb9");
    if (!gz) {
        report("Unable to create compressed file \"" + to + "\"");
        ::close(in);
        ::close(out);
        unlink_reporting(to);
        return false;
    }
    auto zlib_error = [&gz]() {
        int code = Z_OK;
        std::string text = ::gzerror(gz, &code);
        if (code == Z_ERRNO)
            text += " (" + errno_text(errno) + ")";
        return text;
    };
    bool failed = false;
    char chunk[copy_chunk];
    // The copy stops at the first failure: the partial file goes anyway.
    while (!failed) {
        const ssize_t n = retry_eintr([&] { return ::read(in, chunk, sizeof chunk); });
        if (n == 0)
            break;
        if (n < 0) {
            report("File \"" + to + "\" written partially because of unable to read file \"" + from +
                   "\" because of " + errno_text(errno));
            failed = true;
            break;
        }
        for (ssize_t done = 0; done < n && !failed;) {
            const int written = ::gzwrite(gz, chunk + done, static_cast<unsigned>(n - done));
            if (written <= 0) {
                report("Unable to write into file \"" + to + "\" because of " + zlib_error());
                failed = true;
            }
            done += written;
        }
    }
    ::close(in);
    if (::gzclose(gz) != Z_OK && !failed) {
        report("Unable to write into file \"" + to + "\" because of " + errno_text(errno));
        failed = true;
    }
    unlink_reporting(failed ? to : from);
    return !failed;
}

namespace impl {

file::file(const char* specification, const char* path, const char* rotation, const char* header)
    : fd(specification, -1, true, true),
      path_(runtime::file::path_t(runtime::lstr_t(path ? path : "")).path()),
      scheduled_(never()),
      next_check_(never())
{
    if (header)
        header_ = header;
    if (rotation)
        parse_rotation(rotation, rotation_);
    insert_at_ = number_position(path_);
    number_format_ = number_format(rotation_.files);
    open(false);
    idle_.set();
}

file::~file()
{
    close_descriptor();
    if (auto running = compressor_.lock())
        running->join(INT64_MAX);
}

void file::close_descriptor()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

std::string file::rotated_name(uint32_t n, bool gz) const
{
    return runtime::logging::rotated_name(path_, insert_at_, number_format_, n, gz);
}

std::string file::name()
{
    std::string text = "file://" + path_ + ":f=" + std::to_string(rotation_.files) + ":c=" +
                       (rotation_.compress ? "y" : "n");
    if (rotation_.size_limit)
        text += ":s=" + std::to_string(rotation_.size_count) + rotation_.size_unit.substr(0, 1);
    if (rotation_.time_limit)
        text += ":t=" + std::to_string(rotation_.time_count) + rotation_.time_unit.substr(0, 1);
    return text;
}

void file::wait_idle()
{
    idle_.wait();
    idle_.set();
}

void file::write_line(const std::string& text, const localtime_t& time)
{
    param record(std::string(text), 0, SS_LOGGER * 16 + LL_INFO, time);
    write_record(record);
}

int64_t file::first_record_time(bool truncated)
{
    const localtime_t now;
    const int64_t now_ms = now.local() - now.local() % 100000;
    if (truncated)
        return now_ms;
    std::string head(first_record_window, '\0');
    const ssize_t n = retry_eintr([&] { return ::pread(fd_, head.data(), head.size(), 0); });
    head.resize(n > 0 ? static_cast<size_t>(n) : 0);
    int64_t local = 0;
    return runtime::logging::first_record_time(head, local) ? local : now_ms;
}

void file::open(bool truncate)
{
    if (runtime::file::create_path(path_, 0755) != 0) {
        const int e = errno;
        creat_io_error_exception::raise("unable to create file \"%s\" because of unable to create directory \"%s\" because of %s",
                                        path_.c_str(), directory_of(path_).c_str(), errno_text(e).c_str());
    }
    // Only a regular file: a FIFO would block every writer, under the
    // target's lock, once its buffer is full.
    const int flags = O_RDWR | O_CREAT | (truncate ? O_TRUNC : 0);
    bool not_regular = false;
    const int descriptor = runtime::file::open_regular(path_.c_str(), flags, 0640, not_regular);
    if (descriptor < 0) {
        const int e = errno;
        if (not_regular)
            logger_create_exception::raise("unable to use non-regular file \"%s\" as log file", path_.c_str());
        struct stat st {};
        if (::lstat(path_.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            logger_create_exception::raise("unable to use symbolic link \"%s\" as log file", path_.c_str());
        if (e == EISDIR)
            logger_create_exception::raise("unable to use directory \"%s\" as log file", path_.c_str());
        logger_create_exception::raise("unable to open file \"%s\" because of %s", path_.c_str(), errno_text(e).c_str());
    }
    struct stat st {};
    if (retry_eintr([&] { return ::fstat(descriptor, &st); }) != 0) {
        const int e = errno;
        ::close(descriptor);
        logger_create_exception::raise("unable to get file \"%s\" information because of %s", path_.c_str(),
                                       errno_text(e).c_str());
    }
    if (S_ISDIR(st.st_mode)) {
        ::close(descriptor);
        logger_create_exception::raise("unable to use directory \"%s\" as log file", path_.c_str());
    }
    fd_ = descriptor;
    regular_ = S_ISREG(st.st_mode);
    size_ = 0;
    if (regular_) {
        if (rotation_.time_limit)
            scheduled_ = next_boundary(first_record_time(truncate), rotation_.time_limit);
        const off_t end = ::lseek(fd_, 0, SEEK_END);
        if (end < 0) {
            const int e = errno;
            close_descriptor();
            logger_create_exception::raise("unable to seek file \"%s\" to end position because of %s", path_.c_str(),
                                           errno_text(e).c_str());
        }
        size_ = end;
        if (consts::ex_check_period != 0)
            next_check_ = localtime_t() + consts::ex_check_period;
    }
    failures_.store(0, std::memory_order_relaxed);
    const localtime_t now;
    write_line(first_header_line(header_, size_ == 0, program_name(), ZV_BUILD_VERSION, sysinfo::ids().description),
               now);
    write_line(second_header_line(rotation_, scheduled_), now);
}

void file::message(param& record)
{
    std::lock_guard<std::mutex> lock(state_lock_);
    if (failures() >= 5)
        return;
    if (next_check_.utc < record.time.utc)
        check_exists(record.time);
    const ssize_t n = write_record(record);
    if (!regular_ || failures() >= 5 || n < 0)
        return;
    size_ += n;
    if (rotation_.time_limit) {
        if (record.time.utc >= scheduled_.utc)
            rotate(record.time);
    } else if (rotation_.size_limit && size_ >= rotation_.size_limit) {
        rotate(record.time);
    }
}

void file::check_exists(const localtime_t& now)
{
    next_check_ = consts::ex_check_period ? now + consts::ex_check_period : never();
    struct stat st {};
    if (retry_eintr([&] { return ::fstat(fd_, &st); }) == 0 && st.st_nlink > 0)
        return;
    close_descriptor();
    try {
        open(false);
        write_line("Log file was suddenly lost (removed outside software?) and re-created", localtime_t());
    } catch (const exceptions::impl::exception::shell& e) {
        post_record(std::string("Unable to re-create logfile because of ") + e.what(), now);
    }
}

void file::rename(const std::string& from, const std::string& to)
{
    runtime::file::path_t source{lstr_t(from)};
    if (!source.move_to(to.c_str()))
        report("Unable to rename \"" + from + "\" to \"" + to + "\" because of " + errno_text(errno));
}

void file::shift()
{
    for (uint32_t n = rotation_.files >= 2 ? rotation_.files - 2 : 0; n >= 1; --n)
        if (exists(rotated_name(n, rotation_.compress)))
            rename(rotated_name(n, rotation_.compress), rotated_name(n + 1, rotation_.compress));
    if (rotation_.files > 1)
        rename(path_, rotated_name(1, false));
}

void file::rotate(const localtime_t& now)
{
    write_line(rotation_.time_limit ? std::string("It is time for logfile rotation")
                                    : "Logfile is over " + format_size(static_cast<uint64_t>(rotation_.size_limit)) +
                                          " limit",
               now);
    try {
        close_descriptor();
        idle_.wait();
        std::shared_ptr<void> done(static_cast<void*>(this), [this](void*) { idle_.set(); });
        shift();
        // With a single kept file nothing was moved aside, so nothing is compressed.
        if (rotation_.compress && rotation_.files > 1) {
            const std::string from = rotated_name(1, false), to = rotated_name(1, true);
            if (data::thrg_log)
                compressor_ = lwp_t::start(*data::thrg_log, [from, to, done] { compress_file(from, to); },
                                           [] { return std::string("log"); });
            else
                compress_file(from, to);
        }
        done.reset();
        open(true);
    } catch (const std::exception& e) {
        report(std::string("Unable to rotate logfile because of ") + e.what());
    }
}

}  // namespace impl

logger* add_file(const char* specification, const char* path, const char* rotation, const char* header)
{
    if (!path || !*path || std::strcmp(path, "-") == 0)
        return add_handle(specification, 2, true, true);
    return add(std::make_shared<impl::file>(specification, path, rotation, header));
}

}  // namespace runtime::logging
