#include "frame/app/cache_key_file.hpp"

#include "runtime/errors/exceptions.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

class CacheKeyFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(scratch_.path().empty());
        dir_ = scratch_.path();
        path_ = (dir_ / "cache.keys").string();
    }

    void write_file(const std::string& bytes, fs::perms perms)
    {
        std::ofstream(path_, std::ios::binary) << bytes;
        fs::permissions(path_, perms);
    }

    temp_dir_t scratch_;
    fs::path dir_;
    std::string path_;
};

TEST_F(CacheKeyFile, CreatedOnceOwnerOnlyAndReadBack)
{
    const cache_key_material_t first = load_cache_key_material(path_);
    struct stat st;
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(static_cast<size_t>(st.st_size), cache_key_file_size);
    EXPECT_TRUE(first.made_anew);

    const cache_key_material_t again = load_cache_key_material(path_);
    EXPECT_EQ(again.key_table, first.key_table);
    EXPECT_EQ(again.iv_table, first.iv_table);
    EXPECT_FALSE(again.made_anew);
    // Random material: a second installation gets other keys, in a folder
    // made private.
    const cache_key_material_t other = load_cache_key_material((dir_ / "new" / "other.keys").string());
    EXPECT_NE(other.key_table, first.key_table);
    ASSERT_EQ(stat((dir_ / "new").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(CacheKeyFile, LayoutOfAnInstalledFile)
{
    std::string bytes;
    for (int i = 0; i < 80; ++i)
        bytes += static_cast<char>(i);
    bytes += "Abcdefgh";
    write_file(bytes, fs::perms::owner_read);
    const cache_key_material_t material = load_cache_key_material(path_);
    EXPECT_EQ(material.key_table[0], 0);
    EXPECT_EQ(material.key_table[63], 63);
    EXPECT_EQ(material.iv_table[0], 64);
    EXPECT_EQ(material.iv_table[15], 79);
    EXPECT_FALSE(material.made_anew);
}

TEST_F(CacheKeyFile, RefusesUnsafeOrDamagedFiles)
{
    const std::string good(cache_key_file_size, 'k');
    const struct {
        const char* name;
        std::string bytes;
        fs::perms perms;
    } cases[] = {
        {"readable by group", good, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read},
        {"readable by others", good, fs::perms::owner_read | fs::perms::others_read},
        {"too short", good.substr(1), fs::perms::owner_read | fs::perms::owner_write},
        {"too long", good + "x", fs::perms::owner_read | fs::perms::owner_write},
        {"empty", "", fs::perms::owner_read | fs::perms::owner_write},
    };
    for (const auto& c : cases) {
        write_file(c.bytes, c.perms);
        EXPECT_THROW(load_cache_key_material(path_), exceptions_namespace::io_error_exception::shell) << c.name;
        fs::remove(path_);
    }
    // Never followed: a symbolic link, even to a good file.
    write_file(good, fs::perms::owner_read | fs::perms::owner_write);
    const std::string link = (dir_ / "link.keys").string();
    fs::create_symlink(path_, link);
    EXPECT_THROW(load_cache_key_material(link), exceptions_namespace::io_error_exception::shell);
    fs::remove(path_);
    fs::create_directory(path_);
    EXPECT_THROW(load_cache_key_material(path_), exceptions_namespace::io_error_exception::shell);
    // A FIFO without a writer is refused at once instead of blocking the open.
    fs::remove(path_);
    ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0);
    try {
        load_cache_key_material(path_);
        ADD_FAILURE() << "FIFO accepted";
    } catch (const exceptions_namespace::io_error_exception::shell& e) {
        EXPECT_EQ(std::string(e.what()), "cache key file \"" + path_ + "\" is refused because it is not a regular file");
    }
}

}  // namespace
