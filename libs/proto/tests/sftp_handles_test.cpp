// Handle tables and the host handles: slot allocation and resolution, the
// wrong-kind texts, reads at the end, and directory listings with their long
// names as an unprivileged user sees them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <map>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "child_process.hpp"
#include "log_capture.hpp"
#include "proto/sftp/vfs_handles.hpp"
#include "proto/sftp/vfs_kinds.hpp"
#include "raised.hpp"
#include "shell_output.hpp"
#include "temp_dir.hpp"

namespace vfs = network::proto::sftp::vfs;
using network::proto::sftp::attributes_t;
using network::proto::sftp::name_t;

namespace {

std::unique_ptr<vfs::handle> plain() { return std::make_unique<vfs::handle>(); }

std::string text_of(network::request_queue&& q)
{
    std::string out;
    q.copy_to(out);
    return out;
}

}  // namespace

TEST(SftpHandles, SlotsAreTakenLowestFirstAndResolvedByNumber)
{
    log_capture log;
    vfs::handles table;
    const uint32_t n = vfs::handles::capacity();
    ASSERT_TRUE(n == 64 || n == 100) << "the switch's value";
    for (unsigned i = 0; i < n; ++i)
        ASSERT_EQ(table.open(plain(), "/p", false), std::to_string(i));
    EXPECT_EQ(raised([&] { table.open(plain(), "/p", false); }), "too many opened files")
        << "no slot beyond the last, even inside the last block";
    table.close("3");
    EXPECT_EQ(table.open(plain(), "/p", true), "3");
    EXPECT_EQ(table.index("010"), 8u);
    EXPECT_EQ(table.index("0x8"), 8u);
    EXPECT_EQ(table.index(std::to_string(n - 1)), n - 1);
    EXPECT_EQ(raised([&] { table.index(std::to_string(n)); }), "invalid handle");
    EXPECT_NE(raised([&] { table.index("x"); }), "<nothing raised>");
    EXPECT_NE(raised([&] { table.index(""); }), "<nothing raised>");
    EXPECT_EQ(raised([&] { table.open(nullptr, "/p", false); }), "invalid handle reference");
    table.close("5");
    table.close("5");
    EXPECT_EQ(table.find("5"), nullptr);
    name_t e;
    EXPECT_EQ(raised([&] { table.next("5", e); }), "invalid handle value");
    EXPECT_EQ(raised([&] { table.read("5", 0, 1); }), "invalid handle value");
    if (vfs::debug_enabled()) {
        EXPECT_EQ(log.containing("VFS: close: handle=5 was opened").size(), 1u);
        EXPECT_EQ(log.containing("VFS: close: handle=5 was closed").size(), 1u);
        EXPECT_EQ(log.containing("VFS: open: handle=3 for directory \"/p\"").size(), 1u);
        EXPECT_FALSE(log.containing("ctor: network::proto::sftp::vfs::handle").empty());
    } else {
        EXPECT_TRUE(log.containing("VFS: ").empty()) << "debug lines only with the switch";
    }
}

TEST(SftpHandles, WrongKindOfRequest)
{
    temp_dir_t dir;
    put_file(dir / "f", "0123456789");
    vfs::clear_roots();
    vfs::add_root("t", dir.path(), "");
    auto real = vfs::ctor_real().factory();
    const std::string file = real->open("/t/f", runtime::file::of_read, {});
    const std::string listing = real->opendir("/t");
    name_t e;
    attributes_t a;
    EXPECT_EQ(
        raised([&] { real->readdir(file, e); }),
        "pure virtual `virtual bool network::proto::sftp::vfs::handle::next(network::proto::sftp::name_t&)' called");
    EXPECT_EQ(
        raised([&] { real->fstat(listing, a); }),
        "pure virtual `virtual void network::proto::sftp::vfs::handle::fstat(network::proto::sftp::attributes_t&)' "
        "called");
    EXPECT_EQ(
        raised([&] { real->read(listing, 0, 1); }),
        "pure virtual `virtual network::request_queue network::proto::sftp::vfs::handle::read(uint64_t, uint32_t)' "
        "called");
    EXPECT_EQ(raised([&] { real->write(listing, 0, "x"); }),
              "pure virtual `virtual void network::proto::sftp::vfs::handle::write(uint64_t, const runtime::lstr_t&)' "
              "called");
    EXPECT_EQ(text_of(real->read(file, 3, 4)), "3456");
    EXPECT_EQ(text_of(real->read(file, 8, 100)), "89") << "a short read";
    EXPECT_TRUE(real->read(file, 10, 5).empty());
    EXPECT_TRUE(real->read(file, 99, 5).empty());
    EXPECT_TRUE(real->read(file, 0, 0).empty());
    vfs::clear_roots();
}

