// The served SFTP requests over a recording VFS: the open-flag mapping and
// its refusals, end-of-data statuses, NAME bundles, streamed WRITE, the
// status codes of VFS failures, the READ cap and version negotiation.
#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "proto/sftp/errors.hpp"
#include "raised.hpp"
#include "runtime/process/switches.hpp"
#include "sftp_session.hpp"

using namespace sftp_test;
namespace sftp_errors = network::proto::sftp::exceptions_namespace;
using session = session_t<recording_vfs_t>;

namespace {

std::string open_packet(uint32_t pflags, const std::string& attrs = no_attrs())
{
    return packet(3, be32(2) + str("/f") + be32(pflags) + attrs);
}

}  // namespace

TEST(SftpServerCommands, OpenFlags)
{
    struct row_t {
        uint32_t pflags;
        uint8_t type;
        std::string outcome;  // the VFS call, or the status code and message
    };
    const row_t rows[] = {
        {0x01, 102, "open /f 8"},
        {0x02, 102, "open /f 16"},
        {0x03, 102, "open /f 4"},
        {0x1A, 102, "open /f 19"},
        {0x2A, 102, "open /f 81"},
        {0x40 | 0x01, 102, "open /f 8"},
        {0x00, 101, "4 invalid access mode in #0 pflags"},
        {0x18, 101, "4 invalid access mode in #24 pflags"},
        {0x05, 101, "8 O_APPEND not supported"},
        {0x06 | 0x08, 101, "8 O_APPEND not supported"},
        {0x04, 101, "4 invalid access mode in #4 pflags"},
    };
    for (const auto& row : rows) {
        session s;
        s.negotiate();
        const reply_t r = s.request(open_packet(row.pflags));
        EXPECT_EQ(r.type, row.type) << row.pflags;
        EXPECT_EQ(r.id, 2u);
        if (r.type == 102) {
            EXPECT_EQ(r.handle, "7");
            EXPECT_EQ(s.vfs->calls, std::vector<std::string>{row.outcome}) << row.pflags;
        } else {
            EXPECT_EQ(std::to_string(r.code) + " " + r.message, row.outcome) << row.pflags;
            EXPECT_EQ(r.language, "en");
            EXPECT_TRUE(s.vfs->calls.empty()) << row.pflags;
        }
    }
    session s;
    s.negotiate();
    attributes_t mode;
    mode.set_permissions(0640);
    s.request(open_packet(0x0A, be32(4) + be32(0640)));
    EXPECT_EQ(s.vfs->calls, std::vector<std::string>{"open /f 17 416"}) << "the ATTRS reach the VFS";
}

TEST(SftpServerCommands, RepliesOfEachRequest)
{
    session s;
    s.negotiate();
    s.vfs->file = "0123456789";
    struct row_t {
        std::string request;
        std::string call;
        uint8_t type;
        std::string check;  // STATUS code, handle, data or the attribute shown
    };
    const row_t rows[] = {
        {packet(4, be32(9) + str("3")), "close 3", 101, "0"},
        {packet(5, be32(9) + str("3") + be64(4) + be32(3)), "read 3 4 3", 103, "456"},
        {packet(5, be32(9) + str("3") + be64(10) + be32(3)), "read 3 10 3", 101, "1"},
        {packet(5, be32(9) + str("3") + be64(0) + be32(0x7FFFFFFF)), "read 3 0 261120", 103, "0123456789"},
        {packet(7, be32(9) + str("/l")), "lstat /l", 105, "flags 0"},
        {packet(8, be32(9) + str("3")), "fstat 3", 105, "flags 4"},
        {packet(11, be32(9) + str("/d")), "opendir /d", 102, "3"},
        {packet(13, be32(9) + str("/r")), "remove /r", 101, "0"},
        {packet(14, be32(9) + str("/m") + no_attrs()), "mkdir /m", 101, "0"},
        {packet(15, be32(9) + str("/m")), "rmdir /m", 101, "0"},
        {packet(17, be32(9) + str("/s")), "stat /s", 105, "flags 1"},
        {packet(18, be32(9) + str("/a") + str("/b")), "rename /a /b", 101, "0"},
    };
    for (const auto& row : rows) {
        s.vfs->calls.clear();
        const reply_t r = s.request(row.request);
        EXPECT_EQ(s.vfs->calls, std::vector<std::string>{row.call});
        EXPECT_EQ(r.type, row.type) << row.call;
        EXPECT_EQ(r.id, 9u) << row.call;
        EXPECT_EQ(r.rest, 0u) << row.call;
        const std::string shown = r.type == 101   ? std::to_string(r.code)
                                  : r.type == 102 ? r.handle
                                  : r.type == 103 ? r.data
                                                  : "flags " + std::to_string(r.attrs.flags());
        EXPECT_EQ(shown, row.check) << row.call;
        if (r.type == 101) {
            EXPECT_EQ(r.message, "") << row.call;
            EXPECT_EQ(r.language, "en") << row.call;
        }
    }
}

TEST(SftpServerCommands, DirectoryListingsComeInBundles)
{
    session s;
    s.negotiate();
    for (int i = 0; i < 25; ++i)
        s.vfs->entries.push_back(name_t{{}, "f" + std::to_string(i), "-rw- f" + std::to_string(i)});
    std::vector<size_t> counts;
    std::vector<std::string> names;
    for (;;) {
        const reply_t r = s.request(packet(12, be32(4) + str("3")));
        if (r.type != 104) {
            EXPECT_EQ(r.type, 101);
            EXPECT_EQ(r.code, 1u);
            EXPECT_EQ(r.message, "");
            break;
        }
        counts.push_back(r.entries.size());
        for (const auto& e : r.entries)
            names.push_back(e.filename);
    }
    if (runtime::switches::number("ZRVCSD_SFTP_NAME_BUNDLE_SIZE") == 1)
        EXPECT_EQ(counts, std::vector<size_t>(25, 1));
    else
        EXPECT_EQ(counts, (std::vector<size_t>{10, 10, 5}));
    ASSERT_EQ(names.size(), 25u);
    EXPECT_EQ(names.front(), "f0");
    EXPECT_EQ(names.back(), "f24");
}

