#include "runtime/files/file_io.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <string>

#include "runtime/errors/errno_text.hpp"
#include "runtime/errors/exceptions.hpp"
#include "fifo_hold.hpp"
#include "log_capture.hpp"
#include "raised.hpp"
#include "temp_dir.hpp"

using runtime::file_io_t;
using namespace exceptions_namespace;

namespace {
}  // namespace

TEST(FileStreamClose, FailureIsLoggedAsAnErrorChain)
{
    temp_dir_t dir;
    const std::string name = dir / "closed-behind";
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 3);
    file_io_t f{runtime::lstr_t(name)};
    f.attach_created(fd, false);
    ::close(fd);
    log_capture capture;
    EXPECT_NO_THROW(f.close());
    EXPECT_FALSE(f.is_open());
    const std::string text = "unable to close plain file \"" + name + "\" because of " + runtime::errno_text(EBADF);
    const std::vector<std::string> expected = {
        "unable to close plain file \"" + name + "\" because of ",
        "\\ " + runtime::errno_text(EBADF),
        "exceptions_namespace::close_io_error_exception: " + text,
    };
    EXPECT_EQ(capture.texts(), expected);
    ASSERT_FALSE(capture.records().empty());
    EXPECT_EQ(capture.records()[0].subsystem, "FileSys");
    EXPECT_EQ(capture.records()[0].tag, "ERR");
}

class FileStreams : public ::testing::TestWithParam<bool> {
protected:
    temp_dir_t dir;
    const char* kind() const { return GetParam() ? "compresed" : "plain"; }
};

TEST_P(FileStreams, EndOfFileWithAndWithoutCount)
{
    const std::string name = dir / "four";
    {
        file_io_t out{runtime::lstr_t(name)};
        out.create(GetParam(), 0644);
        out.write("abcd", 4);
        out.close();
    }
    file_io_t in{runtime::lstr_t(name)};
    in.open(GetParam());
    char buffer[10];
    int64_t count = 0;
    in.read(buffer, 10, &count);
    EXPECT_EQ(count, 4);
    EXPECT_EQ(std::string(buffer, 4), "abcd");
    EXPECT_TRUE(in.is_open()) << "a short read with a count leaves the file open";
    in.close();

    in.open(GetParam());
    EXPECT_EQ(raised([&] { in.read(buffer, 10, nullptr); }),
              std::string("unexpected end of ") + kind() + " file \"" + name + "\" during read");
    EXPECT_FALSE(in.is_open());
    EXPECT_EQ(raised([&] { in.read(buffer, 1, nullptr); }), "attempt to read from closed file \"" + name + "\"");
    in.open(GetParam());
    EXPECT_THROW(in.read(buffer, 10, nullptr), eof_io_exception::shell);
}

TEST_P(FileStreams, ClosedStateAndModeErrors)
{
    const std::string name = dir / "f";
    file_io_t f{runtime::lstr_t(name)};
    char byte = 0;
    const std::string quoted = "\"" + name + "\"";
    EXPECT_EQ(raised([&] { f.write("x", 1); }), "attempt to write to closed file " + quoted);
    EXPECT_EQ(raised([&] { f.read(&byte, 1, nullptr); }), "attempt to read from closed file " + quoted);
    EXPECT_EQ(raised([&] { f.seek(0, SEEK_SET); }), "unable to seek file " + quoted + " because of it is closed already");
    EXPECT_EQ(raised([&] { f.prealloc(1); }), "unable to prealloc file " + quoted + " because of it is closed already");
    EXPECT_EQ(raised([&] { f.close(); }), "unable to close file " + quoted + " because of it is closed already");
    EXPECT_NO_THROW(f.flush());
    f.create(GetParam(), 0644);
    EXPECT_EQ(raised([&] { f.create(GetParam(), 0644); }), "file " + quoted + " is created already");
    EXPECT_EQ(raised([&] { f.open(GetParam()); }), "file " + quoted + " is opened already");
    EXPECT_EQ(raised([&] { f.read(&byte, 1, nullptr); }), "attempt to read from write only file " + quoted);
    EXPECT_EQ(raised([&] { f.set_name("other"); }),
              "unable to set name \"other\" because of name set to " + quoted + " already and file is opened");
    f.write("x", 1);
    f.close();
    f.open(GetParam());
    EXPECT_EQ(raised([&] { f.write("x", 1); }), "attempt to write to read only file " + quoted);
    EXPECT_NO_THROW(f.flush()) << "flush of a file opened for reading does nothing";
    f.close();
    EXPECT_EQ(raised([&] { f.open(GetParam()), f.close(), f.set_name("y"), f.open(GetParam()); })
                  .rfind("unable to open file \"y\" because of ", 0),
              0u);
}

