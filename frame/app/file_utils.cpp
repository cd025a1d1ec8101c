#include "frame/app/file_utils.hpp"

#include "frame/app/error_mapping.hpp"
#include "frame/app/system_errors.hpp"

#include "runtime/crypto/hash.hpp"
#include "runtime/files/file_sys.hpp"
#include "runtime/system/retry_eintr.hpp"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

namespace {

// Bytes left to transfer that end the call with `ec`, or 0 when all went through.
template <class Call>
void transfer_all(Call call, size_t size, boost::system::error_code& ec, const boost::system::error_code& on_zero)
{
    size_t done = 0;
    while (done < size) {
        ssize_t n = runtime::retry_eintr([&] { return call(done); });
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n == 0) {
            ec = on_zero;
            return;
        } else {
            ec = errno_code();
            return;
        }
    }
}

void read_exact_into(int fd, void* buffer, size_t size, boost::system::error_code& ec)
{
    char* p = static_cast<char*>(buffer);
    transfer_all([&](size_t done) { return ::read(fd, p + done, size - done); }, size, ec,
                 zv::make_error_code(zv::EC_UNEXPECTED_EOF));
}

struct digest_rules_t {
    bool regular_only = false;  // no link followed, nothing but a regular file opened
    const std::atomic<bool>* abandon = nullptr;
};

// Feeds the file at `path` to `digest` in 8 KiB blocks and answers the raw digest.
std::string digest_file(const boost::filesystem::path& path, runtime::hash::iface_t&& digest,
                        const digest_rules_t& rules = {})
{
    bool not_regular = false;
    runtime::file::fd_closer_t fd(rules.regular_only ? runtime::file::open_regular(path.c_str(), O_RDONLY, 0, not_regular)
                                      : ::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (not_regular)
        throw std::runtime_error("not a regular file");
    if (fd.get() < 0)
        throw_errno("open");
    char block[8192];
    for (;;) {
        if (rules.abandon && rules.abandon->load(std::memory_order_relaxed))
            throw std::runtime_error("abandoned");
        ssize_t n = runtime::retry_eintr([&] { return ::read(fd.get(), block, sizeof block); });
        if (n == 0)
            break;
        if (n < 0)
            throw_errno("read");
        digest.update(runtime::lstr_t(block, static_cast<size_t>(n)));
    }
    fd.reset();
    digest.finalize();
    return std::string(reinterpret_cast<const char*>(digest.raw_digest()), digest.digest_length());
}

template <class Digest>
std::string file_digest(const boost::filesystem::path& path, const char* label, const digest_rules_t& rules = {})
{
    try {
        return digest_file(path, Digest(), rules);
    } catch (const std::exception& e) {
        std::ostringstream text;
        text << label << ": " << current_exception_text(e) << ": " << path;
        throw cf_proto_exception_t(exception_to_exit_code(e), text.str());
    }
}

}  // namespace

void read_exact(int fd, void* buffer, size_t size, boost::system::error_code& ec)
{
    read_exact_into(fd, buffer, size, ec);
}

void read_exact(int fd, void* buffer, size_t size)
{
    boost::system::error_code ec;
    read_exact_into(fd, buffer, size, ec);
    if (ec == zv::make_error_code(zv::EC_UNEXPECTED_EOF))
        throw std::runtime_error("unexpected eof");
    if (ec)
        throw_system_error(ec, "read");
}

void write_all(int fd, const void* data, size_t size, boost::system::error_code& ec)
{
    const char* p = static_cast<const char*>(data);
    transfer_all([&](size_t done) { return ::write(fd, p + done, size - done); }, size, ec,
                 zv::make_error_code(zv::EC_UNEXPECTED_ERROR));
}

void write_all(int fd, const void* data, size_t size)
{
    boost::system::error_code ec;
    write_all(fd, data, size, ec);
    if (ec)
        throw_system_error(ec, "write");
}

std::string read_file(const std::string& path)
{
    runtime::file::fd_closer_t fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        throw_filesystem_error("open", path, errno_code());
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        throw_errno("fstat");
    std::string data;
    if (st.st_size > 0) {
        data.resize(static_cast<size_t>(st.st_size));
        read_exact(fd.get(), data.data(), data.size());
    }
    return data;
}

std::string file_md5(const boost::filesystem::path& path) { return file_digest<runtime::hash::md5_t>(path, "MD5"); }

std::string file_sha256(const boost::filesystem::path& path) { return file_digest<runtime::hash::sha256_t>(path, "SHA256"); }

std::string regular_file_sha256(const boost::filesystem::path& path, const std::atomic<bool>& abandon)
{
    return file_digest<runtime::hash::sha256_t>(path, "SHA256", {true, &abandon});
}

bool file_changed(const file_stamp_t& stamp, const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT)
            return true;
        throw_errno("stat");
    }
    return !(file_stamp_t::of(st) == stamp);
}
