// SFTP through the agent's client over the whole text-protocol stack: the
// server's SFTP commands reach the named file system, replies go back as
// SFTP commands, the views follow NOSFTP, and each connection starts anew.
#include <gtest/gtest.h>

#include "a2s_stack.hpp"
#include "proto/sftp/vfs_kinds.hpp"
#include "sftp_packets.hpp"
#include "temp_dir.hpp"

using namespace sftp_test;
namespace vfs = network::proto::sftp::vfs;

namespace {

// The packet of the last SFTP command the client sent, with its VFS name.
std::pair<std::string, reply_t> last_reply(const a2s_test::stack_t& s)
{
    const std::vector<std::string> sent = s.sent();
    for (auto it = sent.rbegin(); it != sent.rend(); ++it) {
        if (it->rfind("SFTP T", 0) != 0)
            continue;
        const size_t eol = it->find("\r\n");
        const std::string head = it->substr(0, eol);
        return {head.substr(head.rfind(' ') + 1), decode(it->substr(eol + 2))};
    }
    return {};
}

}  // namespace

TEST(SftpAgentSession, ServerCommandsReachTheNamedFileSystem)
{
    temp_dir_t dir;
    put_file(dir / "a.txt", "agent");
    vfs::clear_roots();
    vfs::add_root("t", dir.path(), "test");
    vfs::set_sysinfo_root(dir.path());
    {
        a2s_test::stack_t s;
        s.log_in("3 62 AGENT", {}, false);
        EXPECT_NE(std::find(s.sent().begin(), s.sent().end(), "SFTPVFSLIST APPCTLDB REAL SYSINFO\r\n"), s.sent().end());
        s.server("SFTP real", init(3), true);
        auto [name, version] = last_reply(s);
        EXPECT_EQ(name, "real");
        EXPECT_EQ(version.type, 2);
        EXPECT_EQ(version.code, 3u);
        s.server("SFTP REAL", packet(17, be32(4) + str("/t/a.txt")), true);
        auto [name2, attrs] = last_reply(s);
        EXPECT_EQ(name2, "real") << "replies name the VFS as it was first written";
        EXPECT_EQ(attrs.type, 105);
        EXPECT_EQ(attrs.attrs.size, 5u);
        s.server("SFTP SYSINFO", packet(17, be32(5) + str("/a.txt")), true);
        const auto sent = s.sent();
        ASSERT_GE(sent.size(), 2u);
        EXPECT_EQ(sent[sent.size() - 2].substr(0, 9), "VIOLATION");
    }
    {
        a2s_test::stack_t s;
        s.log_in("3 62 AGENT", {}, false);
        s.server("SFTP REAL", packet(17, be32(4) + str("/t/a.txt")), true);
        const auto sent = s.sent();
        EXPECT_NE(sent[sent.size() - 2].find("version%S#0"), std::string::npos) << "a new connection starts at 0";
    }
    {
        a2s_test::stack_t s;
        s.log_in("3 62 AGENT,NOSFTP", {}, false);
        s.server("SFTP APPCTLDB", init(3), true);
        EXPECT_EQ(last_reply(s).second.code, 3u);
        s.server("SFTP REAL", init(3), true);
        const auto sent = s.sent();
        EXPECT_NE(sent[sent.size() - 2].find("Unknown%SVFS%S\"REAL\"%Srequested"), std::string::npos)
            << sent[sent.size() - 2];
    }
    vfs::clear_roots();
    vfs::set_sysinfo_root("");
}
