#include "agent/update/downloader.hpp"

#include <algorithm>
#include <boost/filesystem/operations.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "agent/base/utils.hpp"
#include "agent/update/cache_folder.hpp"
#include "agent/update/file_utils.hpp"
#include "frame/app/error_category.hpp"
#include "frame/app/error_mapping.hpp"
#include "frame/app/file_utils.hpp"
#include "frame/app/system_errors.hpp"
#include "frame/log/agent_log.hpp"
#include "runtime/files/file_sys.hpp"

namespace qe::update {
namespace {

// The name of an unpacking's temporary file: each '%' a random lower-case
// hexadecimal digit.
constexpr const char* temporary_model = "%%%%-%%%%-%%%%-%%%%";

bool acceptable_name(const std::string& last)
{
    return !last.empty() && last != "." && last != ".." && last.find('\0') == std::string::npos;
}

int open_retrying(const std::string& path, int flags, mode_t mode)
{
    int fd;
    do
        fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    while (fd < 0 && errno == EINTR);
    return fd;
}

}  // namespace

std::shared_ptr<downloader_t> downloader_t::create(const std::string& cache_dir, const std::vector<file_state_t>& files,
                                                   const std::vector<char>& mask)
{
    return std::shared_ptr<downloader_t>(new downloader_t(cache_dir, files, mask));
}

downloader_t::downloader_t(const std::string& cache_dir, const std::vector<file_state_t>& files,
                           const std::vector<char>& mask)
    : cache_dir_(cache_dir), files_(files), mask_(mask)
{
    if (mask_.size() > files_.size())
        throw boost::system::system_error(zv::make_error_code(zv::EC_INVALID_ARGUMENT), "download mask");
    for (size_t i = 0; i < mask_.size(); ++i)
        if (selected(i) && !acceptable_name(last_component(files_[i].name)))
            throw boost::system::system_error(zv::make_error_code(zv::EC_INVALID_ARGUMENT),
                                              "offered file name \"" + files_[i].name + "\"");
    position_ = next_selected(0);
    if (position_ < mask_.size())
        open_next();
}

downloader_t::~downloader_t() { close_file(); }

void downloader_t::close_file()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

size_t downloader_t::next_selected(size_t from) const
{
    while (from < mask_.size() && !selected(from))
        ++from;
    return from;
}

bool downloader_t::complete() const { return fd_ < 0 && next_selected(position_) == mask_.size(); }

bool downloader_t::next_is_empty() const
{
    const size_t next = next_selected(position_);
    return fd_ < 0 && next < mask_.size() && files_[next].size == 0;
}

std::string downloader_t::path_of(size_t index) const
{
    std::string path = cache_dir_;
    if (path.empty() || path.back() != '/')
        path += '/';
    return path + last_component(files_[index].name);
}

void downloader_t::open_next()
{
    position_ = next_selected(position_);
    current_path_ = path_of(position_);
    written_ = 0;
    md5_.reset();
    // Never a link, FIFO or device at the offered name: none blocks the
    // io thread or takes the data.
    bool not_regular = false;
    const int fd = runtime::file::open_regular(current_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600, not_regular);
    if (fd < 0)
        throw errno_error("open");
    close_file();
    fd_ = fd;
    written_paths_.push_back(current_path_);
    progress(static_cast<unsigned>(mask_.size()), finished_, current_path_);
}

void downloader_t::write(const char* data, size_t length)
{
    if (error_)
        return;
    try {
        size_t taken = 0;
        do {
            if (fd_ < 0) {
                if (next_selected(position_) == mask_.size()) {
                    if (taken < length)
                        throw boost::system::system_error(zv::make_error_code(zv::EC_BAD_MESSAGE_SIZE),
                                                          "data past the last offered file");
                    break;
                }
                open_next();
            }
            taken += write_chunk(data + taken, length - taken);
        } while (taken < length || next_is_empty());
    } catch (const std::exception& e) {
        cf_log(cf_log_t::Error, [&] { return std::string("Downloading failed: ") + current_exception_text(e); });
        error_ = exception_to_error_code(e);
    }
}

size_t downloader_t::write_chunk(const char* data, size_t length)
{
    const file_state_t& offered = files_[position_];
    const size_t n = std::min<size_t>(length, offered.size - written_);
    write_all(fd_, data, n);
    md5_.update(runtime::lstr_t(data, n));
    written_ += static_cast<uint32_t>(n);
    cf_log(cf_log_t::Debug, [&] {
        return "Written " + std::to_string(written_) + "(" + std::to_string(offered.size) +
               ") of: " + qe::utils::path_quoted(current_path_);
    });
    if (written_ == offered.size)
        finish_file();
    return n;
}

void downloader_t::finish_file()
{
    struct stat st;
    const bool sized = ::fstat(fd_, &st) == 0;
    close_file();
    ++finished_;
    const file_state_t& offered = files_[position_];
    const std::string md5 = md5_.finalize().hex_digest();
    if (!sized || static_cast<uint64_t>(st.st_size) != offered.size || md5 != offered.md5) {
        cf_log(cf_log_t::Error, "Downloaded file doesn't match offered, ignoring");
        remove_downloaded();
        throw boost::system::system_error(zv::make_error_code(zv::EC_BAD_CHECKSUM));
    }
    const std::string& path = current_path_;
    if (path.ends_with(".lzma"))
        packed_.push_back(path);
    cf_log(cf_log_t::Info, [&] { return "Downloaded: " + qe::utils::path_quoted(current_path_); });
    ++position_;
}

uint64_t unpack_in_place(const std::string& cache_dir, const std::string& path, uint64_t limit,
                         const std::function<bool()>& abandoned)
{
    // The temporary name is taken with O_EXCL, so no file of another owner
    // is ever written through it; the unpacking then replaces it atomically.
    std::string temporary;
    for (;;) {
        temporary = cache_dir + "/" + boost::filesystem::unique_path(std::string(temporary_model)).string();
        const int fd = open_retrying(temporary, O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (fd >= 0) {
            ::close(fd);
            break;
        }
        if (errno != EEXIST)
            throw errno_error("open");
    }
    const uint64_t size = qe::utils::lzma_unpack(path, temporary, limit, abandoned);
    cf_log(cf_log_t::Debug,
           [&] { return "Renaming " + qe::utils::path_quoted(temporary) + " to " + qe::utils::path_quoted(path); });
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const auto failure = errno_error("rename");
        ::unlink(temporary.c_str());
        throw failure;
    }
    return size;
}

void downloader_t::remove_downloaded() const
{
    cf_log(cf_log_t::Debug, "Removing downloaded files from cache");
    std::vector<std::string> paths;
    for (size_t i = 0; i < mask_.size(); ++i)
        if (selected(i))
            paths.push_back(path_of(i));
    remove_files(paths);
}

void downloader_t::cancel() { error_ = zv::make_error_code(zv::EC_CANCELED); }

}  // namespace qe::update
