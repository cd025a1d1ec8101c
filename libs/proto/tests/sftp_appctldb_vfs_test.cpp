// The application-control database view: the root lists the databases, a
// database its two entries with their long names, entries read their host
// files; paths are checked, and nothing can be changed or stat'ed.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "proto/a2s/sftp_views.hpp"
#include "proto/sftp/errors.hpp"
#include "raised.hpp"
#include "temp_dir.hpp"

namespace vfs = network::proto::sftp::vfs;
namespace fs = runtime::file;
using network::proto::sftp::attributes_t;
using network::proto::sftp::name_t;
using not_found = network::proto::sftp::exceptions_namespace::file_not_found::shell;
using unsupported = network::proto::sftp::exceptions_namespace::not_supported::shell;

namespace {

std::vector<name_t> listing(vfs::appctldb_vfs_t& view, const std::string& path)
{
    const std::string h = view.opendir(path);
    std::vector<name_t> out;
    name_t e;
    while (view.readdir(h, e))
        out.push_back(e);
    view.close(h);
    return out;
}

std::vector<std::string> longnames(const std::vector<name_t>& list)
{
    std::vector<std::string> out;
    for (const auto& e : list)
        out.push_back(e.longname);
    return out;
}

}  // namespace

TEST(SftpAppctldb, DatabasesAreListedAndTheirFilesRead)
{
    temp_dir_t dir;
    put_file(dir / "certs", "certificate data");
    put_file(dir / "files", "file hashes");
    vfs::appctldb_vfs_t view;
    EXPECT_TRUE(listing(view, "/").empty());
    EXPECT_TRUE(listing(view, "").empty());

    view.add_hash_db({"main", dir / "files", "stale", 1, "", "", 0});
    view.add_hash_db({"main", dir / "files", "file hashes", 1234567, dir / "certs", "certs", 16});  // replaces
    view.add_hash_db({"empty", dir / "files", "", 1, dir / "certs", "", 2});
    EXPECT_EQ(longnames(listing(view, "/")), (std::vector<std::string>{"dr-- empty", "dr-- main"}));
    const auto main = listing(view, "/main/");
    ASSERT_EQ(main.size(), 2u);
    // Names padded to the longest, sizes right-aligned two wider than the longest.
    EXPECT_EQ(longnames(main), (std::vector<std::string>{"-r-- certificates certs          16",
                                                         "-r-- files        file hashes   1'234'567"}));
    EXPECT_EQ(main[0].filename, "certificates");
    EXPECT_EQ(main[1].attrs.size, 1234567u);
    EXPECT_EQ(main[1].attrs.permissions, 0x49u);
    EXPECT_TRUE(main[1].attrs.has_mtime);
    // A database is named by the normalized path, as in open.
    for (const char* path : {"main", "//main", "/main/.", "/x/../main", "/main//"})
        EXPECT_EQ(listing(view, path).size(), 2u) << path;
    EXPECT_TRUE(listing(view, "/empty").empty()) << "both details empty: no entry";

    const std::string h = view.open("/main/files", fs::of_read, {});
    std::string data;
    view.read(h, 0, 100).copy_to(data);
    EXPECT_EQ(data, "file hashes");
    view.close(h);

    // A listing is a snapshot.
    const std::string open_root = view.opendir("/");
    view.remove_hash_db("main");
    view.remove_hash_db("absent");
    name_t e;
    int seen = 0;
    while (view.readdir(open_root, e))
        ++seen;
    EXPECT_EQ(seen, 2);
    EXPECT_EQ(view.databases(), std::vector<std::string>{"empty"});
}

TEST(SftpAppctldb, PathsAreCheckedAndNothingChanges)
{
    temp_dir_t dir;
    put_file(dir / "files", "data");
    vfs::appctldb_vfs_t view;
    view.add_hash_db({"db", dir / "files", "f", 4, dir / "missing", "c", 1});
    struct row_t {
        std::function<void()> call;
        std::string error;
    };
    attributes_t a;
    const row_t not_found_rows[] = {
        {[&] { view.opendir("/db/files"); }, "\"/db/files\" invalid path"},
        {[&] { view.opendir("/nodb"); }, "database \"nodb\" not found"},
        {[&] { view.opendir("/../x"); }, "\"/../x\" invalid path"},
        {[&] { view.open("/db", fs::of_read, {}); }, "\"/db\" invalid path"},
        {[&] { view.open("/db/", fs::of_read, {}); }, "\"/db/\" invalid path"},
        {[&] { view.open("//db/files", fs::of_read, {}); }, "\"//db/files\" invalid path"},
        {[&] { view.open("db/files", fs::of_read, {}); }, "\"db/files\" invalid path"},
        {[&] { view.open("/db/files/x", fs::of_read, {}); }, "\"/db/files/x\" invalid path"},
        {[&] { view.open("/nodb/files", fs::of_read, {}); }, "database \"nodb\" not found"},
        {[&] { view.open("/db/FILES", fs::of_read, {}); }, "\"/db/FILES\" not found"},
        {[&] { view.open("/db/certificates", fs::of_read, {}); },
         "\"/db/certificates\" file not found - internal error"},
    };
    for (const auto& row : not_found_rows)
        EXPECT_EQ(raised<not_found>(row.call), row.error);
    const row_t unsupported_rows[] = {
        {[&] { view.open("/db/files", fs::of_write, {}); }, "\"/db/files\" is read-only"},
        {[&] { view.open("/db/files", fs::of_read | fs::of_truncate, {}); }, "\"/db/files\" is read-only"},
        {[&] { view.open("/db/new", fs::of_read_write | fs::of_create, {}); }, "\"/db/new\" is read-only"},
        {[&] { view.write("0", 0, "x"); }, "write operation is not supported"},
        {[&] { view.remove("/db/files"); }, "remove operation is not supported"},
        {[&] { view.rename("/db/files", "/db/x"); }, "rename operation is not supported"},
        {[&] { view.mkdir("/db2", {}); }, "mkdir operation is not supported"},
        {[&] { view.rmdir("/db"); }, "rmdir operation is not supported"},
        {[&] { view.stat("/db/files", a); }, "stat operation is not supported"},
        {[&] { view.lstat("/", a); }, "lstat operation is not supported"},
        {[&] { view.fstat("0", a); }, "fstat operation is not supported"},
    };
    for (const auto& row : unsupported_rows)
        EXPECT_EQ(raised<unsupported>(row.call), row.error);
    EXPECT_EQ(get_file(dir / "files"), "data");
}
