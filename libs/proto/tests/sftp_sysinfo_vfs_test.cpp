// The system-reports file system: unusable until its directory is set, only
// the top listed, files below reachable, deletions allowed, writes refused.
#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

#include "proto/sftp/errors.hpp"
#include "proto/sftp/vfs_kinds.hpp"
#include "raised.hpp"
#include "sftp_session.hpp"
#include "temp_dir.hpp"

using namespace sftp_test;
namespace vfs = network::proto::sftp::vfs;
namespace fs = runtime::file;
using not_found = network::proto::sftp::exceptions_namespace::file_not_found::shell;
using unsupported = network::proto::sftp::exceptions_namespace::not_supported::shell;

TEST(SftpSysinfo, NothingBeforeTheDirectoryIsSet)
{
    vfs::set_sysinfo_root("");
    auto sys = vfs::ctor_sysinfo().factory();
    EXPECT_EQ(vfs::ctor_sysinfo().name, "SYSINFO");
    attributes_t a;
    const std::function<void()> calls[] = {
        [&] { sys->opendir("/"); },
        [&] { sys->open("/r1.tgz", fs::of_read, {}); },
        [&] { sys->stat("/r1.tgz", a); },
        [&] { sys->lstat("/r1.tgz", a); },
        [&] { sys->remove("/r1.tgz"); },
        [&] { sys->open("/../x", fs::of_read, {}); },  // the directory is asked for first
    };
    for (const auto& call : calls)
        EXPECT_EQ(raised<not_found>(call), "sysinfo root not set");
}

TEST(SftpSysinfo, ReportsAreListedReadAndRemoved)
{
    temp_dir_t dir;
    put_file(dir / "r1.tgz", "report");
    ::mkdir((dir / "sub").c_str(), 0755);
    put_file(dir / "sub/file", "inner");
    vfs::set_sysinfo_root(dir.path());
    auto sys = vfs::ctor_sysinfo().factory();
    for (const char* top : {"", "/", "//"}) {
        const std::string h = sys->opendir(top);
        std::set<std::string> names;
        name_t e;
        while (sys->readdir(h, e))
            names.insert(e.filename);
        EXPECT_EQ(names, (std::set<std::string>{"r1.tgz", "sub"})) << top;
        sys->close(h);
    }
    EXPECT_EQ(raised<not_found>([&] { sys->opendir("/sub"); }),
              "sysinfo opendir: only root is allowed, but \"/sub\" requested");
    EXPECT_EQ(raised<not_found>([&] { sys->opendir("/../x"); }), "\"/../x\" invalid path");
    attributes_t a;
    sys->stat("/sub/file", a);
    EXPECT_EQ(a.size, 5u);
    const std::string h = sys->open("/sub/file", fs::of_read, {});
    std::string data;
    sys->read(h, 0, 100).copy_to(data);
    EXPECT_EQ(data, "inner");
    EXPECT_EQ(raised<unsupported>([&] { sys->write(h, 0, "x"); }), "write operation is not supported");
    EXPECT_EQ(raised<not_found>([&] { sys->stat("/missing", a); }), "\"" + dir.path() + "/missing\" not found");
    EXPECT_EQ(raised<not_found>([&] { sys->remove("/"); }), "\"" + dir.path() + "/\" is a directory");
    EXPECT_EQ(raised<not_found>([&] { sys->remove("/sub"); }), "\"" + dir.path() + "/sub\" is a directory");
    EXPECT_EQ(raised<not_found>([&] { sys->remove("/gone"); }), "\"" + dir.path() + "/gone\" not found");
    sys->remove("/r1.tgz");
    EXPECT_FALSE(std::filesystem::exists(dir / "r1.tgz"));

    // Writing in any form is refused, and nothing is created or truncated.
    struct row_t {
        const char* what;
        std::function<void()> call;
        const char* op;
    };
    const row_t rows[] = {
        {"open for writing", [&] { sys->open("/sub/file", fs::of_write, {}); }, "write"},
        {"open to truncate", [&] { sys->open("/sub/file", fs::of_read | fs::of_truncate, {}); }, "write"},
        {"open to create", [&] { sys->open("/new", fs::of_read_write | fs::of_create, {}); }, "write"},
        {"rename", [&] { sys->rename("/sub/file", "/moved"); }, "rename"},
        {"mkdir", [&] { sys->mkdir("/d", {}); }, "mkdir"},
        {"rmdir", [&] { sys->rmdir("/sub"); }, "rmdir"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(raised<unsupported>(row.call), std::string(row.op) + " operation is not supported") << row.what;
    EXPECT_EQ(std::filesystem::file_size(dir / "sub/file"), 5u);
    EXPECT_FALSE(std::filesystem::exists(dir / "new"));

    session_t<network::proto::sftp::server_t> s(sys);
    s.negotiate();
    const reply_t r = s.request(packet(18, be32(4) + str("/a") + str("/b")));
    EXPECT_EQ(r.code, 8u);
    EXPECT_EQ(r.message, "rename operation is not supported");
    vfs::set_sysinfo_root("");
}
