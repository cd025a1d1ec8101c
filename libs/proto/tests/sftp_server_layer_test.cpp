// The server side of SFTP on one connection: the announcement, one VFS per
// name whatever its case, replies as SFTP commands naming the VFS as first
// written, unknown names, and a new layer starting from version 0.
#include <gtest/gtest.h>

#include "proto/sftp/server_layer.hpp"
#include "raised.hpp"
#include "sftp_packets.hpp"

using namespace sftp_test;
using network::proto::sftp::server_layer_t;

namespace {

struct layer_fixture_t {
    std::vector<std::string> sent;
    int made = 0;
    server_layer_t::factories_t factories()
    {
        server_layer_t::factories_t f;
        for (const char* name : {"SYSINFO", "APPCTLDB", "REAL"})
            f.emplace(name, [this] {
                ++made;
                return std::make_shared<recording_vfs_t>();
            });
        return f;
    }
    std::unique_ptr<server_layer_t> make()
    {
        return std::make_unique<server_layer_t>(
            factories(),
            [this](network::request_queue&& q) {
                std::string bytes;
                q.copy_to(bytes);
                sent.push_back(bytes);
            },
            "conn");
    }
    void feed(server_layer_t& layer, const std::string& vfs, const std::string& body)
    {
        auto w = layer.make_body_writer(vfs);
        w->put(body.data(), body.size());
        w->complete();
    }
};

std::string sftp_command(const std::string& vfs, const std::string& packet)
{
    return "SFTP T" + std::to_string(packet.size()) + " " + vfs + "\r\n" + packet + "\r\n";
}

}  // namespace

TEST(SftpServerLayer, OneServerPerNameRepliesUnderTheFirstSpelling)
{
    layer_fixture_t f;
    auto layer = f.make();
    ASSERT_EQ(f.sent.size(), 1u);
    EXPECT_EQ(f.sent[0], "SFTPVFSLIST APPCTLDB REAL SYSINFO\r\n");
    EXPECT_EQ(layer->names(), (std::vector<std::string>{"APPCTLDB", "REAL", "SYSINFO"}));
    EXPECT_EQ(layer->connection_name(), "conn");

    f.feed(*layer, "real", init(3));
    const std::string stat = packet(17, be32(8) + str("/x"));
    f.feed(*layer, "REAL", stat);
    EXPECT_EQ(f.made, 1) << "real and REAL name one server";
    ASSERT_EQ(f.sent.size(), 3u);
    EXPECT_EQ(f.sent[1], sftp_command("real", std::string("\0\0\0\5\2\0\0\0\3", 9)));
    const std::string reply = f.sent[2];
    ASSERT_EQ(reply.substr(0, 5), "SFTP ");
    EXPECT_EQ(reply.substr(reply.find(' ', 5) + 1, 6), "real\r\n");
    EXPECT_EQ(decode(reply.substr(reply.find("\r\n") + 2)).type, 105);

    f.feed(*layer, "SYSINFO", init(3));
    EXPECT_EQ(f.made, 2);
    EXPECT_EQ(raised([&] { layer->make_body_writer("x"); }), "Unknown VFS \"x\" requested");

    // A new connection's layer starts from nothing: no INIT yet, no version.
    layer = f.make();
    EXPECT_EQ(f.sent.back(), "SFTPVFSLIST APPCTLDB REAL SYSINFO\r\n");
    EXPECT_EQ(raised([&] { f.feed(*layer, "REAL", stat); }), "unexpected packet type #17 for version #0");
    EXPECT_EQ(f.made, 3);
}

TEST(SftpServerLayer, FactoryWithoutServer)
{
    server_layer_t::factories_t f;
    f.emplace("NONE", [] { return network::proto::sftp::sh_server_t(); });
    server_layer_t layer(std::move(f), nullptr, "c");
    EXPECT_EQ(raised([&] { layer.make_body_writer("none"); }),
              "assertion failed: server && \"Null SFTP server instance created\"");
}
