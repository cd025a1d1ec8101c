#include "runtime/process/env.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "child_process.hpp"
#include "runtime/log/logger.hpp"

namespace env = runtime::env;

namespace {

constexpr const char* var = "ZV_TEST_NUMBER";

uint64_t read_as(const char* text, uint64_t fallback, uint64_t min, uint64_t max)
{
    if (text)
        setenv(var, text, 1);
    else
        unsetenv(var);
    return env::value(var, fallback, min, max);
}

// A scratch file for the environment-variables file cases.
class env_file_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        path_ = std::string(TEST_BINARY_DIR) + "/env_file_" + std::to_string(getpid()) + ".conf";
        setenv("ZRVCSD_ENVVAR_FILE", path_.c_str(), 1);
    }
    void TearDown() override
    {
        std::remove(path_.c_str());
        unsetenv("ZRVCSD_ENVVAR_FILE");
    }
    void write(const std::string& content, mode_t mode, uid_t owner = 0)
    {
        std::ofstream(path_, std::ios::binary) << content;
        ASSERT_EQ(chmod(path_.c_str(), mode), 0);
        ASSERT_EQ(chown(path_.c_str(), owner, 0), 0);
    }
    std::string path_;
};

}  // namespace

TEST(EnvValue, SuffixesRadixAndRefusals)
{
    struct {
        const char* text;
        uint64_t expected;
    } cases[] = {
        {"1M", 1048576}, {"64k", 65536},  {"2G", 2147483648ULL}, {"0x10", 16}, {"010", 8}, {"+12", 12},
        {"0", 0},        {"1KB", 77},     {"-1", 77},            {"", 77},     {"abc", 77}, {"09", 77},
        {"0x", 0},       {"12 ", 77},     {nullptr, 77},
        // Products beyond 64 bits are refused, not wrapped.
        {"17179869185G", 77}, {"17179869183G", 18446744072635809792ULL}, {"18014398509481984K", 77},
        {"17592186044416M", 77},
    };
    for (const auto& c : cases)
        EXPECT_EQ(read_as(c.text, 77, 0, UINT64_MAX), c.expected) << (c.text ? c.text : "(unset)");
}

TEST(EnvValue, BoundsApplyAlsoToTheFallback)
{
    struct {
        const char* text;
        uint64_t fallback, min, max, expected;
    } cases[] = {
        {"2", 5, 3, 10, 3},  {"3", 5, 3, 10, 3},   {"4", 5, 3, 10, 4},      {"99", 5, 3, 10, 10},
        {"0", 5, 0, 10, 0},  {nullptr, 1, 3, 10, 3}, {nullptr, 50, 3, 10, 10}, {"4k", 0, 65536, UINT64_MAX, 65536},
        {"abc", 1, 3, 10, 3},
    };
    for (const auto& c : cases)
        EXPECT_EQ(read_as(c.text, c.fallback, c.min, c.max), c.expected) << (c.text ? c.text : "(unset)");
    unsetenv(var);
}

TEST(EnvLine, CasesOfTheFileFormat)
{
    unsetenv("ZV_FOO");
    EXPECT_TRUE(env::apply_line("  ZV_FOO = bar baz  # comment"));
    EXPECT_STREQ(getenv("ZV_FOO"), "bar baz");
    EXPECT_TRUE(env::apply_line("ZV_FOO="));
    EXPECT_STREQ(getenv("ZV_FOO"), "");
    EXPECT_TRUE(env::apply_line("ZV_FOO=a#b"));
    EXPECT_STREQ(getenv("ZV_FOO"), "a");
    // Lines that change nothing.
    for (const char* line : {"=value", "# ZV_FOO=x", "ZV_FOO", "   ", ""})
        EXPECT_TRUE(env::apply_line(line)) << line;
    EXPECT_STREQ(getenv("ZV_FOO"), "a");
    // Tabs are no blanks here: they stay in the name.
    EXPECT_TRUE(env::apply_line("\tZV_TAB=1"));
    EXPECT_STREQ(getenv("\tZV_TAB"), "1");
    unsetenv("ZV_FOO");
}

TEST(EnvLine, LoaderVariablesAreNeverSet)
{
    unsetenv("LD_ZV_TEST");
    EXPECT_FALSE(env::apply_line("LD_ZV_TEST=/tmp/evil.so"));
    EXPECT_EQ(getenv("LD_ZV_TEST"), nullptr);
}

