#pragma once
// Scratch directories, the agent log recorded, and files made and read by
// independent tools (md5sum, lzma, xz).

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <mutex>

#include "frame/log/agent_log.hpp"
#include "shell_output.hpp"
#include "temp_dir.hpp"

namespace update_test {

inline std::string read_all(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline bool exists(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// The names in `dir`, sorted.
inline std::set<std::string> names_in(const std::string& dir)
{
    std::set<std::string> out;
    const std::string listing = shell_output("ls -A '" + dir + "'");
    size_t start = 0;
    while (start < listing.size()) {
        const size_t end = listing.find('\n', start);
        out.insert(listing.substr(start, end - start));
        start = end == std::string::npos ? listing.size() : end + 1;
    }
    return out;
}

// md5sum's digest of a file.
inline std::string md5sum(const std::string& path) { return shell_output("md5sum '" + path + "'").substr(0, 32); }

// md5sum's digest of bytes.
inline std::string md5_of(const std::string& bytes, const std::string& scratch)
{
    const std::string path = scratch + "/.md5-input";
    put_file(path, bytes);
    std::string digest = md5sum(path);
    ::unlink(path.c_str());
    return digest;
}

// `lzma -9` of the file, as the tool writes it (size unknown, end marker).
inline std::string lzma9(const std::string& path) { return shell_output("lzma -9 -c '" + path + "'"); }

// Keeps every line, as "<Level>: <text>"; product workers log from their
// own threads, so the lines are locked.
struct locked_sink_t : cf_log_t {
    locked_sink_t() : cf_log_t(nullptr, nullptr) {}
    void open() override {}
    void write(level_t level, const std::string& text) override
    {
        std::lock_guard<std::mutex> guard(lock);
        lines_.push_back(std::string(log_level_name(level)) + ": " + text);
    }
    void write(const std::string&, int, const std::string&) override {}
    void out_of_memory() override {}

    std::vector<std::string> lines() const
    {
        std::lock_guard<std::mutex> guard(lock);
        return lines_;
    }
    void clear()
    {
        std::lock_guard<std::mutex> guard(lock);
        lines_.clear();
    }

private:
    mutable std::mutex lock;
    std::vector<std::string> lines_;
};

class logged_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        cf_log_level = cf_log_t::Debug;
        cf_log_install(sink);
    }
    void TearDown() override { cf_log_install(std::make_shared<locked_sink_t>()); }

    std::vector<std::string> lines_with(const std::string& part) const
    {
        std::vector<std::string> out;
        for (const auto& line : sink->lines())
            if (line.find(part) != std::string::npos)
                out.push_back(line);
        return out;
    }

    temp_dir_t scratch;
    std::shared_ptr<locked_sink_t> sink = std::make_shared<locked_sink_t>();
};

}  // namespace update_test
