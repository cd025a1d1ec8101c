#include "agent/update/file_utils.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <boost/system/system_error.hpp>

#include <cerrno>

#include "frame/app/file_utils.hpp"
#include "frame/app/system_errors.hpp"
#include "frame/log/agent_log.hpp"
#include "runtime/compress/lzma.hpp"
#include "runtime/crypto/hash.hpp"
#include "runtime/files/file_sys.hpp"
#include "runtime/text/lstr.hpp"

namespace qe::utils {
namespace {

constexpr size_t md5_block = 1 << 20;

// Never through a link, never waiting on a FIFO or device: the names are
// those the components find in their folders.
runtime::file::fd_closer_t open_or_throw(const std::string& path, int flags, mode_t mode = 0)
{
    bool not_regular = false;
    const int fd = runtime::file::open_regular(path.c_str(), flags, mode, not_regular);
    if (fd < 0)
        throw boost::filesystem::filesystem_error("open", path, errno_code());
    return runtime::file::fd_closer_t(fd);
}

}  // namespace

std::vector<char> read_file(const std::string& path)
{
    const runtime::file::fd_closer_t fd = open_or_throw(path, O_RDONLY);
    struct stat st;
    if (::fstat(fd.get(), &st) != 0)
        throw boost::system::system_error(errno_code(), "fstat");
    std::vector<char> bytes(static_cast<size_t>(st.st_size));
    read_exact(fd.get(), bytes.data(), bytes.size());
    return bytes;
}

std::string get_file_md5(const std::string& path)
{
    const runtime::file::fd_closer_t fd = open_or_throw(path, O_RDONLY);
    std::vector<char> block(md5_block);
    runtime::hash::md5_t md5;
    for (;;) {
        const ssize_t n = ::read(fd.get(), block.data(), block.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw boost::system::system_error(errno_code(), "read");
        if (n == 0)
            break;
        md5.update(runtime::lstr_t(block.data(), static_cast<size_t>(n)));
    }
    return md5.finalize().hex_digest();
}

qe::update::file_state_t get_file_info(const std::string& path)
{
    qe::update::file_state_t info;
    info.name = qe::update::last_component(path);
    info.size = static_cast<uint32_t>(boost::filesystem::file_size(path));
    info.md5 = get_file_md5(path);
    return info;
}

void write_file(const std::string& path, const std::vector<char>& bytes)
{
    const runtime::file::fd_closer_t fd = open_or_throw(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    write_all(fd.get(), bytes.data(), bytes.size());
}

uint64_t lzma_unpack(const std::string& source, const std::string& destination, uint64_t limit,
                     const std::function<bool()>& abandoned)
{
    cf_log(cf_log_t::Debug, [&] { return "LZMA unpack: " + source + " -> " + destination; });
    try {
        uint32_t size = 0;  // expansions stop below 4 GiB
        runtime::lzma::expand_file(source.c_str(), destination.c_str(), nullptr, &size, 0644, limit, abandoned);
        return size;
    } catch (...) {
        boost::system::error_code ec;
        boost::filesystem::remove(destination, ec);
        if (ec && ec != boost::system::errc::no_such_file_or_directory)
            cf_log(cf_log_t::Debug, [&] { return "LZMA unpack: cannot remove " + destination + ": " + ec.message(); });
        throw;
    }
}

}  // namespace qe::utils
