// The SFTP client's requests: their wire forms, deferral until the peer's
// version, ids, completion exactly once (replies, no connection, connection
// lost), and a session against OpenSSH's sftp-server over pipes, checked on
// disk and in the server's own log.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "child_process.hpp"
#include "log_capture.hpp"
#include "network/queue/requests.hpp"
#include "proto/sftp/body_writer.hpp"
#include "proto/sftp/client.hpp"
#include "proto/sftp/client_layer.hpp"
#include "raised.hpp"
#include "sftp_packets.hpp"
#include "temp_dir.hpp"

using namespace sftp_test;
using network::proto::sftp::client_t;
using status_t = network::proto::sftp::error_t;
namespace ops = network::proto::sftp::ops;
namespace fs = runtime::file;

namespace {

std::string describe(const status_t& e) { return std::to_string(e.code) + " " + e.message + " " + e.language; }

struct recording_client_t {
    std::vector<std::string> sent;
    std::shared_ptr<client_t> client = std::make_shared<client_t>(
        [this](network::request_queue&& q) {
            std::string bytes;
            q.copy_to(bytes);
            sent.push_back(bytes);
        },
        "c");
};

// OpenSSH's sftp-server on two pipes, started in `dir`, logging to a file.
class sftp_server_peer_t {
public:
    explicit sftp_server_peer_t(const std::string& dir)
        : log_(dir + "/../server.log"),
          server_({"/usr/lib/openssh/sftp-server", "-e", "-l", "DEBUG3"},
                  {.directory = dir, .errors = log_, .pipe_input = true, .pipe_output = true})
    {
    }
    // It ends at the end of its input.
    ~sftp_server_peer_t()
    {
        server_.close_input();
        server_.wait();
    }
    void write(const std::string& bytes) { ASSERT_TRUE(server_.write(bytes)); }
    std::string read_packet()
    {
        std::string length = read_exactly(4);
        size_t at = 0;
        const uint32_t n = length.size() == 4 ? get32(length, at) : 0;
        return length + read_exactly(n);
    }
    std::string log() const
    {
        std::ifstream in(log_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

private:
    std::string read_exactly(size_t n)
    {
        std::string out(n, '\0');
        size_t got = 0;
        while (got < n) {
            const ssize_t r = ::read(server_.output(), out.data() + got, n - got);
            if (r <= 0)
                break;
            got += size_t(r);
        }
        out.resize(got);
        return out;
    }

    std::string log_;
    child_process_t server_;
};

}  // namespace

TEST(SftpClient, RequestWireForms)
{
    recording_client_t r;
    r.client->flush_deferred();
    attributes_t mode;
    mode.set_permissions(0644);
    r.client->open("f", fs::of_read_write | fs::of_create | fs::of_truncate, std::move(mode), {});
    r.client->write("7", 3, network::request_queue(), {});
    r.client->write("7", 9, network::impl::make_request_from_cloned_data("abc"), {});
    r.client->rename("a", "b", {});
    r.client->close("7");
    ASSERT_EQ(r.sent.size(), 5u);
    EXPECT_EQ(r.sent[0], packet(3, be32(1) + str("f") + be32(0x1B) + be32(4) + be32(0644)));
    EXPECT_EQ(r.sent[1], packet(6, be32(2) + str("7") + be64(3) + be32(0))) << "an empty write: length 0, no data";
    EXPECT_EQ(r.sent[2], packet(6, be32(3) + str("7") + be64(9) + str("abc")));
    EXPECT_EQ(r.sent[3], packet(18, be32(4) + str("a") + str("b")));
    EXPECT_EQ(r.sent[4], packet(4, be32(5) + str("7")));

    struct row_t {
        fs::oflags_t flags;
        uint32_t pflags;
    };
    for (const row_t& row : {row_t{fs::of_read, 0x01}, row_t{fs::of_write | fs::of_exclusive | fs::of_create, 0x2A}}) {
        r.sent.clear();
        r.client->open("f", row.flags, {}, {});
        ASSERT_EQ(r.sent.size(), 1u);
        size_t at = 5 + 4 + 4 + 1;
        EXPECT_EQ(get32(r.sent[0], at), row.pflags);
    }
    r.sent.clear();
    for (const fs::oflags_t bad : {fs::oflags_t(fs::of_create), fs::oflags_t(fs::of_read | fs::of_write)})
        EXPECT_EQ(raised([&] { r.client->open("f", bad, {}, {}); }),
                  "invalid access mode in #" + std::to_string(bad) + " flags");
    EXPECT_TRUE(r.sent.empty());
}

TEST(SftpClient, DeferralIdsAndCompletionOnce)
{
    std::vector<std::string> outcomes;
    auto status = [&](const char* what) {
        return [&outcomes, what](const status_t& e) { outcomes.push_back(std::string(what) + " " + describe(e)); };
    };
    {
        recording_client_t r;
        r.client->remove("a", status("remove"));
        r.client->rmdir("b", status("rmdir"));
        r.client->close("3");
        r.client.reset();
        EXPECT_TRUE(r.sent.empty());
        EXPECT_EQ(outcomes, (std::vector<std::string>{"remove 6 no connection en", "rmdir 6 no connection en"}));
    }
    outcomes.clear();
    {
        recording_client_t r;
        r.client->remove("a", status("first"));
        r.client->close("3");
        r.client->rmdir("b", status("third"));
        r.client->send_init();
        EXPECT_EQ(r.sent.size(), 1u) << "only INIT before the version";
        r.client->dispatch(std::string("\0\0\0\5\2\0\0\0\3", 9));
        EXPECT_EQ(r.client->state().version, 3u);
        ASSERT_EQ(r.sent.size(), 4u);
        for (uint32_t id = 1; id <= 3; ++id) {
            size_t at = 5;
            EXPECT_EQ(get32(r.sent[id], at), id) << "sent in the order made";
        }
        EXPECT_EQ(raised([&] { r.client->flush_deferred(); }), "assertion failed: deferred_");
        r.client->dispatch(packet(101, be32(1) + be32(2) + str("gone") + str("en")));
        EXPECT_EQ(raised([&] { r.client->dispatch(packet(101, be32(1) + be32(0) + str("") + str(""))); }),
                  "unknown command id #1");
        r.client.reset();  // the close is dropped; the rmdir is lost
        EXPECT_EQ(outcomes, (std::vector<std::string>{"first 2 gone en", "third 7 connection lost en"}));
    }
    outcomes.clear();
    {
        auto dropped = ops::remove("x", status("dropped"));
        dropped.reset();
        EXPECT_EQ(outcomes, (std::vector<std::string>{"dropped 7 connection lost en"}));
    }
    outcomes.clear();
    {
        // A callback that throws while the client ends does not stop the others.
        recording_client_t r;
        r.client->remove("a", [](const status_t&) { throw std::runtime_error("x"); });
        r.client->remove("b", status("second"));
        r.client.reset();
        EXPECT_EQ(outcomes, (std::vector<std::string>{"second 6 no connection en"}));
    }
}

// A callback that throws on its reply has completed its request: the end of
// the client does not call it again with "connection lost".
TEST(SftpClient, ACallbackThatThrowsIsCalledOnce)
{
    int calls = 0;
    auto thrower = [&calls](auto&&...) {
        ++calls;
        throw std::runtime_error("callback");
    };
    const struct {
        const char* reply;
        std::function<void(client_t&)> request;
        std::string packet;
    } cases[] = {
        {"STATUS", [&](client_t& c) { c.remove("a", thrower); }, packet(101, be32(1) + be32(2) + str("no") + str(""))},
        {"HANDLE", [&](client_t& c) { c.opendir("/d", thrower); }, packet(102, be32(1) + str("3"))},
        {"DATA", [&](client_t& c) { c.read("3", 0, 5, thrower); }, packet(103, be32(1) + str("hello"))},
        {"NAME",
         [&](client_t& c) {
             c.readdir("3", [&](name_t&&, const status_t&) -> bool {
                 thrower();
                 return false;
             });
         },
         packet(104, be32(1) + be32(2) + str("a") + str("la") + be32(0) + str("b") + str("lb") + be32(0))},
        {"ATTRS", [&](client_t& c) { c.stat("/s", thrower); }, packet(105, be32(1) + be32(1) + be64(42))},
    };
    for (const auto& c : cases) {
        calls = 0;
        recording_client_t r;
        r.client->flush_deferred();
        c.request(*r.client);
        EXPECT_THROW(r.client->dispatch(c.packet), std::runtime_error) << c.reply;
        r.client.reset();
        EXPECT_EQ(calls, 1) << c.reply;
    }
}

TEST(SftpClient, RepliesReachTheirCallbacks)
{
    recording_client_t r;
    r.client->flush_deferred();
    std::vector<std::string> seen;
    r.client->opendir("/d",
                      [&](std::string&& h, const status_t& e) { seen.push_back("opendir " + h + " " + describe(e)); });
    r.client->readdir("3", [&](name_t&& n, const status_t& e) {
        seen.push_back("entry " + n.filename + " " + describe(e));
        return n.filename != "b";
    });
    r.client->read("3", 0, 10, [&](const runtime::lstr_t& d, const status_t& e) {
        seen.push_back("data " + d.to_string() + " " + describe(e));
    });
    r.client->stat("/s", [&](attributes_t&& a, const status_t& e) {
        seen.push_back("stat " + std::to_string(a.size) + " " + describe(e));
    });
    r.client->dispatch(packet(102, be32(1) + str("3")));
    r.client->dispatch(packet(104, be32(2) + be32(3) + str("a") + str("la") + be32(0) + str("b") + str("lb") + be32(0) +
                                       str("c") + str("lc") + be32(0)));
    r.client->dispatch(packet(103, be32(3) + str("hello")));
    r.client->dispatch(packet(105, be32(4) + be32(1) + be64(42)));
    EXPECT_EQ(seen, (std::vector<std::string>{"opendir 3 0  ", "entry a 0  ", "entry b 0  ", "data hello 0  ",
                                              "stat 42 0  "}));
    // A packet for a client through the packet layer finds no handler.
    network::proto::sftp::body_writer_t<client_t> w(r.client, r.client->state());
    const std::string reply = packet(101, be32(1) + be32(0) + str("") + str("en"));
    EXPECT_EQ(raised([&] { w.put(reply.data(), reply.size()); }), "unexpected packet type #101");
}

TEST(SftpClient, AgainstOpenSshSftpServer)
{
    temp_dir_t top;
    const std::string dir = top / "root";
    ::mkdir(dir.c_str(), 0755);
    put_file(dir + "/existing", "x");
    sftp_server_peer_t peer(dir);
    recording_client_t r;
    size_t written = 0;
    r.client->state().sender = [&](network::request_queue&& q) {
        std::string bytes;
        q.copy_to(bytes);
        peer.write(bytes);
        ++written;
    };
    std::vector<std::string> log;
    auto status = [&](const char* what) {
        return [&log, what](const status_t& e) { log.push_back(std::string(what) + " " + std::to_string(e.code)); };
    };
    std::string handle;
    attributes_t mode;
    mode.set_permissions(0644);
    r.client->open("f", fs::of_read_write | fs::of_create | fs::of_truncate, std::move(mode),
                   [&](std::string&& h, const status_t& e) {
                       handle = h;
                       log.push_back("open " + std::to_string(e.code));
                   });
    r.client->mkdir("d", {}, status("mkdir"));
    r.client->stat("missing",
                   [&](attributes_t&&, const status_t& e) { log.push_back("stat " + std::to_string(e.code)); });
    r.client->send_init();
    auto pump = [&](size_t replies) {
        for (size_t i = 0; i < replies; ++i)
            r.client->dispatch(peer.read_packet());
    };
    pump(4);  // VERSION, then the three deferred requests
    ASSERT_EQ(log, (std::vector<std::string>{"open 0", "mkdir 0", "stat 2"}));
    ASSERT_FALSE(handle.empty());

    r.client->write(handle, 0, network::impl::make_request_from_cloned_data("hello"), status("write"));
    r.client->write(handle, 5, network::request_queue(), status("write empty"));
    uint64_t size = 0;
    uint32_t permissions = 0;
    r.client->fstat(std::move(handle), [&](attributes_t&& a, const status_t& e) {
        size = a.size, permissions = a.permissions;
        log.push_back("fstat " + std::to_string(e.code));
    });
    pump(3);
    EXPECT_EQ(size, 5u);
    EXPECT_EQ(permissions & 0777, 0644u);
    r.client->close(std::string(handle));

    std::string dir_handle;
    std::vector<std::string> names;
    r.client->opendir(".", [&](std::string&& h, const status_t&) { dir_handle = h; });
    pump(2);  // the close's status, the handle
    bool end = false;
    while (!end) {
        r.client->readdir(dir_handle, [&](name_t&& n, const status_t& e) {
            if (e.code)
                end = true;
            else if (n.filename != "." && n.filename != "..")
                names.push_back(n.filename);
            return true;
        });
        pump(1);
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"d", "existing", "f"}));
    r.client->close(std::string(dir_handle));
    r.client->rename("f", "g", status("rename"));
    r.client->remove("g", status("remove"));
    r.client->rmdir("d", status("rmdir"));
    r.client->remove("nothing", status("remove missing"));
    pump(5);
    EXPECT_EQ(std::vector<std::string>(log.begin() + 3, log.end()),
              (std::vector<std::string>{"write 0", "write empty 0", "fstat 0", "rename 0", "remove 0", "rmdir 0",
                                        "remove missing 2"}));
    EXPECT_FALSE(std::filesystem::exists(dir + "/f"));
    EXPECT_FALSE(std::filesystem::exists(dir + "/g"));
    EXPECT_FALSE(std::filesystem::exists(dir + "/d"));
    const std::string server_log = peer.log();
    EXPECT_NE(server_log.find("flags READ,WRITE,CREATE,TRUNCATE mode 0644"), std::string::npos) << server_log;
    EXPECT_NE(server_log.find("rename old \"f\" new \"g\""), std::string::npos);
    EXPECT_NE(server_log.find("mkdir name \"d\""), std::string::npos);
}

