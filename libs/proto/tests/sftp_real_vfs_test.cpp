// The host file system over SFTP: the root registry and its listing, path
// normalization, every operation below a root, and the ways out that stay
// shut (.., symbolic links, the walk without openat2), masked modes, the
// protected product files and special files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

#include "proto/sftp/vfs_kinds.hpp"
#include "proto/sftp/vfs_tree.hpp"
#include "runtime/files/atomic_file.hpp"
#include "raised.hpp"
#include "runtime/platform/open_beneath.hpp"
#include "sftp_session.hpp"
#include "shell_output.hpp"
#include "temp_dir.hpp"

using namespace sftp_test;
namespace vfs = network::proto::sftp::vfs;
using network::proto::sftp::sh_server_t;
namespace fs = runtime::file;

namespace {

class SftpReal : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* d : {"etc", "opt", "var", "outside"})
            ::mkdir((dir / d).c_str(), 0755);
        put_file(dir / "etc/a.conf", "conf");
        put_file(dir / "outside/secret", "secret");
        vfs::clear_roots();
        for (const char* d : {"etc", "opt", "var"})
            vfs::add_root(d, dir / d + "/", std::string("the ") + d);
        real = vfs::ctor_real().factory();
    }
    void TearDown() override
    {
        vfs::clear_roots();
        vfs::clear_protected_files();
        runtime::platform::set_open_beneath_walk(false);
    }

    // All entries of a listing: file name and long name.
    std::vector<std::pair<std::string, std::string>> list(const std::string& path)
    {
        const std::string h = real->opendir(path);
        std::vector<std::pair<std::string, std::string>> out;
        name_t e;
        while (real->readdir(h, e))
            out.emplace_back(e.filename, e.longname);
        real->close(h);
        return out;
    }
    std::string read_all(const std::string& path)
    {
        const std::string h = real->open(path, fs::of_read, {});
        std::string out;
        network::request_queue q = real->read(h, 0, 1000);
        q.copy_to(out);
        real->close(h);
        return out;
    }
    static mode_t mode_of(const std::string& path)
    {
        struct stat st {};
        return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
    }

    temp_dir_t dir;
    sh_server_t real;
};

}  // namespace

TEST(SftpRealRegistry, StartsEmptyAndOffersOnlyWhatIsAdded)
{
    const sh_server_t real = vfs::ctor_real().factory();
    EXPECT_EQ(vfs::ctor_real().name, "REAL");
    name_t e;
    const std::string h = real->opendir("/");
    EXPECT_FALSE(real->readdir(h, e)) << "no root by default";
    EXPECT_EQ(raised([&] { real->open("/root/etc/passwd", fs::of_read, {}); }), "\"/root/etc/passwd\" not found");
    vfs::add_root("root", "/", "all files");
    vfs::add_root("ROOT", "/tmp", "upper");
    vfs::add_root("Root", "/tmp", "mixed");
    const std::string h2 = real->opendir("/");
    std::vector<std::string> lines;
    while (real->readdir(h2, e))
        lines.push_back(e.filename + "|" + e.longname + "|" + std::to_string(e.attrs.flags()));
    EXPECT_EQ(lines, (std::vector<std::string>{"ROOT|/ROOT -> upper    |0", "Root|/Root -> mixed    |0",
                                               "root|/root -> all files|0"}));
    vfs::remove_root("ROOT");
    vfs::remove_root("nothing");
    vfs::remove_root("Root");
    for (const char* top : {"", "//"}) {
        const std::string h3 = real->opendir(top);
        ASSERT_TRUE(real->readdir(h3, e)) << top;
        EXPECT_EQ(e.longname, "/root -> all files");
        EXPECT_FALSE(real->readdir(h3, e));
        real->close(h3);
    }
    vfs::clear_roots();
}

