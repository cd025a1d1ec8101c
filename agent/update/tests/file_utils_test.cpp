// File records, digests and unpacking, against md5sum, lzma and xz.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem/exception.hpp>

#include "agent/update/file_utils.hpp"
#include "update_fixture.hpp"

using namespace update_test;

namespace {

class file_utils_test : public logged_test {};

TEST_F(file_utils_test, Md5GivesThePublishedVectors)
{
    struct vector_t {
        const char* input;
        const char* digest;
    };
    static const vector_t vectors[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& v : vectors) {
        put_file(scratch / "v", v.input);
        EXPECT_EQ(qe::utils::get_file_md5(scratch / "v"), v.digest) << '"' << v.input << '"';
    }
}

TEST_F(file_utils_test, Md5OfALargeFileEqualsMd5sum)
{
    // 50 MB spans many 1 MiB blocks and ends inside one.
    const std::string path = scratch / "random";
    ASSERT_EQ(std::system(("head -c 50000000 /dev/urandom > '" + path + "'").c_str()), 0);
    EXPECT_EQ(qe::utils::get_file_md5(path), md5sum(path));
}

TEST_F(file_utils_test, InfoGivesTheLastComponentAndTheLowHalfOfTheSize)
{
    const std::string path = scratch / "big.vdb";
    ASSERT_EQ(std::system(("truncate -s 4294967301 '" + path + "'").c_str()), 0);  // 2^32 + 5
    const auto info = qe::utils::get_file_info(path);
    EXPECT_EQ(info.name, "big.vdb");
    EXPECT_EQ(info.size, 5u);
    EXPECT_EQ(info.md5, md5sum(path));
}

TEST_F(file_utils_test, ReadAndWriteFilesAndTheirErrors)
{
    const std::vector<char> bytes{'a', '\0', 'b'};
    qe::utils::write_file(scratch / "w", bytes);
    EXPECT_EQ(qe::utils::read_file(scratch / "w"), bytes);
    struct stat st;
    ASSERT_EQ(::stat((scratch / "w").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    EXPECT_THROW(qe::utils::read_file(scratch / "missing"), boost::filesystem::filesystem_error);
    EXPECT_THROW(qe::utils::get_file_info(scratch / "missing"), boost::filesystem::filesystem_error);
    // Writing never follows a link at the name.
    ASSERT_EQ(::symlink((scratch / "target").c_str(), (scratch / "link").c_str()), 0);
    EXPECT_THROW(qe::utils::write_file(scratch / "link", bytes), boost::filesystem::filesystem_error);
    EXPECT_FALSE(exists(scratch / "target"));
    // Nor does reading; a FIFO with a writer would read as empty, or never end.
    put_file(scratch / "target", "behind a link");
    EXPECT_THROW(qe::utils::read_file(scratch / "link"), boost::filesystem::filesystem_error);
    EXPECT_THROW(qe::utils::get_file_md5(scratch / "link"), boost::filesystem::filesystem_error);
    ASSERT_EQ(::mkfifo((scratch / "fifo").c_str(), 0600), 0);
    const int writer = ::open((scratch / "fifo").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    EXPECT_THROW(qe::utils::read_file(scratch / "fifo"), boost::filesystem::filesystem_error);
    if (!HasFailure()) {
        EXPECT_THROW(qe::utils::get_file_md5(scratch / "fifo"), boost::filesystem::filesystem_error);
    }
    ::close(writer);
}

TEST_F(file_utils_test, LzmaUnpackEqualsXzAndCleansUpOnFailure)
{
    const std::string plain = scratch / "plain";
    ASSERT_EQ(std::system(("head -c 300000 /dev/urandom > '" + plain + "'; seq 1 20000 >> '" + plain + "'").c_str()),
              0);
    put_file(scratch / "p.lzma", lzma9(plain));
    // The expanded size, though the tool's stream does not declare it.
    EXPECT_EQ(qe::utils::lzma_unpack(scratch / "p.lzma", scratch / "out"), read_all(plain).size());
    EXPECT_EQ(read_all(scratch / "out"), shell_output("xz --format=lzma -dc '" + (scratch / "p.lzma") + "'"));
    EXPECT_TRUE(exists(scratch / "p.lzma"));
    struct stat st;
    ASSERT_EQ(::stat((scratch / "out").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    put_file(scratch / "bad.lzma", "not an lzma stream at all");
    EXPECT_ANY_THROW(qe::utils::lzma_unpack(scratch / "bad.lzma", scratch / "bad"));
    EXPECT_FALSE(exists(scratch / "bad"));
    EXPECT_EQ(lines_with("LZMA unpack: " + (scratch / "bad.lzma") + " -> " + (scratch / "bad")).size(), 1u);
}

}  // namespace
