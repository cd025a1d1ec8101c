#pragma once
// Receives the body of an update download into the update cache directory:
// the selected files of the offer (mask entry '1'), one after the other, each
// exactly its offered size. Every finished file is checked against its
// offered size and digest. A ".lzma" file is unpacked later, off the io
// thread, by `unpack_in_place`: `packed()` lists them.
//
// Owned through a shared pointer by the updater; every call on the io thread.
// The directory, the offer and the mask are the updater's and outlive it.

#include <boost/signals2/dummy_mutex.hpp>
#include <boost/signals2/signal_type.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/update/file_state.hpp"
#include "proto/text/body_writer.hpp"
#include "runtime/crypto/hash.hpp"

namespace qe::update {

class downloader_t : public network::proto::body_writer_iface, public std::enable_shared_from_this<downloader_t> {
public:
    using progress_t = boost::signals2::signal_type<
        void(unsigned files_to_process, unsigned files_processed, const std::string& current_file),
        boost::signals2::keywords::mutex_type<boost::signals2::dummy_mutex>>::type;

    // Creates the first selected file at once. A selected name whose last
    // component is empty, ".", ".." or holds a NUL is refused before anything
    // is written (EC_INVALID_ARGUMENT); a failing open throws "open", and so
    // does a link, FIFO or device at the name, untouched.
    static std::shared_ptr<downloader_t> create(const std::string& cache_dir, const std::vector<file_state_t>& files,
                                                const std::vector<char>& mask);
    ~downloader_t() override;
    downloader_t(const downloader_t&) = delete;
    downloader_t& operator=(const downloader_t&) = delete;

    // The next piece of the body. Never throws: a failure is logged
    // ("Downloading failed: ...") and recorded, and later data is ignored.
    // Data past the last selected file is such a failure.
    void write(const char* data, size_t length) override;

    boost::system::error_code error() const { return error_; }
    // Records EC_CANCELED; later data is ignored.
    void cancel();
    // Every selected file received and checked: a body that ended before
    // this is a short one.
    bool complete() const;

    // The checked ".lzma" files, as paths in the cache directory.
    const std::vector<std::string>& packed() const { return packed_; }
    // Every path it created or truncated, in order: what goes when the
    // update fails.
    const std::vector<std::string>& written() const { return written_paths_; }

    progress_t progress;

private:
    downloader_t(const std::string& cache_dir, const std::vector<file_state_t>& files, const std::vector<char>& mask);

    bool selected(size_t index) const { return mask_[index] == '1'; }
    size_t next_selected(size_t from) const;
    bool next_is_empty() const;
    void open_next();
    size_t write_chunk(const char* data, size_t length);
    void finish_file();
    void remove_downloaded() const;
    std::string path_of(size_t index) const;
    void close_file();

    const std::string& cache_dir_;
    const std::vector<file_state_t>& files_;
    const std::vector<char>& mask_;
    size_t position_ = 0;  // index into the mask: the current file
    boost::system::error_code error_;
    std::string current_path_;
    int fd_ = -1;
    std::vector<std::string> packed_;
    std::vector<std::string> written_paths_;
    uint32_t written_ = 0;
    uint32_t finished_ = 0;
    runtime::hash::md5_t md5_;  // of the bytes written into the current file
};

// Replaces the ".lzma" file `path` in `cache_dir` by its expansion (through a
// temporary file of the directory) and gives the expanded size; an expansion
// past `limit` bytes fails, and so does one that `abandoned` (asked per block)
// stops, leaving `path` as it was and nothing beside it. Blocks on the disk:
// never on the io thread.
uint64_t unpack_in_place(const std::string& cache_dir, const std::string& path, uint64_t limit,
                         const std::function<bool()>& abandoned = {});

}  // namespace qe::update
