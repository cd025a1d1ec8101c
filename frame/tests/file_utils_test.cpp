#include "frame/app/error_mapping.hpp"
#include "frame/app/file_utils.hpp"

#include <boost/filesystem/exception.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <pthread.h>
#include <random>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "child_process.hpp"
#include "temp_dir.hpp"

namespace {

std::atomic<int> signals_seen{0};
void count_signal(int) { ++signals_seen; }

// A pipe and a signal handler installed without SA_RESTART, so that a blocked
// read or write returns EINTR when the signal arrives.
class FileUtils : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(pipe(fds), 0);
        struct sigaction sa {};
        sa.sa_handler = count_signal;
        ASSERT_EQ(sigaction(SIGUSR1, &sa, &old_action), 0);
        std::signal(SIGPIPE, SIG_IGN);
        signals_seen = 0;
        ASSERT_FALSE(scratch.path().empty());
        dir = scratch.path() + "/";
    }
    void TearDown() override
    {
        close_read();
        close_write();
        sigaction(SIGUSR1, &old_action, nullptr);
    }
    void close_read() { close_fd(fds[0]); }
    void close_write() { close_fd(fds[1]); }
    static void close_fd(int& fd)
    {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
    std::string write_file(const std::string& name, const std::string& data)
    {
        std::ofstream(dir + name, std::ios::binary) << data;
        return dir + name;
    }
    // Signals `thread` after a short while, until it is no longer blocked.
    static void interrupt(pthread_t thread)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        pthread_kill(thread, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }

    int fds[2] = {-1, -1};
    struct sigaction old_action {};
    temp_dir_t scratch;
    std::string dir;
};

std::string tool_digest(const char* tool, const std::string& path)
{
    std::string cmd = std::string(tool) + " '" + path + "'";
    FILE* p = popen(cmd.c_str(), "r");
    char hex[65] = {};
    EXPECT_EQ(fscanf(p, "%64s", hex), 1);
    pclose(p);
    return hex;
}

std::string hex_of(const std::string& raw)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : raw)
        out += digits[c >> 4], out += digits[c & 15];
    return out;
}

}  // namespace

TEST_F(FileUtils, ReadExactCollectsPiecesAcrossSignals)
{
    pthread_t reader = pthread_self();
    std::thread writer([&] {
        interrupt(reader);  // while the reader waits for its first byte
        for (const char* piece : {"abc", "defgh", "ij"}) {
            ASSERT_GT(write(fds[1], piece, strlen(piece)), 0);
            interrupt(reader);
        }
    });
    char buf[10];
    read_exact(fds[0], buf, sizeof buf);
    writer.join();
    EXPECT_EQ(std::string(buf, sizeof buf), "abcdefghij");
    EXPECT_GE(signals_seen.load(), 1);
}

TEST_F(FileUtils, ReadExactEndOfInputAndErrors)
{
    ASSERT_EQ(write(fds[1], "abcd", 4), 4);
    close_write();
    char buf[5];
    try {
        read_exact(fds[0], buf, sizeof buf);
        FAIL() << "no throw";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "unexpected eof");
        EXPECT_EQ(dynamic_cast<const boost::system::system_error*>(&e), nullptr);
    }
    boost::system::error_code ec;
    read_exact(fds[0], buf, 1, ec);
    EXPECT_EQ(ec, zv::make_error_code(zv::EC_UNEXPECTED_EOF));

    try {
        read_exact(-1, buf, 1);
        FAIL() << "no throw";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), boost::system::errc::bad_file_descriptor);
        EXPECT_STREQ(current_exception_text(e), "read: Bad file descriptor");
    }
    ec = {};
    read_exact(-1, buf, 1, ec);
    EXPECT_EQ(ec, boost::system::errc::bad_file_descriptor);

    // Nothing to read: the call returns at once and leaves the code alone.
    ec = zv::make_error_code(zv::EC_INVALID_STATE);
    read_exact(-1, buf, 0, ec);
    EXPECT_EQ(ec, zv::make_error_code(zv::EC_INVALID_STATE));
}

TEST_F(FileUtils, WriteAllRetriesASignalBeforeItsFirstByte)
{
    // Fill the pipe, so the next write blocks before writing anything.
    fcntl(fds[1], F_SETFL, O_NONBLOCK);
    std::string filler(4096, 'f');
    size_t queued = 0;
    for (ssize_t n; (n = write(fds[1], filler.data(), filler.size())) > 0;)
        queued += static_cast<size_t>(n);
    fcntl(fds[1], F_SETFL, 0);

    const std::string data(100000, 'd');
    pthread_t writer = pthread_self();
    std::string got;
    std::thread drainer([&] {
        interrupt(writer);
        char buf[65536];
        for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
            got.append(buf, static_cast<size_t>(n));
    });
    write_all(fds[1], data.data(), data.size());
    close_write();
    drainer.join();
    EXPECT_GE(signals_seen.load(), 1);
    EXPECT_EQ(got, std::string(queued, 'f') + data);
}

