// Reassembly of SFTP packets from text-command bodies: split lengths and
// strings, bytes after a packet, packets longer or shorter than their
// fields, unserved types, version gating, golden reply bytes and the
// missing-command faults at the end of a body.
#include <gtest/gtest.h>

#include "raised.hpp"
#include "sftp_session.hpp"

using namespace sftp_test;
using network::proto::sftp::packet_type_name;
using session = session_t<recording_vfs_t>;

namespace {

const std::string stat_a = packet(17, be32(5) + str("/dir/a"));

}  // namespace

TEST(SftpPacketLayer, ReassemblesWhateverPiecesArrive)
{
    struct row_t {
        const char* what;
        std::vector<size_t> cuts;  // piece sizes; the rest goes last
    };
    const row_t rows[] = {
        {"whole", {}},
        {"length split 2 + 2", {2, 2}},
        {"string split inside its bytes", {4 + 1 + 4 + 4 + 3}},
        {"string split inside its length", {4 + 1 + 4 + 2}},
        {"one byte at a time", std::vector<size_t>(stat_a.size() - 1, 1)},
    };
    for (const auto& row : rows) {
        session s;
        s.negotiate();
        network::proto::sftp::body_writer_t<network::proto::sftp::server_t> w(s.vfs, s.vfs->state());
        size_t at = 0;
        for (size_t n : row.cuts) {
            w.put(stat_a.data() + at, n);
            at += n;
        }
        w.put(stat_a.data() + at, stat_a.size() - at);
        w.complete();
        EXPECT_EQ(s.vfs->calls, std::vector<std::string>{"stat /dir/a"}) << row.what << ": read once";
        ASSERT_EQ(s.replies.size(), 2u) << row.what;
        const reply_t r = decode(s.replies[1]);
        EXPECT_EQ(r.type, 105) << row.what;
        EXPECT_EQ(r.id, 5u) << row.what;
        EXPECT_EQ(r.attrs.size, 5u) << row.what;
    }
}

TEST(SftpPacketLayer, BytesAfterThePacketAreDropped)
{
    session s;
    s.negotiate();
    s.body(stat_a + stat_a, 7);
    EXPECT_EQ(s.vfs->calls, std::vector<std::string>{"stat /dir/a"});
    EXPECT_EQ(s.replies.size(), 2u) << "the packet still runs at the end of the body";
}

TEST(SftpPacketLayer, FramingFaultsEndTheExchange)
{
    struct row_t {
        const char* what;
        std::string body;
        std::string error;
        bool negotiated = true;
    };
    const row_t rows[] = {
        {"packet longer than its fields", packet(4, be32(1) + str("3") + "xyz"), "unexpected data after command at #3"},
        {"packet shorter than its fields", packet(17, be32(1) + be32(10) + "abc"), "unexpected end of packet #17"},
        {"id cut by the packet's end", packet(4, "ab"), "unexpected end of packet #4"},
        {"SETSTAT", packet(9, be32(1) + str("/a") + no_attrs()), "unexpected packet type #9"},
        {"REALPATH", packet(16, be32(1) + str(".")), "unexpected packet type #16"},
        {"EXTENDED", packet(200, be32(1) + str("x")), "unexpected packet type #200"},
        {"a reply type", packet(101, be32(1)), "unexpected packet type #101"},
        {"a request before INIT", stat_a, "unexpected packet type #17 for version #0", false},
        {"zero length", be32(0), "unexpected end of packet #0"},
        {"empty body", "", "assertion failed: command_ && \"SFTP command handler not set\""},
        {"body of 4 bytes", be32(9), "assertion failed: command_ && \"SFTP command handler not set\""},
        {"body ending inside the packet", stat_a.substr(0, stat_a.size() - 2), "assertion failed: !current_length_"},
    };
    for (const auto& row : rows) {
        session s;
        if (row.negotiated)
            s.negotiate();
        EXPECT_EQ(raised([&] { s.body(row.body); }), row.error) << row.what;
        EXPECT_EQ(raised([&] { s.body(row.body, 1); }), row.error) << row.what << ", one byte at a time";
        EXPECT_TRUE(s.vfs->calls.empty()) << row.what;
    }
}

TEST(SftpPacketLayer, StatusOkGoldenBytes)
{
    session s;
    s.negotiate();
    s.body(packet(4, be32(0x0A0B0C0D) + str("3")));
    ASSERT_EQ(s.replies.size(), 2u);
    EXPECT_EQ(s.replies[0], std::string("\0\0\0\5\2\0\0\0\3", 9)) << "VERSION 3";
    EXPECT_EQ(s.replies[1], be32(19) + "\x65" + be32(0x0A0B0C0D) + be32(0) + be32(0) + str("en"));
    EXPECT_EQ(s.replies[1].size(), 23u);
}

TEST(SftpPacketLayer, TypeNames)
{
    EXPECT_STREQ(packet_type_name(1), "SSH_FXP_INIT");
    EXPECT_STREQ(packet_type_name(105), "SSH_FXP_ATTRS");
    EXPECT_STREQ(packet_type_name(201), "SSH_FXP_EXTENDED_REPLY");
    EXPECT_STREQ(packet_type_name(21), "SSH_FXP_UNKNOWN");
}