TEST_F(SftpReal, PathsMapBelowTheirRoot)
{
    EXPECT_EQ(read_all("/etc/a.conf"), "conf");
    EXPECT_EQ(read_all("//etc///./a.conf"), "conf");
    EXPECT_EQ(read_all("/var/../etc/a.conf"), "conf") << "normalized before mapping";
    put_file(dir / "var/y", "why");
    EXPECT_EQ(read_all("/var/./x/../y"), "why");
    struct row_t {
        const char* what;
        std::function<void()> call;
        std::string error;
    };
    attributes_t a;
    const row_t rows[] = {
        {"above the top", [&] { real->open("/var/../../etc/a.conf", fs::of_read, {}); },
         "\"/var/../../etc/a.conf\" invalid path"},
        {"stat above the top", [&] { real->stat("/var/../../etc", a); }, "\"/var/../../etc\" invalid path"},
        {"stat of /", [&] { real->stat("/", a); }, "\"/\" not found"},
        {"open of /", [&] { real->open("/", fs::of_read, {}); }, "\"/\" not found"},
        {"remove of /", [&] { real->remove("/"); }, "\"/\" not found"},
        {"unknown root", [&] { real->opendir("/nosuchroot"); }, "\"/nosuchroot\" not found"},
        {"root names are case-sensitive", [&] { real->stat("/ETC/a.conf", a); }, "\"/ETC/a.conf\" not found"},
        {"missing entry", [&] { real->stat("/etc/none", a); }, "\"" + dir.path() + "/etc//none\" not found"},
        {"missing entry, lstat", [&] { real->lstat("/etc/none", a); }, "\"" + dir.path() + "/etc//none\" not found"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(raised<network::proto::sftp::exceptions_namespace::file_not_found::shell>(row.call), row.error)
            << row.what;
    // The statuses the peer sees.
    session_t<network::proto::sftp::server_t> s(real);
    s.negotiate();
    const reply_t missing = s.request(packet(17, be32(1) + str("/etc/none")));
    EXPECT_EQ(missing.type, 101);
    EXPECT_EQ(missing.code, 2u) << "a missing entry is no success";
    const reply_t found = s.request(packet(17, be32(2) + str("/etc/a.conf")));
    EXPECT_EQ(found.type, 105);
    EXPECT_EQ(found.attrs.size, 4u);
    EXPECT_EQ(found.attrs.permissions & 0170000, uint32_t(S_IFREG));
}

TEST_F(SftpReal, ChangesOnDisk)
{
    attributes_t none;
    real->mkdir("/var/a/b/c", none);
    for (const char* d : {"var/a", "var/a/b", "var/a/b/c"})
        EXPECT_EQ(mode_of(dir / d), 0755u) << d;
    EXPECT_EQ(raised([&] { real->mkdir("/var/a", none); }), "\"" + dir.path() + "/var//a\" already exist");

    attributes_t wide;
    wide.set_permissions(04777);
    real->mkdir("/var/wide", wide);
    EXPECT_EQ(mode_of(dir / "var/wide"), 0755u);
    real->close(real->open("/var/wide/f", fs::of_write | fs::of_create, wide));
    EXPECT_EQ(mode_of(dir / "var/wide/f"), 0644u);
    real->close(real->open("/var/wide/g", fs::of_write | fs::of_create, none));
    EXPECT_EQ(mode_of(dir / "var/wide/g"), 0600u);

    const std::string h = real->open("/var/wide/f", fs::of_read_write, none);
    real->write(h, 0, "hello world");
    real->write(h, 6, "there");
    attributes_t st;
    real->fstat(h, st);
    EXPECT_EQ(st.size, 11u);
    real->close(h);
    EXPECT_EQ(read_all("/var/wide/f"), "hello there");
    real->close(real->open("/var/wide/f", fs::of_write | fs::of_truncate, none));
    EXPECT_EQ(read_all("/var/wide/f"), "");

    EXPECT_EQ(raised([&] { real->rename("/var/wide/f", "/var/wide/g"); }),
              "\"" + dir.path() + "/var//wide/g\" already exist");
    EXPECT_TRUE(std::filesystem::exists(dir / "var/wide/f"));
    real->rename("/var/wide/f", "/opt/moved");
    EXPECT_TRUE(std::filesystem::exists(dir / "opt/moved"));
    EXPECT_EQ(raised([&] { real->rename("/var/wide/f", "/opt/x"); }), "\"" + dir.path() + "/var//wide/f\" not found");

    EXPECT_EQ(raised([&] { real->rmdir("/var/wide"); }),
              "unable to rmdir \"" + dir.path() + "/var//wide\" because of not empty");
    EXPECT_EQ(raised([&] { real->rmdir("/opt/moved"); }), "\"" + dir.path() + "/opt//moved\" is not a directory");
    EXPECT_EQ(raised([&] { real->remove("/var/wide"); }), "\"" + dir.path() + "/var//wide\" is a directory");
    real->remove("/var/wide/g");
    real->rmdir("/var/wide");
    EXPECT_FALSE(std::filesystem::exists(dir / "var/wide"));
    EXPECT_EQ(raised([&] { real->remove("/var/wide"); }), "\"" + dir.path() + "/var//wide\" not found");
    EXPECT_NE(raised([&] { real->rmdir("/var"); }), "<nothing raised>") << "a root itself stays";
    EXPECT_TRUE(std::filesystem::exists(dir / "var"));
}

TEST_F(SftpReal, MovesCreateTargetDirectoriesAndCrossFileSystems)
{
    put_file(dir / "var/f", "moved within");
    real->rename("/var/f", "/var/new/deep/f");
    EXPECT_EQ(read_all("/var/new/deep/f"), "moved within");
    EXPECT_EQ(mode_of(dir / "var/new"), 0755u);

    temp_dir_t other("/dev/shm");
    auto device = [](const std::string& p) {
        struct stat st {};
        ::stat(p.c_str(), &st);
        return st.st_dev;
    };
    if (other.path().empty() || device(other.path()) == device(dir.path()))
        GTEST_SKIP() << "no second file system";
    vfs::add_root("shm", other.path(), "memory");
    put_file(dir / "var/big", std::string(100000, 'z'));
    ::chmod((dir / "var/big").c_str(), 0640);
    real->rename("/var/big", "/shm/sub/big");
    EXPECT_FALSE(std::filesystem::exists(dir / "var/big"));
    EXPECT_EQ(std::filesystem::file_size(other / "sub/big"), 100000u);
    EXPECT_EQ(mode_of(other / "sub/big"), 0640u);
    ::mkdir((dir / "var/tree").c_str(), 0755);
    EXPECT_NE(raised([&] { real->rename("/var/tree", "/shm/tree"); }).find("because of Invalid cross-device link"),
              std::string::npos)
        << "directories are not copied";
    EXPECT_TRUE(std::filesystem::exists(dir / "var/tree"));
}

TEST_F(SftpReal, SymbolicLinksNeverLeadOut)
{
    ::symlink("../outside/secret", (dir / "var/up").c_str());
    ::symlink((dir / "outside").c_str(), (dir / "var/abs").c_str());
    ::symlink("../etc/a.conf", (dir / "var/sibling").c_str());
    ::symlink("a.conf", (dir / "etc/inside").c_str());
    for (const bool walk : {false, true}) {
        runtime::platform::set_open_beneath_walk(walk);
        SCOPED_TRACE(walk ? "openat walk" : "openat2");
        attributes_t a;
        for (const char* path : {"/var/up", "/var/abs/secret", "/var/sibling"}) {
            EXPECT_NE(raised([&] { real->open(path, fs::of_read, {}); }), "<nothing raised>") << path;
            if (!walk) {
                EXPECT_NE(raised([&] { real->stat(path, a); }), "<nothing raised>") << path;
            } else if (raised([&] { real->stat(path, a); }) == "<nothing raised>") {
                EXPECT_EQ(a.permissions & 0170000, uint32_t(S_IFLNK)) << path << ": the walk follows no link";
            }
        }
        EXPECT_NE(raised([&] { real->close(real->open("/var/abs/new", fs::of_write | fs::of_create, {})); }),
                  "<nothing raised>");
        EXPECT_NE(raised([&] { real->mkdir("/var/abs/newdir", {}); }), "<nothing raised>");
        EXPECT_NE(raised([&] { real->rename("/etc/a.conf", "/var/abs/taken"); }), "<nothing raised>");
        EXPECT_NE(raised([&] { list("/var/abs"); }), "<nothing raised>") << "the outside directory is not listed";
        if (!walk) {
            EXPECT_EQ(read_all("/etc/inside"), "conf") << "a link that stays below is followed";
        }
        real->lstat("/var/up", a);
        EXPECT_EQ(a.permissions & 0170000, uint32_t(S_IFLNK)) << "lstat shows the link itself";
    }
    runtime::platform::set_open_beneath_walk(false);
    EXPECT_FALSE(std::filesystem::exists(dir / "outside/new"));
    EXPECT_FALSE(std::filesystem::exists(dir / "outside/newdir"));
    EXPECT_TRUE(std::filesystem::exists(dir / "etc/a.conf"));
    const std::string err = raised([&] { real->open("/var/abs/secret", fs::of_read, {}); });
    EXPECT_NE(err.find("leads out of its root"), std::string::npos) << err;
}

// A path written with a trailing slash (or "/.") follows a link in the last
// place for LSTAT as for STAT, as the system's own calls do on that path;
// without it LSTAT shows the link. A link out of the root stays unfollowed.
TEST_F(SftpReal, TrailingSlashFollowsTheLastLink)
{
    ::mkdir((dir / "var/folder").c_str(), 0700);
    ::symlink("folder", (dir / "var/link").c_str());
    ::symlink("link", (dir / "var/chain").c_str());
    ::symlink("../outside", (dir / "var/out").c_str());
    using op_t = void (network::proto::sftp::server_t::*)(const std::string&, attributes_t&);
    const struct row_t {
        const char* path;
        op_t op;
        int (*system)(const char*, struct stat*);
    } rows[] = {
        {"link", &network::proto::sftp::server_t::lstat, ::lstat},
        {"link/", &network::proto::sftp::server_t::lstat, ::lstat},
        {"link//", &network::proto::sftp::server_t::lstat, ::lstat},
        {"link/.", &network::proto::sftp::server_t::lstat, ::lstat},
        {"chain/", &network::proto::sftp::server_t::lstat, ::lstat},
        {"link/", &network::proto::sftp::server_t::stat, ::stat},
        {"link", &network::proto::sftp::server_t::stat, ::stat},
    };
    for (const row_t& row : rows) {
        SCOPED_TRACE(row.path);
        struct stat st {};
        ASSERT_EQ(row.system((dir / (std::string("var/") + row.path)).c_str(), &st), 0);
        attributes_t a;
        ((*real).*row.op)(std::string("/var/") + row.path, a);
        EXPECT_EQ(a.permissions, uint32_t(st.st_mode));
        EXPECT_EQ(a.size, uint64_t(st.st_size));
    }
    attributes_t a;
    EXPECT_NE(raised([&] { real->lstat("/var/out/", a); }).find("leads out of its root"), std::string::npos);
    real->lstat("/var/out", a);
    EXPECT_EQ(a.permissions & 0170000, uint32_t(S_IFLNK));
}

TEST_F(SftpReal, ProtectedAndSpecialFiles)
{
    put_file(dir / "etc/agent.key", "KEY");
    ::link((dir / "etc/agent.key").c_str(), (dir / "var/hard").c_str());
    vfs::protect_file(dir / "etc/agent.key");
    const std::string denied = "\": Permission denied";
    for (const char* path : {"/etc/agent.key", "/var/hard"}) {
        for (const fs::oflags_t flags : {fs::oflags_t(fs::of_read), fs::oflags_t(fs::of_write | fs::of_truncate)})
            EXPECT_NE(raised([&] { real->open(path, flags, {}); }).find(denied), std::string::npos) << path;
        EXPECT_NE(raised([&] { real->remove(path); }).find(denied), std::string::npos) << path;
        EXPECT_NE(raised([&] { real->rename(path, "/opt/taken"); }).find(denied), std::string::npos) << path;
    }
    EXPECT_EQ(std::filesystem::file_size(dir / "etc/agent.key"), 3u);

    ASSERT_EQ(::mkfifo((dir / "var/fifo").c_str(), 0644), 0);
    EXPECT_NE(raised([&] { real->open("/var/fifo", fs::of_read, {}); }), "<nothing raised>")
        << "a FIFO is refused at once, not waited on";
    EXPECT_NE(raised([&] { real->open("/var", fs::of_read, {}); }).find("Is a directory"), std::string::npos);
}

// A protected file is refused by what it is, not by its path: its folder
// cannot be moved, and a file moved away by other means, or opened before it
// was protected, stays out of reach.
TEST_F(SftpReal, ProtectionFollowsTheFile)
{
    ::mkdir((dir / "var/state").c_str(), 0755);
    ::mkdir((dir / "var/state/deep").c_str(), 0755);
    put_file(dir / "var/state/deep/agent.key", "KEY");
    put_file(dir / "var/late", "LATE");
    const std::string early = real->open("/var/late", fs::of_read_write, {});
    vfs::protect_file(dir / "var/state/deep/agent.key");
    vfs::protect_file(dir / "var/late");
    const std::string denied = "Permission denied";
    for (const char* folder : {"/var/state", "/var/state/deep"})
        EXPECT_NE(raised([&] { real->rename(folder, "/var/moved"); }).find(denied), std::string::npos) << folder;
    EXPECT_EQ(get_file(dir / "var/state/deep/agent.key"), "KEY");
    EXPECT_FALSE(std::filesystem::exists(dir / "var/moved"));
    ::mkdir((dir / "var/other").c_str(), 0755);
    real->rename("/var/other", "/var/other_moved");  // a folder without protected files moves

    ASSERT_EQ(std::rename((dir / "var/state").c_str(), (dir / "var/elsewhere").c_str()), 0);
    const char* moved = "/var/elsewhere/deep/agent.key";
    for (const fs::oflags_t flags : {fs::oflags_t(fs::of_read), fs::oflags_t(fs::of_write | fs::of_truncate)})
        EXPECT_NE(raised([&] { real->open(moved, flags, {}); }).find(denied), std::string::npos);
    EXPECT_NE(raised([&] { real->remove(moved); }).find(denied), std::string::npos);
    EXPECT_NE(raised([&] { real->rename(moved, "/var/taken"); }).find(denied), std::string::npos);
    EXPECT_EQ(get_file(dir / "var/elsewhere/deep/agent.key"), "KEY");

    EXPECT_NE(raised([&] { real->read(early, 0, 10); }).find(denied), std::string::npos);
    EXPECT_NE(raised([&] { real->write(early, 0, "x"); }).find(denied), std::string::npos);
    EXPECT_EQ(get_file(dir / "var/late"), "LATE");

    // A file that replaces the protected one at its path is protected too.
    put_file(dir / "var/new.tmp", "NEW");
    ASSERT_EQ(std::rename((dir / "var/new.tmp").c_str(), (dir / "var/late").c_str()), 0);
    EXPECT_NE(raised([&] { real->open("/var/late", fs::of_read, {}); }).find(denied), std::string::npos);
    EXPECT_NE(raised([&] { real->read(early, 0, 10); }).find(denied), std::string::npos)
        << "the replaced file stays out of reach of the handle that held it";
}

// A protected path and the temporary names of its writer are refused by
// name, whether a file is there or not, before anything is made: no empty
// file, folder or moved file is left at the name.
TEST_F(SftpReal, NothingIsMadeAtAProtectedName)
{
    ::mkdir((dir / "var/state").c_str(), 0755);
    const std::string store = dir / "var/state/store";
    put_file(store, "STORE");
    for (const char* name : {"store", "store.bad", "store.bad.3", "store.bad.4"})
        vfs::protect_file(dir / (std::string("var/state/") + name));
    vfs::add_root("state", dir / "var/state", "the same folder");
    put_file(dir / "var/own", "OWN");
    // Links the host made to absent protected names.
    ::symlink("state/store.bad", (dir / "var/to_bad").c_str());
    ::symlink("to_bad", (dir / "var/chain").c_str());
    ::symlink("store.bad.3", (dir / "var/state/alias").c_str());
    const fs::oflags_t create = fs::of_write | fs::of_create | fs::of_truncate;
    const std::pair<const char*, std::function<void()>> calls[] = {
        {"store.bad", [&] { real->open("/var/state/store.bad", create, {}); }},
        {"store.bad.3, exclusive", [&] { real->open("/var/state/store.bad.3", create | fs::of_exclusive, {}); }},
        {"not normalized", [&] { real->open("/var/x/../state//store.bad", create, {}); }},
        {"through another root", [&] { real->open("/state/store.bad.3", create, {}); }},
        {"a writer's temporary", [&] { real->open("/var/state/store.tmp-Ab3dE6gH", create, {}); }},
        {"rename onto store.bad.4", [&] { real->rename("/var/own", "/var/state/store.bad.4"); }},
        {"rename onto a temporary", [&] { real->rename("/var/own", "/state/store.bad.tmp-12345678"); }},
        {"mkdir", [&] { real->mkdir("/var/state/store.bad", {}); }},
        {"mkdir of a parent", [&] { real->mkdir("/var/state/store.bad.3/sub", {}); }},
        {"rename below a new folder", [&] { real->rename("/var/own", "/var/state/store.bad/own"); }},
        {"through a link", [&] { real->open("/var/to_bad", create, {}); }},
        {"through a chain of links", [&] { real->open("/var/chain", fs::of_read_write | fs::of_create, {}); }},
        {"through a link beside it", [&] { real->open("/state/alias", create, {}); }},
    };
    for (const auto& [what, call] : calls)
        EXPECT_NE(raised(call).find("Permission denied"), std::string::npos) << what;
    for (const char* name : {"store.bad", "store.bad.3", "store.bad.4", "store.tmp-Ab3dE6gH", "store.bad.tmp-12345678"})
        EXPECT_FALSE(std::filesystem::exists(dir / (std::string("var/state/") + name))) << name;
    EXPECT_EQ(get_file(dir / "var/own"), "OWN");
    EXPECT_EQ(get_file(store), "STORE");
    // Names that only resemble them stay free.
    for (const char* name : {"/var/state/store.bad.5", "/var/state/store.tmp-short", "/var/store.bad"})
        real->close(real->open(name, create, {}));
    real->rename("/var/own", "/var/state/store.bad.2");
    EXPECT_EQ(get_file(dir / "var/state/store.bad.2"), "OWN");
    // A link to a free name is followed and the file made at its target; an
    // exclusive creation follows no link.
    ::symlink("state/made", (dir / "var/to_free").c_str());
    EXPECT_NE(raised([&] { real->open("/var/to_free", create | fs::of_exclusive, {}); }).find("File exists"),
              std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(dir / "var/state/made"));
    const std::string h = real->open("/var/to_free", create, {});
    real->write(h, 0, "MADE");
    real->close(h);
    EXPECT_EQ(get_file(dir / "var/state/made"), "MADE");
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "var/to_free"));
}

