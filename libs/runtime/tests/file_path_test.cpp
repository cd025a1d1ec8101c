#include "runtime/files/file_path.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "runtime/errors/exceptions.hpp"
#include "runtime/files/file_sys.hpp"
#include "raised.hpp"
#include "temp_dir.hpp"

using namespace runtime::file;
using namespace exceptions_namespace;

namespace {
}  // namespace

TEST(PathObject, MissingStatusIsNotCachedAndRefreshSeesReplacement)
{
    temp_dir_t dir;
    const std::string name = dir / "later.txt";
    path_t p{runtime::lstr_t(name)};
    EXPECT_FALSE(p.exists());
    EXPECT_EQ(p.size(), -1);
    EXPECT_EQ(p.mtime(), 0);
    EXPECT_EQ(p.mode(), 0u);
    EXPECT_EQ(p.owner_name(), "Unknown");
    put_file(name, "1234");
    EXPECT_TRUE(p.exists());
    EXPECT_EQ(p.size(), 4);

    put_file(name + ".new", "123456789");
    ASSERT_EQ(::rename((name + ".new").c_str(), name.c_str()), 0);
    EXPECT_EQ(p.size(), 4) << "status stays cached until refresh";
    p.refresh();
    EXPECT_EQ(p.size(), 9);
}

TEST(PathObject, TextsAndAccessors)
{
    path_t p{runtime::lstr_t("/a//b/./c/../archive.tar.gz")};
    EXPECT_STREQ(p.c_path(), "/a/b/archive.tar.gz");
    EXPECT_STREQ(p.c_dir(), "/a/b");
    EXPECT_STREQ(p.c_name(), "archive.tar.gz");
    EXPECT_STREQ(p.c_ext(), "gz");
    EXPECT_EQ(p.md5_of_path().size(), 32u);
    path_t joined{runtime::lstr_t("x"), runtime::lstr_t("/d")};
    EXPECT_STREQ(joined.c_path(), "/d/x");
    p.set_label("tag");
    path_t copy(p);
    EXPECT_EQ(copy.label(), "tag");
    path_t taken;
    taken.take(copy);
    EXPECT_STREQ(taken.c_path(), "/a/b/archive.tar.gz");
    EXPECT_STREQ(copy.c_path(), "");

    // The MD5 of "/a/b/archive.tar.gz" as md5sum prints it.
    temp_dir_t dir;
    put_file(dir / "in", p.c_path());
    ASSERT_EQ(run("md5sum < " + (dir / "in") + " | cut -c1-32 > " + (dir / "out")), 0);
    EXPECT_EQ(get_file(dir / "out"), p.md5_of_path() + "\n");
}

TEST(PathObject, ResolveLinksFollowsFifteenAndRaisesOnSixteen)
{
    temp_dir_t dir;
    put_file(dir / "target", "x");
    // l1 -> l2 -> ... -> l15 -> target (relative), l0 -> l1 makes sixteen.
    for (int i = 1; i <= 15; ++i) {
        const std::string to = i == 15 ? "target" : "l" + std::to_string(i + 1);
        ASSERT_EQ(::symlink(to.c_str(), (dir / ("l" + std::to_string(i))).c_str()), 0);
    }
    ASSERT_EQ(::symlink((dir / "l1").c_str(), (dir / "l0").c_str()), 0);
    path_t fifteen{runtime::lstr_t(dir / "l1")};
    EXPECT_EQ(fifteen.resolve_links().path(), dir / "target");
    path_t sixteen{runtime::lstr_t(dir / "l0")};
    EXPECT_EQ(raised([&] { sixteen.resolve_links(); }),
              "too many levels of symbolic links on \"" + (dir / "l0") + "\"");
    ASSERT_EQ(::symlink("loop", (dir / "loop").c_str()), 0);
    path_t loop{runtime::lstr_t(dir / "loop")};
    EXPECT_THROW(loop.resolve_links(), BUG_exception::shell);
    path_t plain{runtime::lstr_t(dir / "target")};
    EXPECT_EQ(plain.resolve_links().path(), dir / "target");
    EXPECT_TRUE(fifteen.is_link());
    EXPECT_EQ(fifteen.link_target(), "l2");
}

TEST(PathObject, RemoveReadOnlyMissingAndLinkWithoutTouchingTarget)
{
    temp_dir_t dir;
    put_file(dir / "ro", "x");
    ASSERT_EQ(::chmod((dir / "ro").c_str(), 0444), 0);
    path_t ro{runtime::lstr_t(dir / "ro")};
    EXPECT_TRUE(ro.remove());
    EXPECT_FALSE(ro.exists());
    EXPECT_TRUE(ro.remove()) << "a missing path counts as removed";

    put_file(dir / "kept", "x");
    ASSERT_EQ(::chmod((dir / "kept").c_str(), 0444), 0);
    ASSERT_EQ(::symlink((dir / "kept").c_str(), (dir / "link").c_str()), 0);
    path_t link{runtime::lstr_t(dir / "link")};
    EXPECT_TRUE(link.remove());
    path_t kept{runtime::lstr_t(dir / "kept")};
    EXPECT_EQ(kept.mode() & 0777, 0444u) << "the link's target keeps its mode";
    EXPECT_TRUE(kept.exists());
}

