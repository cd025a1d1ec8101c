#include "runtime/files/dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <functional>

#include "runtime/errors/errno_text.hpp"
#include "runtime/errors/exceptions.hpp"
#include "runtime/log/logger.hpp"
#include "temp_dir.hpp"

using namespace runtime::dir;
using namespace exceptions_namespace;

namespace {

std::string names_of(const listing_t& listing)
{
    std::string out;
    for (const auto& e : listing.entries())
        out += std::string(e->c_name()) + " ";
    return out;
}

std::string tree_of(const std::string& root)
{
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root))
        names.push_back(e.path().string().substr(root.size() + 1) + (e.is_symlink() ? "@" : ""));
    std::sort(names.begin(), names.end());
    std::string out;
    for (const auto& n : names)
        out += n + " ";
    return out;
}

void set_atime(const std::string& path, time_t when)
{
    timeval times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(::lutimes(path.c_str(), times), 0) << path;
}

}  // namespace

TEST(Listing, OrderFilterAndErrors)
{
    temp_dir_t dir;
    for (const char* n : {"Z", "a", "B", "ab", "\xc3\xa9", "a.txt"})
        put_file(dir / n, "");
    listing_t all(dir.path());
    EXPECT_EQ(all.error(), "");
    EXPECT_EQ(names_of(all), "B Z a a.txt ab \xc3\xa9 ");
    EXPECT_EQ(all.directory(), dir.path());
    listing_t filtered(dir.path(), "^a");
    EXPECT_EQ(names_of(filtered), "a a.txt ab ");

    std::filesystem::create_directory(dir / "empty");
    listing_t empty(dir / "empty");
    EXPECT_TRUE(empty.empty());
    EXPECT_EQ(empty.error(), "");

    const std::string missing = dir / "missing";
    listing_t none(missing);
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(none.reason(), runtime::errno_text(ENOENT));
    EXPECT_EQ(none.error(), "unable to open directory \"" + missing + "\" because of " + runtime::errno_text(ENOENT));

    auto first = all.pop_front();
    ASSERT_TRUE(first);
    EXPECT_STREQ(first->c_name(), "B");
    all.push_back(std::move(first), true);
    EXPECT_EQ(names_of(all), "B Z a a.txt ab \xc3\xa9 ");
    all.splice(filtered);
    EXPECT_EQ(all.size(), 9u);
    EXPECT_TRUE(filtered.empty());
    listing_t moved(std::move(all));
    EXPECT_EQ(moved.size(), 9u);
    listing_t named(std::vector<std::string>{"/x/b", "/x/a"});
    EXPECT_EQ(names_of(named), "a b ");
}

TEST(CreateDirStrict, ExistingAndParents)
{
    temp_dir_t dir;
    create_dir_strict((dir / "d").c_str(), true, false);
    EXPECT_NO_THROW(create_dir_strict((dir / "d").c_str(), false, false));
    EXPECT_EQ([&] {
        try {
            create_dir_strict((dir / "d").c_str(), true, false);
        } catch (const dir_create_exception::shell& e) {
            return std::string(e.what());
        }
        return std::string();
    }(), "unable to create directory \"" + (dir / "d") + "\" because of " + runtime::errno_text(EEXIST));
    EXPECT_THROW(create_dir_strict((dir / "p/q/r").c_str(), true, false), dir_create_exception::shell);
    create_dir_strict((dir / "p/q/r").c_str(), true, true);
    EXPECT_TRUE(std::filesystem::is_directory(dir / "p/q/r"));
}

TEST(RemoveOld, KeepsRecentRemovesOldAndNeverFollowsLinks)
{
    temp_dir_t dir, outside;
    const time_t now = ::time(nullptr);
    std::filesystem::create_directories(dir / "top/old_dir");
    std::filesystem::create_directories(dir / "top/mixed");
    put_file(dir / "top/recent", "");
    put_file(dir / "top/old", "");
    put_file(dir / "top/old_dir/f", "");
    put_file(dir / "top/mixed/old", "");
    put_file(dir / "top/mixed/recent", "");
    put_file(dir / "top/readonly", "");
    ::chmod((dir / "top/readonly").c_str(), 0444);
    put_file(outside / "precious", "keep me");
    ASSERT_EQ(::symlink(outside.path().c_str(), (dir / "top/link_to_dir").c_str()), 0);
    for (const char* n : {"top/old", "top/old_dir/f", "top/mixed/old", "top/readonly"})
        set_atime(dir / n, now - 7200);
    for (const char* n : {"top/recent", "top/mixed/recent"})
        set_atime(dir / n, now - 600);
    set_atime(dir / "top/link_to_dir", now - 7200);

    remove_old((dir / "top").c_str(), true, true, 3600);
    EXPECT_EQ(tree_of(dir.path()), "top top/mixed top/mixed/recent top/recent ");
    EXPECT_EQ(get_file(outside / "precious"), "keep me") << "the link's target directory is untouched";

    remove_old((dir / "top").c_str(), false, true, 0);
    EXPECT_FALSE(std::filesystem::exists(dir / "top"));
    EXPECT_NO_THROW(remove_old((dir / "missing").c_str(), false, true, 0));
}