TEST_F(env_file_test, RootOwnedFileIsApplied)
{
    unsetenv("ZV_A");
    unsetenv("ZV_B");
    unsetenv("ZV_C");
    unsetenv("LD_ZV_TEST");
    write("ZV_A=1\r\nZV_B = two\rLD_ZV_TEST=x\nLD_ZV_TEST=y\n# c\nZV_C=last", 0644);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(env::load_file());
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_STREQ(getenv("ZV_A"), "1");
    EXPECT_STREQ(getenv("ZV_B"), "two");
    EXPECT_STREQ(getenv("ZV_C"), "last");
    EXPECT_EQ(getenv("LD_ZV_TEST"), nullptr);
    // One report for both refused lines.
    EXPECT_EQ(errors, "Environment variables file: 2 lines setting LD_ variables ignored\n");
}

TEST_F(env_file_test, FileOthersCanChangeIsIgnored)
{
    struct {
        mode_t mode;
        uid_t owner;
    } cases[] = {{0664, 0}, {0646, 0}, {0644, 65534}};
    for (const auto& c : cases) {
        unsetenv("ZV_UNTRUSTED");
        write("ZV_UNTRUSTED=1\n", c.mode, c.owner);
        EXPECT_FALSE(env::load_file()) << std::oct << c.mode << " " << c.owner;
        EXPECT_EQ(getenv("ZV_UNTRUSTED"), nullptr);
    }
    EXPECT_FALSE(env::trusted_file(S_IFDIR | 0755, 0));
}

TEST_F(env_file_test, MissingFileChangesNothing) { EXPECT_FALSE(env::load_file()); }

TEST(EnvFile, DefaultPath)
{
    unsetenv("ZRVCSD_ENVVAR_FILE");
    EXPECT_EQ(env::file_path(), "/var/zrvcs/etc/envvars.conf");
}

CHILD_TEST(EnvCpus, Probe) { EXPECT_EQ(std::to_string(env::cpus()), std::getenv("ZV_EXPECT_CPUS")); }

TEST(EnvCpus, SwitchOrSystemCount)
{
    const std::string system = std::to_string(sysconf(_SC_NPROCESSORS_CONF));
    struct {
        const char* value;
        std::string expected;
    } cases[] = {{"3", "3"}, {"0", system}, {"-4", system}, {"many", system}};
    for (const auto& c : cases)
        EXPECT_EQ(run_child("EnvCpus.Probe", {std::string("ZRVCSD_CPUs=") + c.value, "ZV_EXPECT_CPUS=" + c.expected})
                      .status,
                  0)
            << c.value;
}

// The start-up loads the file before it reads any switch.
CHILD_TEST(EnvStartup, SpinlockSwitchFromFile)
{
    EXPECT_EQ(runtime::syncers::spinlock_mode(), runtime::syncers::spinlock_mode_t::mutex);
}

TEST_F(env_file_test, StartUpReadsSwitchesFromTheFile)
{
    write("ZRVCSD_SPINLOCK_DISABLE=\n", 0644);
    EXPECT_EQ(run_child("EnvStartup.SpinlockSwitchFromFile", {"ZRVCSD_CPUs=4"}).status, 0);
}

TEST(EnvReport, LinesThroughTheHandle)
{
    std::vector<std::string> lines;
    auto* id = runtime::logging::add_callback(
        "Environ:INFO", [&](unsigned, const runtime::lstr_t&, const runtime::lstr_t&, const runtime::lstr_t& text,
                            const runtime::lstr_t&, const runtime::localtime_t&, unsigned, unsigned) {
            lines.push_back(text.to_string());
        });
    setenv("ZRVCSD_ENVVAR_FILE", "/nonexistent/zv.conf", 1);
    char* entries[] = {const_cast<char*>("A=1"), const_cast<char*>("B=2"), nullptr};
    char** block = entries;
    env::set_block(&block);
    env::report(runtime::logging::is_logged(runtime::logging::SS_ENVIRON, runtime::logging::LL_INFO));
    env::set_block(nullptr);
    unsetenv("ZRVCSD_ENVVAR_FILE");
    runtime::logging::remove(id);
    const std::vector<std::string> expected = {"Environment variables file /nonexistent/zv.conf does not exist",
                                               "Total 2 environment variables found", "  A=1", "  B=2"};
    EXPECT_EQ(lines, expected);
}