INSTANTIATE_TEST_SUITE_P(PlainAndGzip, FileStreams, ::testing::Bool());

TEST(FileStreamsPlain, CreateReplacesSeekAndPrealloc)
{
    temp_dir_t dir;
    const std::string name = dir / "f";
    put_file(name, "old contents");
    ASSERT_EQ(::link(name.c_str(), (dir / "hard").c_str()), 0);
    file_io_t f{runtime::lstr_t(name)};
    f.create(false, 0600);
    f.write("new", 3);
    EXPECT_TRUE(f.prealloc(10));
    EXPECT_EQ(f.seek(0, SEEK_END), 10);
    f.close();
    EXPECT_EQ(get_file(dir / "hard"), "old contents") << "the old file was unlinked, not truncated";
    EXPECT_EQ(get_file(name), std::string("new") + std::string(7, '\0'));
    f.open(false);
    EXPECT_EQ(f.seek(5, SEEK_SET), 5);
    EXPECT_THROW(f.seek(-20, SEEK_CUR), read_io_error_exception::shell);
    f.close();
}

TEST(FileStreamsGzip, OutputPassesGzipToolsAndReadsGzipInput)
{
    temp_dir_t dir;
    const std::string name = dir / "out.gz";
    std::string text;
    for (int i = 0; i < 5000; ++i)
        text += "gzip line " + std::to_string(i) + "\n";
    {
        file_io_t f{runtime::lstr_t(name)};
        f.create(true, 0644);
        f.write(text.data(), text.size());
        f.close();
    }
    EXPECT_EQ(run("gzip -t " + name), 0);
    ASSERT_EQ(run("zcat " + name + " > " + (dir / "z.out")), 0);
    EXPECT_EQ(get_file(dir / "z.out"), text);

    put_file(dir / "in", text);
    ASSERT_EQ(run("gzip -c -6 " + (dir / "in") + " > " + (dir / "in.gz")), 0);
    std::string back;
    runtime::file_io::read_whole(runtime::lstr_t(dir / "in.gz"), back, true);
    EXPECT_EQ(back, text);

    file_io_t f{runtime::lstr_t(dir / "in.gz")};
    f.open(true);
    EXPECT_EQ(raised([&] { f.seek(0, SEEK_END); }),
              "unable to seek from SEEK_END on compresed file \"" + (dir / "in.gz") + "\"");
    EXPECT_EQ(f.seek(100, SEEK_SET), 100);
    f.close();

    const std::string whole = get_file(dir / "in.gz");
    put_file(dir / "cut.gz", whole.substr(0, whole.size() / 2));
    std::string partial;
    EXPECT_THROW(runtime::file_io::read_whole(runtime::lstr_t(dir / "cut.gz"), partial, true),
                 io_error_exception::shell);
}