// A writer's temporary file holds the next content of its protected target:
// it is neither opened, removed nor moved away, and a handle whose file
// becomes a protected one at any moment reads and writes nothing from then on.
TEST_F(SftpReal, TemporariesOfProtectedFilesAreOutOfReach)
{
    ::mkdir((dir / "var/state").c_str(), 0755);
    const std::string store = dir / "var/state/store";
    put_file(store, "OLD");
    vfs::protect_file(store);
    {
        fs::atomic_file_t writer(store, 0600);
        writer.write("NEW SECRET", 10);
        const std::string temp = "/var/state/" + writer.temp_path().substr(writer.temp_path().rfind('/') + 1);
        const std::pair<const char*, std::function<void()>> calls[] = {
            {"read", [&] { real->open(temp, fs::of_read, {}); }},
            {"write", [&] { real->open(temp, fs::of_write, {}); }},
            {"remove", [&] { real->remove(temp); }},
            {"rename", [&] { real->rename(temp, "/var/taken"); }},
        };
        for (const auto& [what, call] : calls)
            EXPECT_NE(raised(call).find("Permission denied"), std::string::npos) << what;
        writer.commit();
    }
    EXPECT_EQ(get_file(store), "NEW SECRET");
    EXPECT_FALSE(std::filesystem::exists(dir / "var/taken"));

    // A file moved over the protected path by the host, while a handle is open.
    put_file(dir / "var/state/next", "NEXT SECRET");
    const std::string h = real->open("/var/state/next", fs::of_read_write, {});
    ASSERT_EQ(std::rename((dir / "var/state/next").c_str(), store.c_str()), 0);
    EXPECT_NE(raised([&] { real->read(h, 0, 100); }).find("Permission denied"), std::string::npos);
    EXPECT_NE(raised([&] { real->write(h, 0, "x"); }).find("Permission denied"), std::string::npos);
    real->close(h);
    EXPECT_EQ(get_file(store), "NEXT SECRET");
}