TEST(PathObject, ReadBlocks)
{
    temp_dir_t dir;
    put_file(dir / "empty", "");
    int calls = 0;
    path_t{runtime::lstr_t(dir / "empty")}.read_blocks([&](const char*, size_t) { ++calls; });
    EXPECT_EQ(calls, 0);
    put_file(dir / "big", std::string(70000, 'z'));
    size_t total = 0;
    path_t{runtime::lstr_t(dir / "big")}.read_blocks([&](const char*, size_t n) { total += n, ++calls; });
    EXPECT_EQ(total, 70000u);
    EXPECT_GE(calls, 3);
    EXPECT_THROW(path_t{runtime::lstr_t(dir / "none")}.read_blocks([](const char*, size_t) {}),
                 open_io_error_exception::shell);
}

// A pipe hands data over in small pieces; the reader still fills each block,
// so only the last one is short (readers of a file header rely on it).
TEST(PathObject, ReadBlocksFillsEachBlockFromShortReads)
{
    temp_dir_t dir;
    const std::string fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::thread writer([&] {
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        const std::string piece(1000, 'p');
        for (int i = 0; i < 70 && fd >= 0; ++i) {
            if (::write(fd, piece.data(), piece.size()) != static_cast<ssize_t>(piece.size()))
                break;
            std::this_thread::sleep_for(std::chrono::microseconds(300));  // let the reader drain the pipe
        }
        if (fd >= 0)
            ::close(fd);
    });
    std::vector<size_t> blocks;
    path_t{runtime::lstr_t(fifo)}.read_blocks([&](const char*, size_t n) { blocks.push_back(n); });
    writer.join();
    EXPECT_EQ(blocks, (std::vector<size_t>{32768, 32768, 70000 - 2 * 32768}));
}

TEST(SysCalls, OpenFlagSets)
{
    temp_dir_t dir;
    const std::string name = dir / "f";
    struct case_t {
        oflags_t flags;
        bool valid;
    } cases[] = {
        {of_create | of_write, true},        {of_read, true},
        {of_read_write | of_truncate, true}, {of_create | of_exclusive | of_write, true},
        {of_read | of_write, false},         {of_exclusive | of_read, false},
        {of_create, false},                  {of_read_write | of_read, false},
    };
    for (const auto& c : cases) {
        ::unlink(name.c_str());
        put_file(name, "");
        if (c.flags & of_exclusive)
            ::unlink(name.c_str());
        int fd = -1;
        if (c.valid) {
            EXPECT_TRUE(sys_open(fd, name.c_str(), c.flags, 0644)) << c.flags;
            EXPECT_NE(fd, -1);
            sys_close(fd);
        } else {
            char expected[64];
            std::snprintf(expected, sizeof expected, "invalid open flags 0x%04x", c.flags);
            EXPECT_EQ(raised([&] { sys_open(fd, name.c_str(), c.flags, 0644); }), expected);
        }
    }
    int fd = -1;
    EXPECT_FALSE(sys_open(fd, (dir / "missing").c_str(), of_read, 0));
    EXPECT_EQ(errno, ENOENT);
}

TEST(SysCalls, StrictFopenModes)
{
    temp_dir_t dir;
    const std::string name = dir / "f";
    put_file(name, "abc");
    for (const char* bad : {"rw", "rbt", "", "x", "bt"})
        EXPECT_EQ(raised([&] { strict_fopen(name.c_str(), bad, no_conv, mode_error); }),
                  std::string("invalid open mode \"") + bad + "\"");
    FILE* f = nullptr;
    ASSERT_TRUE(sys_fopen(f, name.c_str(), "br+"));  // opens as r+b
    EXPECT_EQ(std::fgetc(f), 'a');
    EXPECT_NE(std::fputc('Z', f), EOF);
    std::fclose(f);
    EXPECT_EQ(get_file(name), "aZc");
    ASSERT_TRUE(sys_fopen(f, name.c_str(), "wt"));
    std::fclose(f);
    EXPECT_EQ(get_file(name), "");
    EXPECT_FALSE(sys_fopen(f, (dir / "no/such").c_str(), "r"));
}

TEST(SysCalls, PathTextHelpers)
{
    std::string text = "/a/b/c";
    keep_last_component(text);
    EXPECT_EQ(text, "c");
    text = "/a/b/";
    keep_last_component(text);
    EXPECT_EQ(text, "");
    text = "plain";
    keep_last_component(text);
    EXPECT_EQ(text, "plain");
    EXPECT_TRUE(is_delete_later("x.delete-later-1"));
    EXPECT_FALSE(is_delete_later("x.delete-later"));
    EXPECT_EQ(absolute_path("x/y/", "/base"), "/base/x/y");
    EXPECT_EQ(absolute_path("/x", "/base"), "/x");
    EXPECT_EQ(real_path("/no//such/../dir"), "/no/dir");
    EXPECT_EQ(real_dir("/tmp//x"), real_path("/tmp"));
}
