#pragma once
// A callback target that keeps every record it is given, for log tests.

#include <memory>
#include <string>
#include <vector>

#include "runtime/log/logger.hpp"

struct captured_record_t {
    unsigned key;
    std::string subsystem, tag, text, thread;
    unsigned number;
};

class log_capture {
public:
    explicit log_capture(const char* specification = "")
    {
        auto records = records_;
        auto lock = lock_;
        id_ = runtime::logging::add_callback(
            specification, [records, lock](unsigned key, const runtime::lstr_t& subsystem, const runtime::lstr_t& tag,
                                           const runtime::lstr_t& text, const runtime::lstr_t& thread,
                                           const runtime::localtime_t&, unsigned, unsigned number) {
                runtime::syncers::mutex::guard_t guard(*lock);
                records->push_back({key, subsystem.to_string(), tag.to_string(), text.to_string(),
                                    thread.to_string(), number});
            });
    }
    ~log_capture() { runtime::logging::remove(id_); }
    log_capture(const log_capture&) = delete;
    log_capture& operator=(const log_capture&) = delete;

    std::vector<captured_record_t> records() const
    {
        runtime::syncers::mutex::guard_t guard(*lock_);
        return *records_;
    }
    std::vector<std::string> texts() const
    {
        std::vector<std::string> out;
        for (const auto& r : records())
            out.push_back(r.text);
        return out;
    }
    // The texts that contain `part`.
    std::vector<std::string> containing(const std::string& part) const
    {
        std::vector<std::string> out;
        for (const auto& r : records())
            if (r.text.find(part) != std::string::npos)
                out.push_back(r.text);
        return out;
    }
    runtime::logging::logger* id() const { return id_; }

private:
    std::shared_ptr<std::vector<captured_record_t>> records_ = std::make_shared<std::vector<captured_record_t>>();
    std::shared_ptr<runtime::syncers::mutex> lock_ = std::make_shared<runtime::syncers::mutex>(false);
    runtime::logging::logger* id_ = nullptr;
};
