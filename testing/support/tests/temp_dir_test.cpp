#include "socket_dir.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace {

std::string parent_of(const temp_dir_t& dir) { return std::filesystem::path(dir.path()).parent_path().string(); }

// Whether a listening socket binds at `path`.
bool binds(const std::string& path)
{
    sockaddr_un address{};
    if (path.size() >= sizeof address.sun_path)
        return false;
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0)
        ::close(fd);
    return bound;
}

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

TEST(SocketDir, BelowTmpdirWhereItsSocketsFitElseBelowTmp)
{
    temp_dir_t base("/tmp");
    ASSERT_FALSE(base.path().empty());
    // The longest TMPDIR below which a socket_name_room name fits, one byte
    // more, and the 100 bytes of a long build folder's.
    const std::size_t longest = socket_path_max - socket_name_room - (sizeof "/zv-test-XXXXXX/" - 1);
    const std::string fitting = base.path() + "/" + std::string(longest - base.path().size() - 1, 'd');
    const std::string longer = fitting + "e";
    const std::string hundred = base.path() + "/" + std::string(100 - base.path().size() - 1, 'h');
    for (const auto& folder : {fitting, longer, hundred})
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0) << folder;
    struct {
        std::optional<std::string> tmpdir;
        std::string parent;
    } const cases[] = {
        {base.path(), base.path()},
        {fitting, fitting},
        {longer, "/tmp"},
        {hundred, "/tmp"},
        {std::nullopt, "/tmp"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tmpdir.value_or("(unset)"));
        tmpdir_setting_t setting(c.tmpdir);
        socket_dir_t dir;
        ASSERT_FALSE(dir.path().empty());
        EXPECT_EQ(parent_of(dir), c.parent);
        struct stat st {};
        ASSERT_EQ(::stat(dir.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        EXPECT_TRUE(binds(dir / std::string(socket_name_room, 's')));
    }
}