TEST(SftpClientLayer, OneClientPerAnnouncedName)
{
    std::vector<std::string> sent;
    network::proto::sftp::client_layer_t layer(
        {"REAL", "SYSINFO"},
        [&](network::request_queue&& q) {
            std::string bytes;
            q.copy_to(bytes);
            sent.push_back(bytes);
        },
        "conn");
    const auto client = layer.get_client("real");
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(sent, std::vector<std::string>{"SFTP T9 real\r\n" + init(3) + "\r\n"});
    EXPECT_EQ(layer.get_client("REAL"), client);
    EXPECT_EQ(sent.size(), 1u) << "INIT once";
    log_capture log("TextProtocol/SFTP:TRACE");
    EXPECT_EQ(layer.get_client("APPCTLDB"), nullptr);
    EXPECT_EQ(log.containing("conn: requested VFS \"APPCTLDB\" not implemented").size(), 1u);
    EXPECT_EQ(raised([&] { layer.make_body_writer("SYSINFO"); }), "unexpected VFS \"SYSINFO\" requested");
    const auto writer = layer.make_body_writer("REAL");
    const std::string version = std::string("\0\0\0\5\2\0\0\0\3", 9);
    EXPECT_EQ(raised([&] { writer->put(version.data(), version.size()); }), "unexpected packet type #2")
        << "no reply handler is registered";
    client->remove("a", {});
    client->dispatch(version);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].substr(0, 15), "SFTP T14 real\r\n") << "requests name the VFS as first asked";
}
