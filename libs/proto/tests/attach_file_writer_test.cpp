// The command body file writer: directories, truncation and appending, the
// closed-file error, links at the target and removal on release.
#include "proto/text/attach_file_writer.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "raised.hpp"
#include "temp_dir.hpp"

using network::proto::attach_file_writer;

namespace {

std::string contents(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

mode_t mode_of(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

}  // namespace

TEST(AttachFileWriter, CreatesDirectoriesAndFile)
{
    temp_dir_t dir;
    const std::string path = dir / "a/b/body.bin";
    {
        const mode_t old = ::umask(0);
        attach_file_writer writer(runtime::lstr_t(path), false, false);
        ::umask(old);
        writer.put("abc", 3);
        writer.put("", 0);
        writer.put("de", 2);
        EXPECT_EQ(writer.count(), 5u);
    }
    EXPECT_EQ(contents(path), "abcde");
    EXPECT_EQ(mode_of(dir / "a"), 0755u);
    EXPECT_EQ(mode_of(dir / "a/b"), 0755u);
    EXPECT_EQ(mode_of(path), 0600u);
}

TEST(AttachFileWriter, TruncatesOrAppends)
{
    temp_dir_t dir;
    const std::string path = dir / "body";
    put_file(path, "old");
    { attach_file_writer(runtime::lstr_t(path), false, true).write("+new", 4); }
    EXPECT_EQ(contents(path), "old+new");
    { attach_file_writer(runtime::lstr_t(path), false, false).write("x", 1); }
    EXPECT_EQ(contents(path), "x");
}

TEST(AttachFileWriter, WriteAfterClose)
{
    temp_dir_t dir;
    const std::string path = dir / "body";
    attach_file_writer writer(runtime::lstr_t(path), false, false);
    EXPECT_NE(writer.file(), nullptr);
    EXPECT_EQ(writer.close(), 0);
    EXPECT_EQ(writer.close(), 0);
    EXPECT_EQ(writer.file(), nullptr);
    EXPECT_EQ(raised([&] { writer.write("x", 1); }), "write into closed file \"" + path + "\"");
}

TEST(AttachFileWriter, RefusesLinkAtTarget)
{
    temp_dir_t dir;
    const std::string victim = dir / "victim", path = dir / "body";
    put_file(victim, "keep");
    ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);
    const std::string error = raised([&] { attach_file_writer(runtime::lstr_t(path), false, false); });
    EXPECT_EQ(error.rfind("unable to create file \"" + path + "\" because of ", 0), 0u) << error;
    EXPECT_EQ(contents(victim), "keep");
}

TEST(AttachFileWriter, RemoveOnClose)
{
    temp_dir_t dir;
    const std::string path = dir / "body";
    {
        attach_file_writer writer(runtime::lstr_t(path), true, false);
        writer.write("x", 1);
        EXPECT_EQ(::access(path.c_str(), F_OK), 0);
    }
    EXPECT_NE(::access(path.c_str(), F_OK), 0);
    {
        attach_file_writer writer(runtime::lstr_t(path), true, false);
        writer.set_remove_on_close(false);
    }
    EXPECT_EQ(::access(path.c_str(), F_OK), 0);
}
