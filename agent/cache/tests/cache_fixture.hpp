#pragma once
// A cache manager over a scratch directory, with the agent log recorded, and
// the independent tools that open and make cache files (protoc, Python's
// cryptography through cache_file_tool.py).

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "agent/cache/manager.hpp"
#include "cache_fakes.hpp"
#include "cache_protoc.hpp"
#include "frame/app/cache_keys.hpp"
#include "frame/app/error_category.hpp"
#include "frame/log/agent_log.hpp"
#include "frame/tests/recording_sink.hpp"
#include "qe/proto/cache.pb.h"
#include "schemas/qeagent_config.pb.h"
#include "runtime/text/hex.hpp"
#include "shell_output.hpp"
#include "temp_dir.hpp"

namespace cache_test {

// The service owner, its cache directory named by the test.
struct owner_t : fake_cache_owner_t {
    void set_dir(const std::string& dir) { config.set_var_lib_dir(dir); }
    const std::string& dir() const { return config.var_lib_dir(); }
};

inline std::string hex(const void* data, size_t size) { return runtime::to_hex(data, size); }
inline std::string hex(const std::string& bytes) { return hex(bytes.data(), bytes.size()); }

inline bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// cache_file_tool.py with the installation's key material and the given key
// text of deprecated files; its output, and its exit status in `status`.
inline std::string cache_tool(const std::string& args, int* status = nullptr,
                              const std::string& key_text = deprecated_key_text())
{
    const cache_key_material_t& keys = cache_keys();
    const std::string env = std::string("ZV_PROTOC='") + ZV_PROTOC + "' ZV_SOURCE_ROOT='" + ZV_SOURCE_ROOT +
                            "' ZV_PROTOBUF_INCLUDE='" + ZV_PROTOBUF_INCLUDE + "' CACHE_KEY=" +
                            hex(keys.key_table.data(), 32) + " CACHE_IV=" + hex(keys.iv_table.data(), 12) +
                            " DEPRECATED_KEY=" + hex(key_text);
    return shell_output(env + " /usr/bin/python3 " TEST_DATA_DIR "/cache_file_tool.py " + args + " 2>&1", status);
}

// The State text that the independent tools read from a cache file; empty
// when it does not open.
inline std::string open_store(const std::string& path)
{
    int status = 0;
    const std::string out = cache_tool("open '" + path + "'", &status);
    return status == 0 ? out : std::string();
}

// A container made by the independent tools: metadata bytes and plaintext.
inline void seal_store(const std::string& path, const std::string& metadata, const std::string& plain)
{
    int status = 0;
    const std::string out = cache_tool("seal " + hex(metadata) + " '" + hex(plain) + "' '" + path + "'", &status);
    ASSERT_EQ(status, 0) << out;
}

// An older installation's archive as deprecated_writer.cpp writes it from the
// stored layout: "agent-state HEX HEX", "authcache [SERVER ID PASSWORD]...",
// "newbie-id ID" (each argument shell-quoted here).
inline std::string old_archive(const std::vector<std::string>& args)
{
    std::string command = std::string("'") + DEPRECATED_WRITER + "'";
    for (const auto& arg : args)
        command += " '" + arg + "'";
    int status = 0;
    const std::string out = shell_output(command, &status);
    EXPECT_EQ(status, 0) << command;
    return out;
}

// An older installation's cache file holding `plain`, made by openssl.
// With `raw`, `plain` is encrypted as it is, without its digest.
inline void put_deprecated(const std::string& path, const std::string& plain, bool raw = false,
                           const std::string& key_text = deprecated_key_text())
{
    int status = 0;
    const std::string out = cache_tool(
        std::string(raw ? "deprecated-raw '" : "deprecated '") + hex(plain) + "' '" + path + "'", &status, key_text);
    ASSERT_EQ(status, 0) << out;
}

// A small tmpfs mounted over `dir` in a mount namespace private to the test
// process (root only), unmounted when it goes. `ready` is false where
// mounting is not allowed.
struct small_disk_t {
    explicit small_disk_t(const std::string& dir, size_t bytes = 64 * 1024) : dir(dir)
    {
        static const bool private_mounts =
            ::unshare(CLONE_NEWNS) == 0 && ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
        ::mkdir(dir.c_str(), 0700);
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
        ready = private_mounts && ::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    ~small_disk_t()
    {
        if (ready)
            ::umount2(dir.c_str(), MNT_DETACH);
    }
    small_disk_t(const small_disk_t&) = delete;
    small_disk_t& operator=(const small_disk_t&) = delete;

    // Fills the disk with a file of its own until nothing is left, then frees
    // `pages` pages of 4 KiB again.
    void fill_leaving(int pages) const
    {
        const std::string filler = dir + "/.filler";
        const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_NE(fd, -1);
        const std::string page(4096, 'f');
        off_t size = 0;
        while (::write(fd, page.data(), page.size()) == ssize_t(page.size()))
            size += off_t(page.size());
        ASSERT_EQ(::ftruncate(fd, size - off_t(pages) * off_t(page.size())), 0);
        ::close(fd);
    }

    std::string dir;
    bool ready = false;
};

class cache_fixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        cf_log_install(sink);
        owner.set_dir(scratch / "cache");
    }
    void TearDown() override { cf_log_install(std::make_shared<recording_sink_t>()); }

    std::unique_ptr<qe::cache::manager_t> open_manager()
    {
        auto manager = std::make_unique<qe::cache::manager_t>(owner);
        manager->set_cache_directory();
        return manager;
    }
    std::string store_path() const { return owner.dir() + "/store"; }
    std::vector<std::string> lines_with(const std::string& part) const
    {
        std::vector<std::string> out;
        for (const auto& line : sink->lines)
            if (line.find(part) != std::string::npos)
                out.push_back(line);
        return out;
    }

    temp_dir_t scratch;
    owner_t owner;
    std::shared_ptr<recording_sink_t> sink = std::make_shared<recording_sink_t>();
};

}  // namespace cache_test