// A reply still queued keeps its bytes while later reads of the handle go
// on, of any size; a buffer no reply holds any more serves the next read.
TEST(SftpHandles, QueuedReadRepliesKeepTheirBytes)
{
    temp_dir_t dir;
    std::string content(3 << 20, '\0');
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = char(i * 7 + i / 4093);
    put_file(dir / "f", content);
    vfs::clear_roots();
    vfs::add_root("t", dir.path(), "");
    auto real = vfs::ctor_real().factory();
    const std::string file = real->open("/t/f", runtime::file::of_read, {});

    network::request_queue first = real->read(file, 0, 32768);
    const char* const buffer = first.head()->data();
    first.clear();
    EXPECT_EQ(real->read(file, 32768, 32768).head()->data(), buffer) << "the released buffer is read into again";

    struct held_t {
        network::request_queue reply;
        std::string want;
    };
    std::vector<held_t> held;
    const uint32_t sizes[] = {261120, 100, 32768, 1, 261120, 261120, 4096};
    uint64_t offset = 0;
    for (int i = 0; offset < content.size(); ++i) {
        const uint32_t length = sizes[i % std::size(sizes)];
        held.push_back({real->read(file, offset, length), content.substr(offset, length)});
        offset += length;
        if (i % 3 == 2)
            held.erase(held.begin() + i % int(held.size()));  // one reply sent, others still queued
        for (size_t k = 0; k < held.size(); ++k) {
            std::string got;
            held[k].reply.copy_to(got);
            ASSERT_EQ(got, held[k].want) << "read " << i << ", held reply " << k;
        }
    }
    vfs::clear_roots();
}

TEST(SftpHandles, ListingsAsAnUnprivilegedUserSeesThem)
{
    temp_dir_t dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string d = dir / "d";
    ::mkdir(d.c_str(), 0755);
    struct entry_t {
        const char* name;
        const char* columns;  // type and access as uid 65534
    };
    put_file(d + "/private", "p");
    ::chmod((d + "/private").c_str(), 0600);
    put_file(d + "/public", std::string(12345, 'x'));
    ::chmod((d + "/public").c_str(), 0644);
    put_file(d + "/shared", "s");
    ::chmod((d + "/shared").c_str(), 0666);
    ::mkdir((d + "/sub").c_str(), 0755);
    ::mkdir((d + "/open").c_str(), 0777);
    ::chmod((d + "/open").c_str(), 0777);
    ::mkdir((d + "/closed").c_str(), 0700);
    ::symlink("sub", (d + "/link").c_str());
    ::mkfifo((d + "/fifo").c_str(), 0644);
    ::mkdir((d + "/empty").c_str(), 0755);
    const entry_t expected[] = {
        {"private", "----"}, {"public", "-r--"}, {"shared", "-rw-"}, {"sub", "dr-x"},   {"open", "drwx"},
        {"closed", "d---"},  {"link", "dr-x"},   {"fifo", "fr--"},   {"empty", "dr-x"},
    };
    vfs::clear_roots();
    vfs::add_root("t", dir.path(), "");
    const std::string out = dir / "listing";
    put_file(out, "");
    ::chmod(out.c_str(), 0666);  // written by the unprivileged child
    const int rc = run_forked(
        [&] {
            auto real = vfs::ctor_real().factory();
            std::ofstream o(out);
            const std::string h = real->opendir("/t/d");
            name_t e;
            while (real->readdir(h, e))
                o << e.filename << "\t" << e.longname << "\t" << e.attrs.size << "\n";
            // A directory this user may not read fails once, then ends.
            const std::string c = real->opendir("/t/d/closed");
            std::string first;
            try {
                real->readdir(c, e);
            } catch (const std::exception& ex) {
                first = ex.what();
            }
            o << "closed\t" << first << "\t" << real->readdir(c, e) << "\n";
            o << "empty\t" << real->readdir(real->opendir("/t/d/empty"), e) << "\n";
            return 0;
        },
        true);
    vfs::clear_roots();
    ASSERT_EQ(rc, 0);
    std::ifstream in(out);
    std::map<std::string, std::string> lines;
    std::string line;
    std::vector<std::string> tails;
    while (std::getline(in, line)) {
        const size_t tab = line.find('\t');
        if (lines.count(line.substr(0, tab)))
            tails.push_back(line);
        else
            lines[line.substr(0, tab)] = line.substr(tab + 1);
    }
    ASSERT_EQ(lines.size(), std::size(expected)) << "every entry but . and ..";
    for (const auto& e : expected) {
        const std::string path = d + "/" + e.name;
        struct stat st {};
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        const std::string when = shell_output("date -d @" + std::to_string(st.st_mtime) + " '+%Y-%m-%d %H:%M:%S'");
        char columns[128];
        std::snprintf(columns, sizeof columns, "%s %3u root %5llu %s %s", e.columns, unsigned(st.st_nlink),
                      static_cast<unsigned long long>(st.st_size), when.substr(0, 19).c_str(), e.name);
        std::string want = columns;
        if (std::string(e.name) == "link")
            want += " -> sub";
        const std::string got = lines[e.name].substr(0, lines[e.name].find('\t'));
        EXPECT_EQ(got, want) << e.name;
    }
    EXPECT_EQ(lines["public"].substr(lines["public"].rfind('\t') + 1), "12345");
    ASSERT_EQ(tails.size(), 2u);
    EXPECT_EQ(tails[0], "closed\t/t/d/closed: Permission denied\t0");
    EXPECT_EQ(tails[1], "empty\t0");
}