TEST_F(FileUtils, WriteAllErrors)
{
    write_all(-1, "x", 0);  // nothing to write: no call at all
    close_read();
    try {
        write_all(fds[1], "x", 1);
        FAIL() << "no throw";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), boost::system::errc::broken_pipe);
        EXPECT_STREQ(e.what(), "write: Broken pipe");
    }
    boost::system::error_code ec;
    write_all(fds[1], "x", 1, ec);
    EXPECT_EQ(ec, boost::system::errc::broken_pipe);
}

TEST_F(FileUtils, ReadFile)
{
    EXPECT_EQ(read_file(write_file("empty", "")), "");
    EXPECT_EQ(read_file(write_file("some", std::string("a\0b", 3))), std::string("a\0b", 3));
    const std::string missing = dir + "missing";
    try {
        read_file(missing);
        FAIL() << "no throw";
    } catch (const boost::filesystem::filesystem_error& e) {
        EXPECT_EQ(e.code(), boost::system::errc::no_such_file_or_directory);
        EXPECT_EQ(e.path1().string(), missing);
        EXPECT_EQ(std::string(e.what()), "open: No such file or directory: \"" + missing + "\"");
        EXPECT_EQ(exception_to_exit_code(e), zv::EC_NO_SUCH_ENTRY);
    }
}

TEST_F(FileUtils, DigestsAgreeWithCoreutils)
{
    std::mt19937 rng(7);
    std::string data(3 * 8192 + 17, '\0');
    for (char& c : data)
        c = static_cast<char>(rng());
    for (const std::string& path : {write_file("data", data), write_file("empty", "")}) {
        std::string md5 = file_md5(path), sha = file_sha256(path);
        EXPECT_EQ(md5.size(), 16u);
        EXPECT_EQ(sha.size(), 32u);
        EXPECT_EQ(hex_of(md5), tool_digest("md5sum", path)) << path;
        EXPECT_EQ(hex_of(sha), tool_digest("sha256sum", path)) << path;
    }
}

TEST_F(FileUtils, DigestFailuresCarryTheMappedCodeAndThePath)
{
    const std::string missing = dir + "no\"such";
    try {
        file_md5(missing);
        FAIL() << "no throw";
    } catch (const cf_proto_exception_t& e) {
        EXPECT_EQ(e.code, zv::EC_NO_SUCH_ENTRY);
        EXPECT_EQ(std::string(e.what()), "MD5: open: No such file or directory: \"" + dir + "no&\"such\"");
    }
    try {
        file_sha256(dir);  // a directory opens but cannot be read
        FAIL() << "no throw";
    } catch (const cf_proto_exception_t& e) {
        EXPECT_EQ(e.code, zv::EC_UNEXPECTED_ERROR);
        EXPECT_EQ(std::string(e.what()), "SHA256: read: Is a directory: \"" + dir + "\"");
    }

    // Without read permission; root reads everything, so a child drops to nobody.
    const std::string locked = write_file("locked", "secret");
    chmod(locked.c_str(), 0);
    chmod(dir.c_str(), 0755);
    const int status = run_forked(
        [&] {
            try {
                file_md5(locked);
            } catch (const cf_proto_exception_t& e) {
                return e.code == zv::EC_PERMISSION_DENIED ? 0 : 1;
            }
            return 2;
        },
        true);
    EXPECT_EQ(status, 0);
}

TEST_F(FileUtils, FileChangedByStamp)
{
    const std::string path = write_file("stamped", "one");
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    const auto stamp = file_stamp_t::of(st);
    EXPECT_FALSE(file_changed(stamp, path));
    EXPECT_TRUE(file_changed(file_stamp_t(), path));
    EXPECT_TRUE(file_changed(stamp, dir + "missing"));

    // Replaced by a new file under the same name: another inode.
    const std::string other = write_file("other", "two");
    ASSERT_EQ(rename(other.c_str(), path.c_str()), 0);
    EXPECT_TRUE(file_changed(stamp, path));

    try {
        file_changed(stamp, path + "/below");
        FAIL() << "no throw";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), boost::system::errc::not_a_directory);
        EXPECT_STREQ(e.what(), "stat: Not a directory");
    }
}
