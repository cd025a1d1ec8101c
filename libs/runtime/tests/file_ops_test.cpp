#include "runtime/files/file_ops.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <type_traits>

#include "runtime/files/atomic_file.hpp"
#include "runtime/files/file_sys.hpp"
#include "runtime/errors/errno_text.hpp"
#include "runtime/errors/exceptions.hpp"
#include "log_capture.hpp"
#include "raised.hpp"
#include "temp_dir.hpp"

using namespace runtime::file;
using namespace exceptions_namespace;

namespace {


mode_t mode_of(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

ino_t inode_of(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

std::string entries_below(const std::string& root)
{
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root))
        names.push_back(e.path().string().substr(root.size() + 1));
    std::sort(names.begin(), names.end());
    std::string out;
    for (const auto& n : names)
        out += n + " ";
    return out;
}

class umask_guard_t {
public:
    explicit umask_guard_t(mode_t m) : old_(::umask(m)) {}
    ~umask_guard_t() { ::umask(old_); }

private:
    mode_t old_;
};

}  // namespace

// Moves and resets hand the descriptor on, so each is closed once, by its
// last owner.
TEST(FdCloser, OneOwnerClosesOnce)
{
    const auto is_open = [](int fd) { return ::fcntl(fd, F_GETFD) != -1; };
    const int a = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int b = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    {
        fd_closer_t first(a);
        fd_closer_t second(std::move(first));
        EXPECT_EQ(first.get(), -1);
        EXPECT_EQ(second.get(), a);
        second.reset(b);
        EXPECT_FALSE(is_open(a));
        first = std::move(second);
        EXPECT_EQ(second.get(), -1);
        EXPECT_TRUE(is_open(b));
    }
    EXPECT_FALSE(is_open(b));
    fd_closer_t released(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    const int c = released.release();
    EXPECT_EQ(released.get(), -1);
    EXPECT_EQ(::close(c), 0);
}

TEST(WriteFile, ModeWhateverTheUmaskAndOldMode)
{
    temp_dir_t dir;
    const std::string name = dir / "f";
    umask_guard_t mask(0777);
    write_file(name.c_str(), "one");
    EXPECT_EQ(mode_of(name), 0644u);
    ::chmod(name.c_str(), 0600);
    write_file(name.c_str(), "two");
    EXPECT_EQ(mode_of(name), 0644u);
    EXPECT_EQ(get_file(name), "two");
    write_file(name.c_str(), "three", write_private | write_sync);
    EXPECT_EQ(mode_of(name), 0600u);
    // Appending keeps an existing file's mode, never follows a link, and
    // gives a new file the mode of the flags.
    write_file(name.c_str(), "+more", write_append);
    EXPECT_EQ(get_file(name), "three+more");
    EXPECT_EQ(mode_of(name), 0600u);
    ASSERT_EQ(::symlink(name.c_str(), (dir / "link").c_str()), 0);
    EXPECT_EQ(raised<io_error_exception::shell>([&] { write_file((dir / "link").c_str(), "x", write_append); }),
              "unable to open file \"" + (dir / "link") + "\" because of " + runtime::errno_text(ELOOP));
    ::unlink((dir / "link").c_str());
    write_file((dir / "new").c_str(), "n", write_append);
    EXPECT_EQ(mode_of(dir / "new"), 0644u);
    write_file((dir / "new-private").c_str(), "p", write_append | write_private);
    EXPECT_EQ(mode_of(dir / "new-private"), 0600u);
    ::unlink((dir / "new").c_str());
    ::unlink((dir / "new-private").c_str());

    ASSERT_EQ(::link(name.c_str(), (dir / "hard").c_str()), 0);
    write_file(name.c_str(), "replaced");
    EXPECT_EQ(get_file(dir / "hard"), "three+more") << "other hard links keep the old contents";
    EXPECT_EQ(entries_below(dir.path()), "f hard ") << "no temporary file left behind";
}

TEST(WriteFile, CreateDirs)
{
    temp_dir_t dir;
    const std::string name = dir / "d1/d2/f";
    EXPECT_EQ(raised<io_error_exception::shell>([&] { write_file(name.c_str(), "x"); }),
              "unable to open file \"" + name + "\" because of " + runtime::errno_text(ENOENT));
    write_file(name.c_str(), "x", write_create_dirs);
    EXPECT_EQ(get_file(name), "x");
    write_file((dir / "d3/f").c_str(), "y", write_create_dirs | write_append);
    EXPECT_EQ(get_file(dir / "d3/f"), "y");

    put_file(dir / "plain", "");
    const std::string under_file = dir / "plain/sub/f";
    const std::string text = raised<io_error_exception::shell>([&] { write_file(under_file.c_str(), "x", write_create_dirs); });
    EXPECT_EQ(text, "unable to open file \"" + under_file + "\" because of " + runtime::errno_text(ENOTDIR)) << text;
}

TEST(WriteFile, KilledOrFailedHalfWayLeavesTheOldFile)
{
    temp_dir_t dir;
    const std::string name = dir / "state";
    put_file(name, "old state");
    const std::string big(4u << 20, 'n');
    EXPECT_EXIT(
        {
            test_hooks::after_chunk_hook = [](size_t) { ::raise(SIGKILL); };
            write_file(name.c_str(), big);
        },
        ::testing::KilledBySignal(SIGKILL), "");
    EXPECT_EQ(get_file(name), "old state");

    test_hooks::after_chunk_hook = [](size_t written) {
        if (written >= (2u << 20))
            io_error_exception::raise("injected failure");
    };
    EXPECT_EQ(raised([&] { write_file(name.c_str(), big); }), "injected failure");
    test_hooks::after_chunk_hook = nullptr;
    EXPECT_EQ(get_file(name), "old state");
    // The killed writer could not clean up; the failed one did.
    size_t temporaries = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        temporaries += e.path().filename().string().rfind("state.tmp-", 0) == 0;
    EXPECT_EQ(temporaries, 1u);
}

TEST(ReadFile, RangesAndErrors)
{
    temp_dir_t dir;
    const std::string name = dir / "f";
    put_file(name, "0123456789");
    std::string out;
    runtime::str_memreader_t reader(out);
    read_file(reader, name.c_str(), 2, 3);
    EXPECT_EQ(out, "234");
    out.clear();
    read_file(reader, name.c_str());
    EXPECT_EQ(out, "0123456789");
    const std::string q = "\"" + name + "\"";
    EXPECT_EQ(raised<invalid_io_range_exception::shell>([&] { read_file(reader, name.c_str(), 10, 1); }),
              "read start point is out of file " + q);
    EXPECT_EQ(raised<invalid_io_range_exception::shell>([&] { read_file(reader, name.c_str(), 8, 3); }),
              "unable to read after end of file " + q);
    EXPECT_EQ(raised<invalid_io_range_exception::shell>([&] { read_file(reader, name.c_str(), 0, 11); }),
              "unable to read after end of file " + q);
    const std::string missing = dir / "missing";
    EXPECT_EQ(raised<noent_exception::shell>([&] { read_file(reader, missing.c_str()); }),
              "unable to open file \"" + missing + "\" because of " + runtime::errno_text(ENOENT));
    EXPECT_EQ(raised<io_error_exception::shell>([&] { read_file(reader, dir.path().c_str()); }).rfind(
                  "unable to read file \"" + dir.path() + "\" because of ", 0),
              0u);
    put_file(dir / "empty", "");
    out.clear();
    read_file(reader, (dir / "empty").c_str());
    EXPECT_EQ(out, "");

    std::string whole;
    EXPECT_EQ(runtime::read_file(whole, name.c_str()), "0123456789");
    EXPECT_EQ(raised([&] { runtime::read_file(whole, missing.c_str()); }),
              "unable to open file \"" + missing + "\" for read because of " + runtime::errno_text(ENOENT));
    path_t p{runtime::lstr_t(name)};
    std::string part;
    p.read(part, 5, 2);
    EXPECT_EQ(part, "56");
}

TEST(CreatePath, Table)
{
    temp_dir_t dir;
    put_file(dir / "file", "");
    struct row_t {
        std::string path;
        int result;
        const char* created;  // entries below the scratch directory afterwards
    } rows[] = {
        {"bare-name", 0, "file "},
        {"/", 0, "file "},
        {"///", 0, "file "},
        {dir / "a/b/", 0, "a file "},
        {dir / "a//c/d/name", 0, "a a/c a/c/d file "},
        {dir / "file/x/y", -1, "a a/c a/c/d file "},
    };
    for (const auto& r : rows) {
        errno = 0;
        EXPECT_EQ(create_path(runtime::lstr_t(r.path), 0755), r.result) << r.path;
        if (r.result == -1) {
            EXPECT_EQ(errno, ENOTDIR);
        }
        EXPECT_EQ(entries_below(dir.path()), r.created) << r.path;
    }
    EXPECT_EQ(create_path(runtime::lstr_t(""), 0755), -1);
    EXPECT_EQ(create_dir((dir / "x/y").c_str(), 0755), 0);
    EXPECT_TRUE(std::filesystem::is_directory(dir / "x/y"));
    EXPECT_EQ(raised<dir_create_exception::shell>([] { create_parent_dirs("nofolder"); }),
              "unable to create path because of parse failed");
}

TEST(FreePaths, UniqueAndRandom)
{
    temp_dir_t dir;
    const std::string p = dir / "p";
    EXPECT_EQ(unique_path(runtime::lstr_t(p), 0), p);
    for (const char* s : {"", ".0", ".1"})
        put_file(p + s, "");
    EXPECT_EQ(unique_path(runtime::lstr_t(p), 3), p + ".2");
    put_file(p + ".2", "");
    EXPECT_EQ(raised<read_io_error_exception::shell>([&] { unique_path(runtime::lstr_t(p), 3); }),
              "unable to create unique path \"" + p + "\"");
    const std::string r = random_path(runtime::lstr_t(p), 1);
    EXPECT_EQ(r.size(), p.size() + 9);
    EXPECT_EQ(r.rfind(p + ".", 0), 0u);
    EXPECT_EQ(raised([&] { random_path(runtime::lstr_t(p), 0); }), "unable to create random path \"" + p + "\"");
}

TEST(MoveTo, AcrossFileSystems)
{
    temp_dir_t shm("/dev/shm"), tmp;
    struct stat a {}, b {};
    if (shm.path().empty() || ::stat(shm.path().c_str(), &a) != 0 || ::stat(tmp.path().c_str(), &b) != 0 ||
        a.st_dev == b.st_dev)
        GTEST_SKIP() << "needs /dev/shm and /tmp on different file systems";
    put_file(shm / "src", "moved data");
    ::chmod((shm / "src").c_str(), 0640);
    path_t source{runtime::lstr_t(shm / "src")};
    ASSERT_TRUE(source.move_to((tmp / "sub/dst").c_str()));
    EXPECT_EQ(get_file(tmp / "sub/dst"), "moved data");
    EXPECT_EQ(mode_of(tmp / "sub/dst"), 0640u);
    EXPECT_FALSE(source.exists());

    put_file(shm / "src2", "stays");
    std::filesystem::create_directories(tmp / "busy/inner");
    path_t second{runtime::lstr_t(shm / "src2")};
    EXPECT_FALSE(second.move_to((tmp / "busy").c_str())) << "a directory cannot be replaced by a file";
    EXPECT_EQ(get_file(shm / "src2"), "stays");
    EXPECT_EQ(entries_below(tmp.path()), "busy busy/inner sub sub/dst ");

    EXPECT_EQ(raised<read_io_error_exception::shell>([&] {
                  runtime::file::rename((shm / "none").c_str(), (tmp / "x").c_str());
              }).rfind("unable to rename \"" + (shm / "none") + "\" to \"" + (tmp / "x") + "\" because of ", 0),
              0u);
}

TEST(CopyFile, ReasonsLinksAndGzip)
{
    temp_dir_t dir;
    const std::string src = dir / "src";
    put_file(src, "payload");
    put_file(dir / "plain", "");
    auto reason = [&](const std::string& target, bool overwrite, bool create_dirs) {
        return raised<creat_io_error_exception::shell>(
            [&] { copy_file(src.c_str(), target.c_str(), overwrite, false, create_dirs, false, false); });
    };
    const std::string head = "unable to copy file \"" + src + "\" -> \"";
    put_file(dir / "exists", "old");
    EXPECT_EQ(reason(dir / "exists", false, false), head + (dir / "exists") + "\" because of target already exists");
    EXPECT_EQ(reason(dir / "no/dir/t", false, false), head + (dir / "no/dir/t") + "\" because of target folder not exists");
    EXPECT_EQ(reason(dir / "plain/sub/t", false, true), head + (dir / "plain/sub/t") +
                                                            "\" because of unable to create target folder because of " +
                                                            runtime::errno_text(ENOTDIR));
    copy_file(src.c_str(), (dir / "exists").c_str(), true, false, false, false, false);
    EXPECT_EQ(get_file(dir / "exists"), "payload");
    for (bool allow_link : {false, true}) {
        std::filesystem::remove(dir / "was_dir");
        std::filesystem::create_directories(dir / "was_dir/sub");
        put_file(dir / "was_dir/sub/f", "old");
        copy_file(src.c_str(), (dir / "was_dir").c_str(), true, allow_link, false, false, false);
        EXPECT_EQ(get_file(dir / "was_dir"), "payload") << "a directory target is removed with its tree, then copied";
    }
    copy_file(src.c_str(), (dir / "new/t").c_str(), false, false, true, false, false);
    EXPECT_EQ(get_file(dir / "new/t"), "payload");
    EXPECT_EQ(mode_of(dir / "new/t"), 0644u);

    copy_file(src.c_str(), (dir / "linked").c_str(), false, true, false, false, false);
    EXPECT_EQ(inode_of(dir / "linked"), inode_of(src));

    copy_file(src.c_str(), (dir / "z.gz").c_str(), false, false, false, false, true);
    EXPECT_EQ(run("gzip -t " + (dir / "z.gz")), 0);
    copy_file((dir / "z.gz").c_str(), (dir / "back").c_str(), false, false, false, true, false);
    EXPECT_EQ(get_file(dir / "back"), "payload");
    copy_file((dir / "z.gz").c_str(), (dir / "same.gz").c_str(), false, false, false, true, true);
    EXPECT_EQ(get_file(dir / "same.gz"), get_file(dir / "z.gz")) << "compressed bytes copied as they are";
    EXPECT_THROW(copy_file((dir / "none").c_str(), (dir / "t2").c_str(), false, false, false, false, false),
                 open_io_error_exception::shell);
    EXPECT_FALSE(std::filesystem::exists(dir / "t2"));
}

TEST(Remove, TreesFilesAndQuiet)
{
    temp_dir_t dir;
    std::filesystem::create_directories(dir / "tree/a/b");
    put_file(dir / "tree/a/b/f", "");
    put_file(dir / "tree/g", "");
    remove((dir / "tree").c_str(), false);
    EXPECT_FALSE(std::filesystem::exists(dir / "tree"));
    put_file(dir / "f", "");
    path_t f{runtime::lstr_t(dir / "f")};
    remove(f, false);
    EXPECT_FALSE(f.exists());
    EXPECT_NO_THROW(remove((dir / "missing").c_str(), false));

    const std::string too_long = dir / std::string(300, 'n');
    EXPECT_THROW(remove(too_long.c_str(), false), remove_io_error_exception::shell);
    log_capture capture;
    EXPECT_NO_THROW(remove(too_long.c_str(), true));
    const std::string reason = runtime::errno_text(ENAMETOOLONG);
    const std::vector<std::string> logged = {
        "Unable to remove file \"" + too_long + "\" because of ",
        "\\ unable to remove file \"" + too_long + "\" because of ",
        "\\ " + reason,
        "exceptions_namespace::remove_io_error_exception: unable to remove file \"" + too_long + "\" because of " +
            reason,
    };
    EXPECT_EQ(capture.texts(), logged) << "a quiet removal logs the split text and the exception chain";

    path_t p{runtime::lstr_t(dir / "w/x/written")};
    EXPECT_TRUE(p.write("text"));
    EXPECT_EQ(get_file(dir / "w/x/written"), "text");
    EXPECT_EQ(p.size(), 4);
}
