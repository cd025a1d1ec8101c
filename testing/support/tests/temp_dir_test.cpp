#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace {

// Sets or clears TMPDIR for one scope and puts the previous value back.
class tmpdir_setting_t {
public:
    explicit tmpdir_setting_t(const std::optional<std::string>& value)
    {
        if (const char* old = std::getenv("TMPDIR"))
            old_ = old;
        if (value)
            ::setenv("TMPDIR", value->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }
    ~tmpdir_setting_t()
    {
        if (old_)
            ::setenv("TMPDIR", old_->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }
    tmpdir_setting_t(const tmpdir_setting_t&) = delete;
    tmpdir_setting_t& operator=(const tmpdir_setting_t&) = delete;

private:
    std::optional<std::string> old_;
};

std::string parent_of(const temp_dir_t& dir) { return std::filesystem::path(dir.path()).parent_path().string(); }

}  // namespace

TEST(TempDir, IsMadeBelowTmpdirOrTmp)
{
    temp_dir_t base;
    ASSERT_FALSE(base.path().empty());
    struct {
        std::optional<std::string> tmpdir;
        std::string parent;
    } const cases[] = {
        {base.path(), base.path()},
        {std::nullopt, "/tmp"},
        {std::string(), "/tmp"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tmpdir.value_or("(unset)"));
        tmpdir_setting_t setting(c.tmpdir);
        temp_dir_t dir;
        ASSERT_FALSE(dir.path().empty());
        EXPECT_EQ(parent_of(dir), c.parent);
        EXPECT_TRUE(std::filesystem::is_directory(dir.path()));
    }
}

TEST(TempDir, AGivenBaseWinsOverTmpdir)
{
    temp_dir_t elsewhere;
    tmpdir_setting_t setting(elsewhere.path());
    temp_dir_t dir("/tmp");
    EXPECT_EQ(parent_of(dir), "/tmp");
}
