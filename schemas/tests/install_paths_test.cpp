// Install items accept file names from update lists only as single path
// components that stay below their directory.

#include "schemas/support/install_paths.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

TEST(InstallPaths, PathBelowDirectory) {
  struct row {
    const char* directory;
    std::string name;
    std::optional<std::string> path;
  };
  const row rows[] = {
      {"/var/cache/zv/update", "bases.lzma", "/var/cache/zv/update/bases.lzma"},
      {"/var/cache/zv/update/", "bases.lzma", "/var/cache/zv/update/bases.lzma"},
      {"/var/cache/zv//update", "timestamp", "/var/cache/zv/update/timestamp"},
      {"/", "a", "/a"},
      {"/opt/zv/lib", "...", "/opt/zv/lib/..."},
      {"/opt/zv/lib", "a..b", "/opt/zv/lib/a..b"},
      {"/opt/zv/lib", "..", std::nullopt},
      {"/opt/zv/lib", ".", std::nullopt},
      {"/opt/zv/lib", "", std::nullopt},
      {"/opt/zv/lib", "../etc", std::nullopt},
      {"/opt/zv/lib", "a/b", std::nullopt},
      {"/opt/zv/lib", "/etc/passwd", std::nullopt},
      {"/opt/zv/lib", "a/", std::nullopt},
      {"/opt/zv/lib", std::string("a\0b", 3), std::nullopt},
      {"relative/dir", "a", std::nullopt},
      {"", "a", std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.directory) + " + " + r.name);
    EXPECT_EQ(zv::path_below(r.directory, r.name), r.path);
  }
}

TEST(InstallPaths, ItemJoinsBothNamesOrNone) {
  const auto item = zv::install_item("/var/cache/zv/update", "libx.so.lzma", "/opt/zv/lib", "libx.so");
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(item->source(), "/var/cache/zv/update/libx.so.lzma");
  EXPECT_EQ(item->destination(), "/opt/zv/lib/libx.so");
  EXPECT_TRUE(item->IsInitialized());
  EXPECT_FALSE(zv::install_item("/var/cache/zv/update", "../x", "/opt/zv/lib", "x").has_value());
  EXPECT_FALSE(zv::install_item("/var/cache/zv/update", "x", "/opt/zv/lib", "..").has_value());
}

}  // namespace
