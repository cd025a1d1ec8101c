// The agent's discovery reply: its bytes, and the responder that the
// configuration starts, keeps, replaces and stops, asked by a Python
// requester in a private network.

#include "agent/core/discovery.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <future>
#include <string>
#include <vector>

#include "frame/log/agent_log.hpp"
#include "frame/tests/recording_sink.hpp"
#include "network/tests/io_thread.hpp"
#include "network/tests/python_oracle.hpp"
#include "runtime/text/hex.hpp"
#include "test_network.hpp"

namespace {

struct owner_t : discovery_owner_link_t {
    boost::asio::io_context* io = nullptr;
    std::string discovery;
    bool enabled = true;
    std::string newbie_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    boost::asio::io_context& get_io_context() override { return *io; }
    std::string get_discovery() override { return discovery; }
    bool discovery_enabled() override { return enabled; }
    std::string get_newbie_id() override { return newbie_id; }
};

std::string hex(const std::string& bytes) { return runtime::to_hex(bytes.data(), bytes.size()); }
std::string hex(const network::ip::vbuffer& bytes) { return runtime::to_hex(bytes.data(), bytes.size()); }

TEST(DiscoveryReply, TheReplyCarriesTheIdentifierAndTheInstallationData)
{
    auto sink = std::make_shared<recording_sink_t>();
    cf_log_install(sink);
    cf_log_level = cf_log_t::Debug;
    owner_t owner;
    auto discovery = qe_discovery_t::create(owner);

    auto reply = discovery->make_reply();
    ASSERT_EQ(reply->size(), 38u);
    EXPECT_EQ(hex(*reply), "0001" + hex(owner.newbie_id));
    EXPECT_EQ(sink->lines, std::vector<std::string>{"Debug: Agent discovery service reply"});

    // Every reply is built anew.
    discovery->set_installed({'\x00', 'a', '\xff'});
    owner.newbie_id = "11111111-2222-3333-4444-555555555555";
    EXPECT_EQ(hex(*discovery->make_reply()), "0001" + hex(owner.newbie_id) + "0061ff");
    cf_log_install(std::make_shared<recording_sink_t>());
}

// Each line sent as one request to the group; prints the answers' count and
// hex. A line "? N" sends nothing: it binds the group's port alone (no address
// reuse, so it fails while any socket holds the port, the responder's among
// them) and prints "free", or "held" when the port stays taken for N seconds.
const char* requester = R"(
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(('10.99.0.1', 0))
def port_state(patience):
    deadline = time.monotonic() + patience
    while True:
        probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            probe.bind(('0.0.0.0', 2193))
            return 'free'
        except OSError:
            if time.monotonic() >= deadline:
                return 'held'
            time.sleep(0.01)
        finally:
            probe.close()
for line in sys.stdin:
    line = line.rstrip('\n')
    if line.startswith('? '):
        print(port_state(float(line[2:])))
        continue
    s.sendto(line.encode(), ('231.0.0.1', 2193))
    answers = []
    # A loaded machine may be slow to answer the first; later ones come at once.
    s.settimeout(2.0)
    try:
        while True:
            answers.append(s.recvfrom(1500)[0].hex())
            s.settimeout(0.3)
    except socket.timeout:
        pass
    print(len(answers), ' '.join(answers))
)";

CHILD_TEST(DiscoveryReply, TheConfigurationRunsTheResponderChild)
{
    ASSERT_TRUE(enter_test_network({.peer_accepts = false}));
    auto sink = std::make_shared<recording_sink_t>();
    cf_log_install(sink);
    io_thread t;
    owner_t owner;
    owner.io = &t.io;
    auto discovery = qe_discovery_t::create(owner);
    const auto configure = [&](const std::string& text, bool enabled) {
        owner.discovery = text;
        owner.enabled = enabled;
        std::promise<const network::discovery::server*> done;
        boost::asio::post(t.io, [&] {
            discovery->configure();
            done.set_value(discovery->responder());
        });
        return done.get_future().get();
    };
    // The io thread writes to the sink: the test reads and clears it there.
    const auto lines = [&](bool clear) {
        std::promise<std::vector<std::string>> done;
        boost::asio::post(t.io, [&] {
            std::vector<std::string> seen = sink->lines;
            if (clear)
                sink->lines.clear();
            // Last: the caller's frame, `clear` with it, may end at once.
            done.set_value(std::move(seen));
        });
        return done.get_future().get();
    };
    const std::string answer = "1 0001" + hex(owner.newbie_id);
    const auto ask = [&] { return python_lines(requester, {"any"}).at(0); };
    // Nothing left to answer: no socket holds the group's port.
    const auto port = [&](const char* patience) { return python_lines(requester, {std::string("? ") + patience}).at(0); };

    const auto* first = configure("udp/231.0.0.1:2193", true);
    ASSERT_NE(first, nullptr) << ::testing::PrintToString(lines(false));
    EXPECT_EQ(ask(), answer);
    EXPECT_EQ(port("0"), "held") << "the responder holds the port";
    EXPECT_EQ(configure("udp/231.0.0.1:2193", true), first) << "the same text keeps the responder";

    const struct {
        const char* name;
        const char* text;
        bool enabled;
    } stops[] = {{"none", "none", true},
                 {"NONE", "NONE", true},
                 {"NoNe", "NoNe", true},
                 {"empty", "", true},
                 {"flag off", "udp/231.0.0.1:2193", false}};
    for (const auto& c : stops) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(configure("udp/231.0.0.1:2193", true), nullptr);
        EXPECT_EQ(configure(c.text, c.enabled), nullptr);
        EXPECT_EQ(discovery->responder_spec(), "");
        EXPECT_EQ(port("5"), "free");
    }

    // A new text replaces the responder; one that does not parse keeps it.
    const auto* before = configure("udp/231.0.0.1:2193", true);
    const auto* replaced = configure("udp/231.0.0.1", true);
    ASSERT_NE(replaced, nullptr);
    EXPECT_NE(replaced, before);
    EXPECT_EQ(discovery->responder_spec(), "udp/231.0.0.1");
    EXPECT_EQ(ask(), answer);
    lines(true);
    EXPECT_EQ(configure("tcp/231.0.0.1:2193", true), replaced);
    const auto refused = lines(false);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].rfind("Error: Couldn't run discovery service: ", 0), 0u) << refused[0];
    EXPECT_EQ(discovery->responder_spec(), "udp/231.0.0.1");
    EXPECT_EQ(ask(), answer);

    t.release(discovery);
    cf_log_install(std::make_shared<recording_sink_t>());
}
TEST(DiscoveryReply, TheConfigurationRunsTheResponder)
{
    expect_child("DiscoveryReply.TheConfigurationRunsTheResponderChild");
}

}  // namespace
