#include "frame/ini/ini_file.hpp"

#include "runtime/files/atomic_file.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace {

std::string contents(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

mode_t mode_of(const std::string& path)
{
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

cf_lex_map_t one_change(const std::string& section, const std::string& key, const std::string& value)
{
    cf_lex_map_t changes;
    cf_lex_get_or_add(cf_lex_get_or_add(changes, section).children_or_create(), key).values_or_create() = {value};
    return changes;
}

const char* const original = "# settings\n[Agent]\n  LogLevel   =  3  \nServer = \"gw1\", 'gw2'\n\n[Other]\nx=1";

TEST(IniFile, RewriteChangesOnlyTheSetting)
{
    temp_dir_t dir;
    const std::string path = dir / "agent.ini";
    put_file(path, original);
    ::chmod(path.c_str(), 0640);
    cf_ini_apply_file(path, one_change("agent", "log_level", "4"));
    EXPECT_EQ(contents(path), "# settings\n[Agent]\nlog_level = 4\nServer = \"gw1\", 'gw2'\n\n[Other]\nx=1");
    EXPECT_EQ(mode_of(path), 0640u);

    const cf_ini_slices_t document = cf_ini_read_file(path);
    EXPECT_EQ(cf_ini_print(document), contents(path));
}

TEST(IniFile, NewFileIsPrivate)
{
    temp_dir_t dir;
    const std::string path = dir / "new.ini";
    cf_ini_slices_t document;
    document.push_back(std::make_unique<cf_ini_section_t>("s"));
    cf_ini_write_file(path, document);
    EXPECT_EQ(contents(path), "[s]\n");
    EXPECT_EQ(mode_of(path), 0600u);
}

TEST(IniFile, FailedWriteKeepsTheOldFile)
{
    temp_dir_t dir;
    const std::string path = dir / "agent.ini";
    put_file(path, original);
    runtime::file::test_hooks::after_chunk_hook = [](size_t) { throw std::runtime_error("disk full"); };
    EXPECT_THROW(cf_ini_apply_file(path, one_change("Agent", "LogLevel", "4")), std::runtime_error);
    runtime::file::test_hooks::after_chunk_hook = nullptr;
    EXPECT_EQ(contents(path), original);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()),
              1);
}

TEST(IniFile, ReadErrors)
{
    temp_dir_t dir;
    EXPECT_ANY_THROW(cf_ini_read_file(dir / "missing.ini"));
    put_file(dir / "bad.ini", "[a]\n\nk v\n");
    try {
        cf_ini_read_file(dir / "bad.ini");
        ADD_FAILURE() << "no syntax error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "ini-file syntax error: line 3");
    }
}

}  // namespace
