#include "runtime/files/path_parts.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

using runtime::lstr_t;
using runtime::path::parts_t;

namespace {

struct parse_case {
    const char* input;
    const char* dir;
    const char* name;
    const char* ext;
    const char* full;
    bool relative;
};

const parse_case parse_cases[] = {
    {"/a//b/./c/../d", "/a/b", "d", "", "/a/b/d", false},
    {"a/../..", "", "..", "", "..", true},
    {"a/..", "", ".", "", ".", true},
    {".", "", ".", "", ".", true},
    {"./a", "", "a", "", "a", true},
    {"../../a", "../..", "a", "", "../../a", true},
    {"a/../../b", "..", "b", "", "../b", true},
    {"/../a", "/", "a", "", "/a", false},
    {"/a/b/../../..", "/", "", "", "/", false},
    {"", "", "", "", "", true},
    {"/", "/", "", "", "/", false},
    {"C:\\x\\y", "C:/x", "y", "", "C:/x/y", true},
    {"\\a", "/", "a", "", "/a", false},
    {"/x/archive.tar.gz", "/x", "archive.tar.gz", "gz", "/x/archive.tar.gz", false},
    {"file.", "", "file.", "", "file.", true},
    {".profile", "", ".profile", "", ".profile", true},
    {"a", "", "a", "", "a", true},
    {"..", "", "..", "", "..", true},
    {"/a/b/", "/a", "b", "", "/a/b", false},
};

}  // namespace

TEST(PathParts, ParseTable)
{
    for (const auto& c : parse_cases) {
        SCOPED_TRACE(c.input);
        const parts_t p(lstr_t(c.input));
        EXPECT_EQ(p.dir(), c.dir);
        EXPECT_EQ(p.name(), c.name);
        EXPECT_EQ(p.ext(), c.ext);
        EXPECT_EQ(p.full(), c.full);
        EXPECT_EQ(p.is_relative(), c.relative);
        EXPECT_FALSE(p.flag());
        EXPECT_EQ(p.u_full().native(), c.full);
    }
}

TEST(PathParts, EmptyObjectIsNotRelative)
{
    const parts_t p(true);
    EXPECT_FALSE(p.is_relative());
    EXPECT_TRUE(p.flag());
    EXPECT_TRUE(p.full().empty());
}

TEST(PathParts, JoinDirectoryAndName)
{
    const struct {
        const char* a;
        const char* b;
        const char* full;
    } cases[] = {{"", "x", "x"}, {"/", "x", "/x"}, {"a", "/x", "a/x"}, {"a", "", "a"}, {"/a/", "b", "/a/b"},
                 {"/a", "../b", "/b"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " + " + c.b);
        EXPECT_EQ(parts_t(false, lstr_t(c.a), lstr_t(c.b)).full(), c.full);
        const unicode::local::ustring_t ua(std::string(c.a)), ub(std::string(c.b));
        EXPECT_EQ(parts_t(false, ua, ub).full(), c.full);
    }
    parts_t base(lstr_t("/srv"));
    base.append(parts_t(lstr_t("x/../y.txt")));
    EXPECT_EQ(base.full(), "/srv/y.txt");
    EXPECT_EQ(base.ext(), "txt");
}

TEST(PathParts, IsUnderAndCompare)
{
    const parts_t ab(lstr_t("/a/b"));
    EXPECT_FALSE(parts_t(lstr_t("/a/bc")).is_under(ab));
    EXPECT_TRUE(parts_t(lstr_t("/a/b/c")).is_under(ab));
    EXPECT_TRUE(parts_t(lstr_t("/a/b")).is_under(ab));
    EXPECT_TRUE(ab.is_under(ab));
    EXPECT_FALSE(parts_t(lstr_t("/x")).is_under(parts_t(lstr_t("/"))));
    EXPECT_LT(ab.compare(parts_t(lstr_t("/a/c"))), 0);
    EXPECT_EQ(ab.compare(parts_t(lstr_t("/a//b/"))), 0);
}

TEST(PathParts, CopyMoveAndAssign)
{
    parts_t src(lstr_t("/a/b.c"));
    const parts_t copy(true, src);
    EXPECT_EQ(copy.full(), "/a/b.c");
    EXPECT_TRUE(copy.flag());
    parts_t moved(false, std::move(src));
    EXPECT_EQ(moved.ext(), "c");
    EXPECT_TRUE(src.full().empty());
    EXPECT_FALSE(src.is_relative());
    parts_t target(lstr_t("x"));
    target.assign(true, copy);
    EXPECT_EQ(target.full(), "/a/b.c");
    EXPECT_TRUE(target.flag());
    target.assign(false, std::move(moved));
    EXPECT_EQ(target.full(), "/a/b.c");
    EXPECT_TRUE(moved.full().empty());
}

TEST(PathParts, AbsoluteJoinsWorkingDirectory)
{
    char buf[4096];
    ASSERT_NE(::getcwd(buf, sizeof buf), nullptr);
    const std::string cwd = buf;
    EXPECT_EQ(parts_t(lstr_t("x/y")).absolute().full(), parts_t(lstr_t(cwd + "/x/y")).full());
    EXPECT_EQ(parts_t(lstr_t("/etc/./x")).absolute().full(), "/etc/x");
    std::string s = "q";
    runtime::path::absolute(s);
    EXPECT_EQ(s, parts_t(lstr_t(cwd + "/q")).full());
    EXPECT_TRUE(runtime::path::is_relative(lstr_t("")));
    EXPECT_TRUE(runtime::path::is_relative(lstr_t("a/b")));
    EXPECT_FALSE(runtime::path::is_relative(lstr_t("\\a")));
}

TEST(PathParts, NormalizeAndStripDots)
{
    const struct {
        const char* in;
        bool ok;
        const char* out;
    } normalize_cases[] = {{"", true, "/"},
                           {"a//b/", true, "/a/b"},
                           {"/a/../../b", false, "/a/../../b"},
                           {"x/y/..", true, "/x"},
                           {"/a//../..//b", false, "/a/../../b"},
                           {"..", false, ".."},
                           {"..\\..\\etc", false, "../../etc"},
                           {"a\\b", true, "/a/b"}};
    for (const auto& c : normalize_cases) {
        SCOPED_TRACE(c.in);
        std::string s = c.in;
        EXPECT_EQ(runtime::path::normalize(s), c.ok);
        EXPECT_EQ(s, c.out);
    }
    const struct {
        const char* in;
        bool changed;
        const char* out;
    } strip_cases[] = {{"/a/./b/../c/", true, "a/b/c"}, {"a//b", false, "a/b"}, {"/x//", false, "/x/"},
                       {"../..", true, ""}};
    for (const auto& c : strip_cases) {
        SCOPED_TRACE(c.in);
        std::string s = c.in;
        EXPECT_EQ(runtime::path::strip_dots(s), c.changed);
        EXPECT_EQ(s, c.out);
    }
}

TEST(PathParts, InPlaceSlashes)
{
    char text[] = "a\\\\b//c";
    runtime::path::to_slashes(lstr_t(text, 7));
    EXPECT_STREQ(text, "a//b//c");
    const size_t n = runtime::path::squeeze_slashes(lstr_t(text, 7));
    EXPECT_EQ(std::string(text, n), "a/b/c");
}
