// Built with its own key file path: the material exists before main, created
// from nothing on the first start and read back on the later ones.

#include "frame/app/cache_keys.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

namespace {

TEST(CacheKeys, BuiltBeforeMainFromTheInstallationFile)
{
    struct stat st;
    ASSERT_EQ(stat(ZV_CACHE_KEY_FILE, &st), 0) << "the key file was not made before main";
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    const cache_key_material_t again = load_cache_key_material(ZV_CACHE_KEY_FILE);
    EXPECT_EQ(cache_keys().key_table, again.key_table);
    EXPECT_EQ(cache_keys().iv_table, again.iv_table);
    // Made from nothing in this run, in a folder of its own that is private.
    EXPECT_EQ(cache_key_file_made_anew(), ZV_CACHE_KEY_FILE);
    EXPECT_FALSE(again.made_anew);
    ASSERT_EQ(stat(std::filesystem::path(ZV_CACHE_KEY_FILE).parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // The next run starts without a file again.
    std::filesystem::remove_all(std::filesystem::path(ZV_CACHE_KEY_FILE).parent_path());
}

}  // namespace
