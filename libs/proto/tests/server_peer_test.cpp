// The management-server peer as the protocol and agent tests start it: it
// leaves nothing behind in the test's TMPDIR, though it is killed.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "server_peer.hpp"
#include "temp_dir.hpp"

namespace {

std::vector<std::string> names_in(const std::string& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    return names;
}

}  // namespace

// The peer makes its key pair in a folder of its own below TMPDIR; SIGKILL
// gives it no chance to remove it, so it must lie in the launcher's folder.
TEST(ServerPeer, LeavesNothingBehindWhenKilled)
{
    temp_dir_t tmp;
    {
        const tmpdir_setting_t setting(tmp.path());
        server_peer_t peer({"expect-close 30"});
        ASSERT_TRUE(peer.started()) << peer.trace();
        EXPECT_EQ(names_in(tmp.path()).size(), 1u) << "the launcher's own folder only";
    }
    EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{});
}