TEST(CopyTree, KeepsEmptyDirectoriesAndLinksAsLinks)
{
    temp_dir_t dir;
    std::filesystem::create_directories(dir / "src/empty");
    std::filesystem::create_directories(dir / "src/sub/deeper");
    put_file(dir / "src/a", "A");
    put_file(dir / "src/sub/deeper/b", "B");
    ASSERT_EQ(::symlink("sub", (dir / "src/link").c_str()), 0);
    ASSERT_EQ(::mkfifo((dir / "src/fifo").c_str(), 0644), 0);
    copy_tree((dir / "src").c_str(), (dir / "dst").c_str(), false, false);
    EXPECT_EQ(tree_of(dir / "dst"), "a empty link@ sub sub/deeper sub/deeper/b ");
    EXPECT_EQ(get_file(dir / "dst/sub/deeper/b"), "B");
    EXPECT_EQ(std::filesystem::read_symlink(dir / "dst/link"), "sub");
    EXPECT_THROW(copy_tree((dir / "src").c_str(), (dir / "dst").c_str(), false, false), creat_io_error_exception::shell);
    EXPECT_NO_THROW(copy_tree((dir / "src").c_str(), (dir / "dst").c_str(), true, false));
    copy_tree((dir / "src").c_str(), (dir / "linked").c_str(), false, true);
    EXPECT_TRUE(std::filesystem::equivalent(dir / "linked/sub/deeper/b", dir / "src/sub/deeper/b"))
        << "allow_link: a hard link of the source file";

    auto text = [&](const std::string& source) {
        try {
            copy_tree(source.c_str(), (dir / "x").c_str(), false, false);
        } catch (const dir_create_exception::shell& e) {
            return std::string(e.what());
        }
        return std::string();
    };
    EXPECT_EQ(text(dir / "none"), "unable to copy directory \"" + (dir / "none") + "\" -> \"" + (dir / "x") +
                                      "\" because of source directory not exists");
    EXPECT_EQ(text(dir / "src/a"), "unable to copy directory \"" + (dir / "src/a") + "\" -> \"" + (dir / "x") +
                                       "\" because of source is not a directory");
}

mode_t mode_of(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Links inside the source are copied as links and never entered or read
// through, also when a directory is swapped for a link after it was listed
// (the swap runs when the copy logs the creation of that directory's target).
TEST(CopyTree, NeverReadsThroughLinks)
{
    struct case_t {
        const char* name;
        std::function<void(const std::string& src, const std::string& outside)> arrange;
        const char* swapped;  // source subdirectory swapped for a link to `outside` mid-copy
        const char* tree;
    };
    const case_t cases[] = {
        {"plain tree",
         [](const std::string& src, const std::string&) {
             std::filesystem::create_directories(src + "/sub/deeper");
             std::filesystem::create_directories(src + "/empty");
             put_file(src + "/a", "A");
             ::chmod((src + "/a").c_str(), 0600);
             put_file(src + "/run.sh", "#!/bin/sh\n");
             ::chmod((src + "/run.sh").c_str(), 0755);
             put_file(src + "/sub/deeper/b", "B");
         },
         nullptr, "a empty run.sh sub sub/deeper sub/deeper/b "},
        {"link to a file outside",
         [](const std::string& src, const std::string& outside) {
             ASSERT_EQ(::symlink((outside + "/victim").c_str(), (src + "/link").c_str()), 0);
         },
         nullptr, "link@ "},
        {"link to a directory outside",
         [](const std::string& src, const std::string& outside) {
             ASSERT_EQ(::symlink(outside.c_str(), (src + "/sub").c_str()), 0);
         },
         nullptr, "sub@ "},
        {"directory swapped for a link after listing",
         [](const std::string& src, const std::string&) {
             std::filesystem::create_directories(src + "/sub");
             put_file(src + "/sub/own", "own");
         },
         "sub", "sub "},
    };
    const mode_t mask = ::umask(0);
    ::umask(mask);
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir_t dir, outside;
        put_file(outside / "victim", "keep me");
        std::filesystem::create_directories(outside / "deep");
        put_file(outside / "deep/victim", "keep me");
        const std::string src = dir / "src", dst = dir / "dst";
        std::filesystem::create_directory(src);
        c.arrange(src, outside.path());
        runtime::logging::logger* hook = nullptr;
        if (c.swapped) {
            const std::string created = "Directory \"" + dst + "/" + c.swapped + "\" has been created successfully";
            const std::string from = src + "/" + c.swapped;
            hook = runtime::logging::add_callback(
                "FileSys:DEBUG3", [&, created, from](unsigned, const runtime::lstr_t&, const runtime::lstr_t&,
                                                     const runtime::lstr_t& text, const runtime::lstr_t&,
                                                     const runtime::localtime_t&, unsigned, unsigned) {
                    if (text.to_string() != created)
                        return;
                    std::filesystem::rename(from, dir / "moved");
                    std::filesystem::create_directory_symlink(outside.path(), from);
                });
        }
        copy_tree(src.c_str(), dst.c_str(), false, false);
        if (hook)
            runtime::logging::remove(hook);
        EXPECT_EQ(tree_of(dst), c.tree);
        for (const auto& e : std::filesystem::recursive_directory_iterator(dst)) {
            const std::string original = src + e.path().string().substr(dst.size());
            if (e.is_symlink()) {
                EXPECT_EQ(std::filesystem::read_symlink(e.path()), std::filesystem::read_symlink(original));
                continue;
            }
            EXPECT_EQ(mode_of(e.path()), e.is_directory() ? 0755u & ~mask : 0644u) << e.path();
            if (e.is_regular_file()) {
                EXPECT_EQ(get_file(e.path()), get_file(original)) << e.path();
            }
        }
    }
}

