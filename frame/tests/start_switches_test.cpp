#include "frame/app/start_switches.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using start_switches::kind_t;

class scoped_env {
public:
    scoped_env(const char* name, const char* value) : name_(name)
    {
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~scoped_env() { unsetenv(name_); }

private:
    const char* name_;
};

TEST(StartSwitches, Table)
{
    const struct {
        const char* name;
        kind_t kind;
    } expected[] = {
        {"ZRVCSD_ACK_RANGE_SEQ", kind_t::flag},
        {"ZRVCSD_PROTOCOL_CLIENT_DEBUG", kind_t::flag},
        {"ZRVCSD_SFTP_AGENT_VFS_DEBUG", kind_t::flag},
        {"ZRVCSD_SFTP_AGENT_VFS_FILES", kind_t::number},
        {"ZRVCSD_SET_LOCALE_DEBUG", kind_t::flag},
    };
    for (size_t i = 0; i < std::size(expected); ++i) {
        EXPECT_STREQ(start_switches::table[i].name, expected[i].name);
        EXPECT_EQ(start_switches::table[i].kind, expected[i].kind) << expected[i].name;
    }
    EXPECT_EQ(start_switches::table[3].fallback, 64u);
    EXPECT_EQ(start_switches::table[3].min, 64u);
    EXPECT_EQ(start_switches::table[3].max, 4096u);
}

TEST(StartSwitches, FlagIsOnWhenPresentWhateverItsValue)
{
    const char* name = "ZRVCSD_PROTOCOL_CLIENT_DEBUG";
    for (const char* value : {"", "0", "1", "off", "no"}) {
        scoped_env env(name, value);
        EXPECT_TRUE(start_switches::read_flag(name)) << '"' << value << '"';
    }
    scoped_env env(name, nullptr);
    EXPECT_FALSE(start_switches::read_flag(name));
}

TEST(StartSwitches, HandleSlotsWithinBounds)
{
    const struct {
        const char* text;
        uint64_t slots;
    } cases[] = {
        {nullptr, 64}, {"10", 64},   {"5000", 4096}, {"1K", 1024}, {"1k", 1024}, {"2G", 4096},
        {"abc", 64},   {"1KB", 64},  {"128 ", 64},   {"", 64},     {"200", 200}, {"4096", 4096},
    };
    for (const auto& c : cases) {
        scoped_env env("ZRVCSD_SFTP_AGENT_VFS_FILES", c.text);
        EXPECT_EQ(start_switches::read_number(start_switches::table[3]), c.slots) << (c.text ? c.text : "(unset)");
    }
}

// The program-wide constants are read before main: a child started with the
// switches set reports them, whatever this process's environment says later.
TEST(StartSwitches, ReadBeforeMain)
{
    if (std::getenv("ZV_SWITCH_CHILD")) {
        setenv("ZRVCSD_SFTP_AGENT_VFS_FILES", "100", 1);
        unsetenv("ZRVCSD_PROTOCOL_CLIENT_DEBUG");
        std::printf("switches %d %d %d %llu %d\n", start_switches::values.ack_range_seq,
                    start_switches::values.protocol_client_debug, start_switches::values.sftp_vfs_debug,
                    static_cast<unsigned long long>(start_switches::values.sftp_vfs_files),
                    start_switches::values.set_locale_debug);
        return;
    }
    std::array<char, 4096> self{};
    ASSERT_GT(readlink("/proc/self/exe", self.data(), self.size() - 1), 0);
    const std::string command = "env -u ZRVCSD_ACK_RANGE_SEQ -u ZRVCSD_SFTP_AGENT_VFS_DEBUG ZV_SWITCH_CHILD=1 "
                                "ZRVCSD_PROTOCOL_CLIENT_DEBUG= ZRVCSD_SET_LOCALE_DEBUG=0 ZRVCSD_SFTP_AGENT_VFS_FILES=1k '" +
        std::string(self.data()) + "' --gtest_filter=StartSwitches.ReadBeforeMain";
    FILE* child = popen(command.c_str(), "r");
    ASSERT_NE(child, nullptr);
    std::string output;
    char buffer[256];
    while (fgets(buffer, sizeof buffer, child))
        output += buffer;
    EXPECT_EQ(WEXITSTATUS(pclose(child)), 0);
    EXPECT_NE(output.find("switches 0 1 0 1024 1\n"), std::string::npos) << output;
}

}  // namespace
