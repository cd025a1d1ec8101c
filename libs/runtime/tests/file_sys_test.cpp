#include "runtime/files/file_sys.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "temp_dir.hpp"

using namespace runtime::file;

// Only a regular file of a storage file system opens, and it opens blocking:
// links, FIFOs (also without a reader, for writing), directories and the
// "regular" files of proc and sysfs are refused by the descriptor they gave,
// without waiting.
TEST(OpenRegular, OnlyRegularFilesOfStorage)
{
    temp_dir_t dir;
    std::ofstream(dir / "plain") << "data";
    const std::string shm = "/dev/shm/zv-open-regular-" + std::to_string(::getpid());
    std::ofstream(shm) << "data";
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    std::filesystem::create_symlink(dir / "plain", dir / "link");
    std::filesystem::create_directory(dir / "sub");
    struct case_t {
        std::string path;
        int flags;
        bool opens;
        bool not_regular;
        int error;
    };
    const case_t cases[] = {
        {dir / "plain", O_RDONLY, true, false, 0},
        {dir / "plain", O_RDWR | O_APPEND, true, false, 0},
        {shm, O_RDONLY, true, false, 0},  // tmpfs holds files like any disk
        {dir / "fifo", O_RDONLY, false, true, EINVAL},
        {dir / "fifo", O_WRONLY, false, true, EINVAL},
        {dir / "link", O_RDONLY, false, false, ELOOP},
        {dir / "sub", O_RDONLY, false, true, EINVAL},
        {dir / "none", O_RDONLY, false, false, ENOENT},
        {"/proc/self/status", O_RDONLY, false, true, EINVAL},
        {"/proc/kmsg", O_RDONLY, false, true, EINVAL},  // its read waits for the kernel's next line
        {"/sys/kernel/uevent_seqnum", O_RDONLY, false, true, EINVAL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " flags " + std::to_string(c.flags));
        bool not_regular = !c.not_regular;
        errno = 0;
        const int fd = open_regular(c.path.c_str(), c.flags, 0, not_regular);
        const int error = errno;
        fd_closer_t closer(fd);
        EXPECT_EQ(fd >= 0, c.opens);
        EXPECT_EQ(not_regular, c.not_regular);
        if (!c.opens) {
            EXPECT_EQ(error, c.error);
            continue;
        }
        const int status = ::fcntl(fd, F_GETFL);
        EXPECT_EQ(status & O_NONBLOCK, 0);
        EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    }
    ::unlink(shm.c_str());
}

// Inside a directory descriptor the same rules hold; a file there is created
// with the mode given.
TEST(OpenRegular, AtADirectory)
{
    temp_dir_t dir;
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    fd_closer_t at(::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    fd_closer_t proc(::open("/proc/self", O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(at.get(), 0);
    ASSERT_GE(proc.get(), 0);
    bool not_regular = true;
    fd_closer_t made(open_regular_at(at.get(), "made", O_RDWR | O_CREAT, 0640, not_regular));
    EXPECT_GE(made.get(), 0);
    EXPECT_FALSE(not_regular);
    struct stat st {};
    ASSERT_EQ(::stat((dir / "made").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(open_regular_at(at.get(), "fifo", O_RDONLY, 0, not_regular), -1);
    EXPECT_TRUE(not_regular);
    EXPECT_EQ(open_regular_at(proc.get(), "status", O_RDONLY, 0, not_regular), -1);
    EXPECT_TRUE(not_regular);
    EXPECT_EQ(errno, EINVAL);
}