TEST(FileStreamsWhole, WriteWholeFlags)
{
    temp_dir_t dir;
    const std::string plain = dir / "a/b/plain";
    runtime::file_io::write_whole(runtime::lstr_t(plain), "text",
                                  runtime::file_io::whole_private | runtime::file_io::whole_create_dirs);
    struct stat st {};
    ASSERT_EQ(::stat(plain.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string back;
    runtime::file_io::read_whole(runtime::lstr_t(plain), back, false);
    EXPECT_EQ(back, "text");

    const std::string packed = dir / "c/packed.gz";
    runtime::file_io::write_whole(runtime::lstr_t(packed), "zipped",
                                  runtime::file_io::whole_compressed | runtime::file_io::whole_create_dirs);
    ASSERT_EQ(::stat(packed.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(run("gzip -t " + packed), 0);
    back.clear();
    runtime::file_io::read_whole(runtime::lstr_t(packed), back, true);
    EXPECT_EQ(back, "zipped");
}

// read_whole opens only a regular file of storage, plain or compressed, and
// refuses the rest at once: a FIFO (whose open would wait for a writer), a
// link, the files of proc and sysfs.
TEST(FileStreamsWhole, ReadWholeRefusesWhatIsNoRegularFile)
{
    temp_dir_t dir;
    put_file(dir / "plain", "text");
    const std::string fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(::symlink((dir / "plain").c_str(), (dir / "link").c_str()), 0);
    const struct {
        std::string path, reason;
    } cases[] = {
        {fifo, "it is not a regular file"},
        {dir / "link", runtime::errno_text(ELOOP)},
        {"/proc/self/status", "it is not a regular file"},
        {"/sys/kernel/uevent_seqnum", "it is not a regular file"},
    };
    for (bool compressed : {false, true})
        for (const auto& c : cases) {
            SCOPED_TRACE(c.path + (compressed ? " compressed" : " plain"));
            auto reading = std::async(std::launch::async, [&] {
                std::string out;
                return raised([&] { runtime::file_io::read_whole(runtime::lstr_t(c.path), out, compressed); });
            });
            EXPECT_FALSE(held_by_fifo(reading, {fifo}));
            EXPECT_EQ(reading.get(), "unable to open file \"" + c.path + "\" because of " + c.reason);
        }
    std::string back;
    runtime::file_io::read_whole(runtime::lstr_t(dir / "plain"), back, false);
    EXPECT_EQ(back, "text");
}

TEST(FileStreamsDash, StandardOutputAndInput)
{
    temp_dir_t dir;
    const std::string program = dir / "out";
    // A child writes through "-" (plain and gzip) with its standard output
    // redirected to a file, and keeps standard output usable afterwards.
    EXPECT_EXIT(
        {
            FILE* redirected = std::freopen(program.c_str(), "w", stdout);
            if (!redirected)
                std::_Exit(2);
            file_io_t plain{runtime::lstr_t("-")};
            plain.create(false, 0644);
            plain.write("plain;", 6);
            plain.close();
            std::fflush(stdout);
            file_io_t packed{runtime::lstr_t("-")};
            packed.create(true, 0644);
            packed.write("zipped", 6);
            packed.close();
            std::_Exit(::write(1, "", 0) == 0 ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
    const std::string out = get_file(program);
    ASSERT_GT(out.size(), 6u);
    EXPECT_EQ(out.substr(0, 6), "plain;");
    put_file(dir / "tail.gz", out.substr(6));
    ASSERT_EQ(run("zcat " + (dir / "tail.gz") + " > " + (dir / "tail")), 0);
    EXPECT_EQ(get_file(dir / "tail"), "zipped");
}

TEST(FileStreamsDash, FileThatGetsAStandardDescriptorIsClosed)
{
    // Only the name "-" means a standard stream: a real file that happens to
    // get descriptor 0 is closed with its stream, plain or gzip.
    temp_dir_t dir;
    put_file(dir / "input", "x");
    EXPECT_EXIT(
        {
            for (bool compressed : {false, true}) {
                ::close(0);
                file_io_t in{runtime::lstr_t(dir / "input")};
                in.open(compressed);
                if (::fcntl(0, F_GETFD) == -1)
                    std::_Exit(2);  // the file did not get descriptor 0
                in.close();
                if (::fcntl(0, F_GETFD) != -1)
                    std::_Exit(compressed ? 4 : 3);
            }
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(FileStreamsPlain, FailedWriteClosesTheFile)
{
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    ::close(pipe_fds[0]);  // writes now fail with EPIPE
    struct sigaction ignore {}, old {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &old);
    const std::string name = "/proc/self/fd/" + std::to_string(pipe_fds[1]);
    file_io_t f{runtime::lstr_t(name)};
    f.create(false, 0644);
    const std::string text = raised<write_io_error_exception::shell>([&] { f.write("data", 4); });
    EXPECT_EQ(text.rfind("unable to write into plain file \"" + name + "\" because of ", 0), 0u) << text;
    EXPECT_FALSE(f.is_open());
    EXPECT_EQ(raised([&] { f.write("data", 4); }), "attempt to write to closed file \"" + name + "\"");
    ::sigaction(SIGPIPE, &old, nullptr);
    ::close(pipe_fds[1]);
}