// Only the files a protected path names, or named and that still exist, are
// refused: a file that takes the number of a replaced one is an ordinary file.
TEST_F(SftpReal, ReplacedProtectedFilesLeaveNoIdentityBehind)
{
    ::mkdir((dir / "var/state").c_str(), 0755);
    const std::string store = dir / "var/state/store";
    put_file(store, "0");
    vfs::protect_file(store);
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        attributes_t a;
        real->stat("/var/state/store", a);  // a check that sees the file of this round
        fs::write_atomic(store, std::to_string(round + 1), 0600);
        const std::string upload = "/var/state/upload" + std::to_string(round);
        EXPECT_EQ(raised([&] {
                      const std::string h = real->open(upload, fs::of_write | fs::of_create, {});
                      real->write(h, 0, "data");
                      real->close(h);
                  }),
                  "<nothing raised>");
        EXPECT_EQ(get_file(dir.path() + upload), "data");
        EXPECT_NE(raised([&] { real->open("/var/state/store", fs::of_read, {}); }).find("Permission denied"),
                  std::string::npos);
    }
}

// A path holding NUL is refused whole with the failure status, on both roads
// below a root: the system would see it cut short.
TEST_F(SftpReal, PathsHoldingNulAreRefused)
{
    using failure = network::proto::exceptions_namespace::sftp_error::shell;
    using not_found = network::proto::sftp::exceptions_namespace::file_not_found::shell;
    const std::string nul("\0", 1);
    for (const bool walk : {false, true}) {
        runtime::platform::set_open_beneath_walk(walk);
        SCOPED_TRACE(walk ? "openat walk" : "openat2");
        attributes_t a;
        const std::pair<std::string, std::function<void()>> calls[] = {
            {"stat", [&] { real->stat("/etc/a.conf" + nul + "junk", a); }},
            {"lstat", [&] { real->lstat("/etc/a.conf" + nul + "junk", a); }},
            {"open", [&] { real->open("/var/nul" + nul + ".txt", fs::of_write | fs::of_create, {}); }},
            {"opendir", [&] { real->opendir("/var/.." + nul + "x"); }},
            {"mkdir", [&] { real->mkdir("/var/.." + nul + "/made", {}); }},
            {"rename", [&] { real->rename("/etc/a.conf", "/var/.." + nul + "/moved"); }},
            {"rename from", [&] { real->rename("/etc/a.conf" + nul, "/var/moved"); }},
            {"remove", [&] { real->remove("/etc/a.conf" + nul + "x"); }},
            {"rmdir", [&] { real->rmdir("/var/.." + nul); }},
        };
        for (const auto& [name, call] : calls) {
            const std::string as_failure = raised<failure>(call);
            EXPECT_NE(as_failure.find("invalid path"), std::string::npos) << name << ": " << as_failure;
            EXPECT_EQ(raised<not_found>(call).rfind("<other class>", 0), 0u) << name << ": the failure status";
        }
        // The walk itself never climbs.
        const int root_fd = ::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        errno = 0;
        EXPECT_EQ(runtime::platform::open_beneath(root_fd, "etc/../..", O_PATH, 0), -1);
        EXPECT_EQ(errno, EXDEV);
        ::close(root_fd);
    }
    runtime::platform::set_open_beneath_walk(false);
    for (const char* made : {"var/nul", "made", "moved", "var/moved"})
        EXPECT_FALSE(std::filesystem::exists(dir / made)) << made;
    EXPECT_TRUE(std::filesystem::exists(dir / "etc/a.conf"));
}