TEST(FindFiles, PatternOnFullPathAndNoLoopOnCycles)
{
    temp_dir_t dir;
    std::filesystem::create_directories(dir / "r/s");
    put_file(dir / "r/x.log", "");
    put_file(dir / "r/s/y.log", "");
    put_file(dir / "r/s/z.txt", "");
    ASSERT_EQ(::symlink("..", (dir / "r/s/up").c_str()), 0);
    const std::string root = dir / "r";
    EXPECT_EQ(find_files(root.c_str(), true, "\\.log$"),
              (std::vector<std::string>{root + "/s/y.log", root + "/x.log"}));
    EXPECT_EQ(find_files(root.c_str(), false, "/s"),
              (std::vector<std::string>{root + "/s", root + "/s/up", root + "/s/y.log", root + "/s/z.txt"}));
    EXPECT_EQ(find_files(root.c_str(), true, nullptr).size(), 3u);
}

TEST(Walk, PostOrderWithAndWithoutTop)
{
    temp_dir_t dir;
    std::filesystem::create_directories(dir / "w/d");
    put_file(dir / "w/d/f", "");
    std::string order;
    walk((dir / "w").c_str(), true, [&](runtime::file::path_t& p) { order += std::string("f:") + p.c_name() + " "; },
         [&](runtime::file::path_t& p) { order += std::string("d:") + p.c_name() + " "; });
    EXPECT_EQ(order, "f:f d:d d:w ");
    order.clear();
    walk((dir / "w").c_str(), false, [&](runtime::file::path_t& p) { order += p.c_name(); },
         [&](runtime::file::path_t& p) { order += p.c_name(); });
    EXPECT_EQ(order, "fd");
}

// A directory swapped for a link to another tree while the walk is inside
// it: the walk goes on in the directory it entered, never in the link's target.
TEST(Walk, DirectorySwappedForALinkMidWalkIsNotFollowed)
{
    temp_dir_t dir, outside;
    std::filesystem::create_directories(dir / "w/a/sub");
    put_file(dir / "w/a/1file", "");
    put_file(dir / "w/a/sub/own", "");
    std::filesystem::create_directories(outside / "sub");
    put_file(outside / "sub/victim", "keep me");
    std::string order;
    const auto on_file = [&](runtime::file::path_t& p) {
        order += std::string(p.c_name()) + " ";
        if (order == "1file ") {
            std::filesystem::rename(dir / "w/a", dir / "w/a.moved");
            std::filesystem::create_directory_symlink(outside.path(), dir / "w/a");
        }
    };
    walk((dir / "w").c_str(), true, on_file, [&](runtime::file::path_t& p) { order += std::string(p.c_name()) + "/ "; });
    EXPECT_EQ(order, "1file own sub/ a/ w/ ");
}

