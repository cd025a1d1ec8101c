#pragma once
// The file target: log lines into a named file that is rotated by size or at
// time boundaries, keeps a number of older files under numbered names
// (compressed with gzip on a thread of the log's group), is re-created when
// deleted from outside, and starts with two header lines.
//
// Records reach one target from several threads only in synchronous mode;
// the target serialises them itself, so a rotation runs on the thread whose
// record crossed the limit.

#include <memory>
#include <mutex>
#include <string>

#include "runtime/log/log_rotation.hpp"
#include "runtime/log/logger.hpp"
#include "runtime/threads/lwp.hpp"

namespace runtime::logging {

namespace impl {

class file : public fd {
public:
    // `rotation` and `header` may be null. Raises logger_create_exception or
    // creat_io_error_exception when the file cannot be opened.
    file(const char* specification, const char* path, const char* rotation, const char* header);
    ~file() override;

    void message(param& record) override;
    // "file://<path>:f=<files>:c=<y|n>[:s=<count><K|M|G>][:t=<count><m|h|d|w>]"
    std::string name() override;

    std::string rotated_name(uint32_t n, bool gz) const;
    const localtime_t& scheduled() const { return scheduled_; }
    const rotation_t& rotation() const { return rotation_; }
    // Waits until no compression of this file runs.
    void wait_idle();

private:
    void open(bool truncate);
    void rotate(const localtime_t& now);
    void check_exists(const localtime_t& now);
    void shift();
    void rename(const std::string& from, const std::string& to);
    int64_t first_record_time(bool truncated);
    void write_line(const std::string& text, const localtime_t& time);
    void close_descriptor();

    std::mutex state_lock_;
    syncers::event idle_{false, false};
    std::weak_ptr<lwp_t> compressor_;
    std::string path_;
    std::string number_format_;
    std::string header_;
    uint32_t insert_at_ = 0;
    localtime_t scheduled_;
    rotation_t rotation_;
    int64_t size_ = 0;
    localtime_t next_check_;
    bool regular_ = false;
};

}  // namespace impl

// Compresses `from` into the new file `to` (created exclusively, mode 0640)
// with gzip level 9 and removes `from`; on failure removes `to` instead.
// Failures are reported as Logger errors and to the error subscribers.
bool compress_file(const std::string& from, const std::string& to);

logger* add_file(const char* specification, const char* path, const char* rotation, const char* header);

}  // namespace runtime::logging