TEST(SftpServerCommands, WriteStreamsItsDataPieceByPiece)
{
    session s;
    s.negotiate();
    const std::string header = be32(6) + str("3") + be64(100) + be32(9);
    const std::string request = packet(6, header + "abcdefghi");
    const size_t head = 4 + 1 + header.size();
    network::proto::sftp::body_writer_t<network::proto::sftp::server_t> w(s.vfs, s.vfs->state());
    w.put(request.data(), head + 2);
    w.put(request.data() + head + 2, 4);
    w.put(request.data() + head + 6, 3);
    w.complete();
    EXPECT_EQ(s.vfs->calls, (std::vector<std::string>{"write 3 100 ab", "write 3 102 cdef", "write 3 106 ghi"}));
    ASSERT_EQ(s.replies.size(), 2u);
    EXPECT_EQ(decode(s.replies[1]).code, 0u);

    s.vfs->calls.clear();
    const reply_t empty = s.request(packet(6, be32(7) + str("3") + be64(0) + be32(0)));
    EXPECT_TRUE(s.vfs->calls.empty()) << "nothing to write";
    EXPECT_EQ(empty.type, 101);
    EXPECT_EQ(empty.id, 7u);

    // A failing piece is answered once; the rest of the body is ignored.
    s.vfs->calls.clear();
    s.vfs->hook = [](const std::string&) { network::proto::exceptions_namespace::sftp_error::raise("disk full"); };
    const size_t before = s.replies.size();
    s.body(request, head + 2);
    ASSERT_EQ(s.replies.size(), before + 1);
    EXPECT_EQ(decode(s.replies.back()).code, 4u);
    EXPECT_EQ(decode(s.replies.back()).message, "disk full");
    EXPECT_EQ(s.vfs->calls.size(), 1u);
}

TEST(SftpServerCommands, FailuresBecomeStatusCodes)
{
    struct row_t {
        const char* what;
        std::function<void()> thrower;
        uint32_t code;
        std::string message;
        bool logged;
    };
    const row_t rows[] = {
        {"file_not_found", [] { sftp_errors::file_not_found::raise("\"%s\" not found", "/x"); }, 2, "\"/x\" not found",
         false},
        {"not_supported", [] { sftp_errors::not_supported::raise("mkdir operation is not supported"); }, 8,
         "mkdir operation is not supported", false},
        {"sftp_error", [] { network::proto::exceptions_namespace::sftp_error::raise("broken"); }, 4, "broken", true},
        {"internal error", [] { ::exceptions_namespace::BUG_exception::raise("bug %d", 1); }, 4, "bug 1", true},
        {"standard exception", [] { throw std::runtime_error("plain"); }, 4, "plain", true},
        {"anything else", [] { throw 5; }, 4, "general error", true},
    };
    for (const auto& row : rows) {
        for (const std::string& request :
             {packet(17, be32(3) + str("/x")), packet(14, be32(3) + str("/x") + no_attrs())}) {
            log_capture log;
            session s;
            s.negotiate();
            s.vfs->hook = [&](const std::string&) { row.thrower(); };
            const reply_t r = s.request(request);
            EXPECT_EQ(r.type, 101) << row.what;
            EXPECT_EQ(r.id, 3u) << row.what;
            EXPECT_EQ(r.code, row.code) << row.what;
            EXPECT_EQ(r.message, row.message) << row.what;
            EXPECT_EQ(log.containing("Unable to execute command because of").size(), row.logged ? 1u : 0u) << row.what;
        }
    }
}

TEST(SftpServerCommands, VersionNegotiation)
{
    log_capture log("TextProtocol/SFTP:DEBUG3");
    struct row_t {
        std::string init;
        uint32_t version;
        bool requests_served;
    };
    const row_t rows[] = {
        {init(6), 3, true},
        {init(3), 3, true},
        {init(2), 2, false},
        {packet(1, be32(3) + str("a@x") + str("1") + str("b@x") + str("")), 3, true},
    };
    for (const auto& row : rows) {
        session s;
        const reply_t v = s.request(row.init);
        EXPECT_EQ(v.type, 2);
        EXPECT_EQ(v.code, row.version);
        EXPECT_EQ(v.rest, 0u) << "no extensions";
        EXPECT_EQ(v.length, 5u);
        const std::string text = raised([&] { s.body(open_packet(1)); });
        EXPECT_EQ(text, row.requests_served ? "<nothing raised>" : "unexpected packet type #3 for version #2");
    }
    EXPECT_EQ(log.containing("received extension").size(), 2u);
    EXPECT_EQ(log.containing("test: received extension \"a@x\" (1)").size(), 1u);
    EXPECT_EQ(log.containing("test: rcv SSH_FXP_INIT (#1, 4 bytes)").size(), 3u);
    EXPECT_EQ(log.containing("test: snd SSH_FXP_VERSION (#2, 4 bytes)").size(), 4u);
    // A short INIT is a protocol error of the connection.
    session s;
    EXPECT_EQ(raised([&] { s.body(packet(1, "ab")); }), "unexpected end of packet #1");
}