TEST_F(SftpReal, ListingsOfAHostDirectory)
{
    put_file(dir / "var/f", "12345");
    ::mkdir((dir / "var/d").c_str(), 0700);
    const auto listing = list("/var");
    ASSERT_EQ(listing.size(), 2u);
    std::map<std::string, std::string> by_name(listing.begin(), listing.end());
    EXPECT_EQ(by_name["f"].substr(0, 5), "-rw- ");
    EXPECT_EQ(by_name["d"].substr(0, 5), "drwx ");
    EXPECT_EQ(by_name["f"].substr(by_name["f"].size() - 2), " f");
    EXPECT_NE(raised([&] { real->opendir("/var/../../x"); }), "<nothing raised>");
}

// Links that lead out of every root are not followed, and are listed with
// their own attributes; owners without a name are "Unknown".
TEST_F(SftpReal, ListedLinksOutAndOwnersWithoutName)
{
    ::symlink("../outside/secret", (dir / "var/up").c_str());
    ::symlink((dir / "outside").c_str(), (dir / "var/abs").c_str());
    // Giving a file away takes root; without it only the links are looked at.
    const bool as_root = ::geteuid() == 0;
    if (as_root) {
        put_file(dir / "var/nobody", "n");
        ASSERT_EQ(::chown((dir / "var/nobody").c_str(), 54321, 54321), 0);
        ASSERT_EQ(shell_output("getent passwd 54321"), "") << "the test needs a uid without a name";
    }
    // Taken before the listing: its look past each link sets the link's atime.
    std::map<std::string, struct stat> own;
    for (const char* link : {"up", "abs"})
        ASSERT_EQ(::lstat((dir / (std::string("var/") + link)).c_str(), &own[link]), 0);
    const std::string h = real->opendir("/var");
    std::map<std::string, name_t> by_name;
    name_t e;
    while (real->readdir(h, e))
        by_name[e.filename] = e;
    real->close(h);
    for (const char* link : {"up", "abs"}) {
        SCOPED_TRACE(link);
        const struct stat& st = own[link];
        const attributes_t& a = by_name[link].attrs;
        EXPECT_EQ(a.size, uint64_t(st.st_size));
        EXPECT_EQ(a.permissions, uint32_t(st.st_mode));
        EXPECT_EQ(a.mtime, uint32_t(st.st_mtime));
        EXPECT_EQ(a.atime, uint32_t(st.st_atime));
        EXPECT_EQ(by_name[link].longname.substr(0, 1), "l");
    }
    if (as_root) {
        const std::string& line = by_name["nobody"].longname;
        EXPECT_NE(line.find(" Unknown "), std::string::npos) << line;
    }
}

// As root, the access columns follow what the system's access test says,
// also where the permission bits would say otherwise.
TEST_F(SftpReal, PrivilegedListingColumnsMatchTheAccessTest)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root";
    const std::pair<const char*, mode_t> files[] = {{"none", 0}, {"exec", 0100}, {"plain", 0644}, {"all", 0777}};
    for (const auto& [name, mode] : files) {
        put_file(dir / (std::string("var/") + name), "x");
        ::chmod((dir / (std::string("var/") + name)).c_str(), mode);
    }
    ::mkdir((dir / "var/closed").c_str(), 0);
    put_file(dir / "var/fixed", "x");
    int status = -1;
    shell_output("chattr +i " + dir / "var/fixed" + " 2>/dev/null", &status);
    const bool immutable = status == 0;
    ::mkfifo((dir / "var/fifo").c_str(), 0);
    const std::string h = real->opendir("/var");
    name_t e;
    int seen = 0;
    while (real->readdir(h, e)) {
        const std::string path = dir / ("var/" + e.filename);
        std::string want;
        for (const auto& [mode, yes] : {std::pair{R_OK, 'r'}, {W_OK, 'w'}, {X_OK, 'x'}})
            want += ::faccessat(AT_FDCWD, path.c_str(), mode, AT_EACCESS) == 0 ? yes : '-';
        EXPECT_EQ(e.longname.substr(1, 3), want) << e.filename;
        ++seen;
    }
    real->close(h);
    if (immutable)
        shell_output("chattr -i " + dir / "var/fixed");
    EXPECT_EQ(seen, 7);
}
