#include "proto/a2s/command_machine.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "network/timers/manual_time.hpp"
#include "network/timers/steady.hpp"
#include "proto/cmd/builder.hpp"
#include "proto/text/errors.hpp"
#include "runtime/time/time_units.hpp"

using namespace network::proto::a2s;

namespace {

using outcomes_t = std::vector<std::pair<std::string, bool>>;

// The client side of the machine: records what is handed to the session
// layer; its idle timer, when armed, ends the connection after 60 s.
struct fake_client_t : if_command_client_t {
    uint32_t proto_major() const override { return 3; }
    uint32_t proto_minor() const override { return 62; }
    void send_command(network::request_queue&& command) override
    {
        std::string text;
        command.copy_to(text);
        sent.push_back(text);
    }
    void start_idle_timer() override
    {
        ++idle_starts;
        if (!idle)
            return;
        idle->expires_after(60 * runtime::time::ticks_per_second);
        idle->async_wait([this](const boost::system::error_code& ec) {
            if (!ec)
                machine->ev_disconnect();
        });
    }
    std::vector<std::string> sent;
    int idle_starts = 0;
    network::timers::sh_steady idle;
    machine_t* machine = nullptr;
};

struct test_cmd : async_cmd {
    test_cmd(std::string w, bool reply, unsigned l, outcomes_t* outcomes, std::function<void()> then = {})
        : word(std::move(w)), with_reply(reply), on_lane(l), completion(
                                                                 *this,
                                                                 [outcomes, name = word, then](bool ok) {
                                                                     outcomes->emplace_back(name, ok);
                                                                     if (then)
                                                                         then();
                                                                 },
                                                                 "test")
    {
    }
    network::request_queue build_cmd() const override
    {
        stamped = version_at_least(3, 62) && !version_at_least(3, 63);
        network::proto::cmd::builder_t b(runtime::lstr_t(word), false);
        return b.finish();
    }
    bool want_reply() const override { return with_reply; }
    unsigned lane() const override { return on_lane; }

    std::string word;
    bool with_reply;
    unsigned on_lane;
    mutable bool stamped = false;
    completion_t completion;
};

class command_machine_test : public ::testing::Test {
protected:
    sh_async_cmd cmd(const std::string& word, bool reply, unsigned lane = 0, std::function<void()> then = {})
    {
        return std::make_shared<test_cmd>(word, reply, lane, &outcomes, std::move(then));
    }
    void send(sh_async_cmd c)
    {
        if (c->want_reply())
            machine.ev_async_send_cmd_with_reply(c);
        else
            machine.ev_async_send_cmd(c);
    }
    std::string reply_error(unsigned lane)
    {
        try {
            machine.ev_async_got_reply(lane, true);
        } catch (const network::proto::exceptions_namespace::text_protocol_error::shell& e) {
            return e.what();
        }
        return "none";
    }

    outcomes_t outcomes;  // outlives the machine's commands
    fake_client_t client;
    machine_t machine{&client};
};

}  // namespace

TEST_F(command_machine_test, LaneTable)
{
    enum event_t { connect, send_reply, send_plain, got_reply, disconnect };
    struct row_t {
        event_t event;
        machine_t::state_t from, to;
        size_t sent;          // commands handed over by the event
        size_t queued;        // left in the lane afterwards
        outcomes_t outcomes;  // completions run by the event
        const char* error;    // or null
    };
    using S = machine_t;
    const row_t rows[] = {
        {connect, S::disconnected, S::ready, 0, 0, {}, nullptr},
        {connect, S::ready, S::ready, 0, 0, {}, nullptr},
        {connect, S::busy, S::busy, 0, 0, {}, nullptr},
        {send_reply, S::disconnected, S::disconnected, 0, 0, {{"NEW", false}}, nullptr},
        {send_reply, S::ready, S::busy, 1, 0, {}, nullptr},
        {send_reply, S::busy, S::busy, 0, 1, {}, nullptr},
        {send_plain, S::disconnected, S::disconnected, 0, 0, {{"NEW", false}}, nullptr},
        {send_plain, S::ready, S::ready, 1, 0, {{"NEW", true}}, nullptr},
        {send_plain, S::busy, S::busy, 0, 1, {}, nullptr},
        {got_reply, S::disconnected, S::disconnected, 0, 0, {}, "unexpected command reply in disconnected/0 state"},
        {got_reply, S::ready, S::ready, 0, 0, {}, "unexpected command reply in ready/1 state"},
        {got_reply, S::busy, S::ready, 0, 0, {{"FIRST", true}}, nullptr},
        {disconnect, S::disconnected, S::disconnected, 0, 0, {}, nullptr},
        {disconnect, S::ready, S::disconnected, 0, 0, {}, nullptr},
        {disconnect, S::busy, S::disconnected, 0, 0, {{"FIRST", false}}, nullptr},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::to_string(int(r.event)) + " in " + machine_t::state_name(r.from));
        fake_client_t c;
        outcomes_t seen;
        {
            machine_t m(&c);
            if (r.from != S::disconnected)
                m.ev_connect();
            if (r.from == S::busy)
                m.ev_async_send_cmd_with_reply(std::make_shared<test_cmd>("FIRST", true, 0, &seen));
            ASSERT_EQ(m.state(0), r.from);
            const size_t before = c.sent.size();
            std::string error;
            try {
                switch (r.event) {
                case connect:
                    m.ev_connect();
                    break;
                case send_reply:
                    m.ev_async_send_cmd_with_reply(std::make_shared<test_cmd>("NEW", true, 0, &seen));
                    break;
                case send_plain:
                    m.ev_async_send_cmd(std::make_shared<test_cmd>("NEW", false, 0, &seen));
                    break;
                case got_reply:
                    m.ev_async_got_reply(0, true);
                    break;
                case disconnect:
                    m.ev_disconnect();
                    break;
                }
            } catch (const network::proto::exceptions_namespace::text_protocol_error::shell& e) {
                error = e.what();
            }
            EXPECT_EQ(error, r.error ? r.error : "");
            EXPECT_EQ(m.state(0), r.to);
            EXPECT_EQ(c.sent.size() - before, r.sent);
            EXPECT_EQ(m.queued(0), r.queued);
            EXPECT_EQ(seen, r.outcomes);
            EXPECT_EQ(m.state(1), r.to == S::busy ? S::ready : r.to);
        }
    }
}

TEST_F(command_machine_test, CommandsOfALaneLeaveOneAfterTheOther)
{
    machine.ev_connect();
    auto first = cmd("FIRST", true);
    send(first);
    send(cmd("SECOND", true));
    send(cmd("PLAIN", false));
    EXPECT_EQ(client.sent, std::vector<std::string>{"FIRST\r\n"});
    EXPECT_TRUE(static_cast<test_cmd&>(*first).stamped);
    EXPECT_EQ(machine.current_command(0), first);
    first.reset();
    machine.ev_async_got_reply(0, true);
    EXPECT_EQ(client.sent, (std::vector<std::string>{"FIRST\r\n", "SECOND\r\n"}));
    machine.ev_async_got_reply(0, true);
    // The command without answer counts as succeeded once handed over.
    EXPECT_EQ(client.sent.back(), "PLAIN\r\n");
    EXPECT_EQ(outcomes, (outcomes_t{{"FIRST", true}, {"SECOND", true}, {"PLAIN", true}}));
    // Busy again on connect: nothing is sent twice.
    send(cmd("THIRD", true));
    machine.ev_connect();
    EXPECT_EQ(client.sent.size(), 4u);
}

TEST_F(command_machine_test, DownloadLaneProceedsWhileLaneZeroIsBusy)
{
    machine.ev_connect();
    send(cmd("CONFIG", true));
    send(cmd("DOWNLOAD", true, 1));
    EXPECT_EQ(client.sent, (std::vector<std::string>{"CONFIG\r\n", "DOWNLOAD\r\n"}));
    machine.ev_async_got_reply(1, false);  // the update error answer
    EXPECT_EQ(outcomes, (outcomes_t{{"DOWNLOAD", false}}));
    send(cmd("DOWNLOAD2", true, 1));
    machine.ev_async_got_reply(1, true);
    EXPECT_EQ(outcomes, (outcomes_t{{"DOWNLOAD", false}, {"DOWNLOAD2", true}}));
    EXPECT_EQ(machine.state(0), machine_t::busy);
}

TEST_F(command_machine_test, DisconnectRunsQueuedCompletionsWithFalse)
{
    machine.ev_connect();
    send(cmd("A", true));
    send(cmd("B", false));
    send(cmd("C", true, 1));
    send(cmd("D", true, 1));
    machine.ev_disconnect();
    EXPECT_EQ(outcomes, (outcomes_t{{"B", false}, {"A", false}, {"D", false}, {"C", false}}));
    machine.ev_connect();
    EXPECT_EQ(machine.queued(0) + machine.queued(1), 0u);
    EXPECT_EQ(machine.state(0), machine_t::ready);
    EXPECT_EQ(client.sent.size(), 2u);
}

TEST_F(command_machine_test, ACompletionThatSendsIsServedBeforeTheEventReturns)
{
    machine.ev_connect();
    // Finishing FIRST sends NEXT from its completion.
    send(cmd("FIRST", true, 0, [this] { send(cmd("NEXT", false)); }));
    machine.ev_async_got_reply(0, true);
    EXPECT_EQ(client.sent, (std::vector<std::string>{"FIRST\r\n", "NEXT\r\n"}));
}

TEST_F(command_machine_test, ACommandQueuedOnTheOtherLaneDuringADrainIsSent)
{
    machine.ev_connect();
    send(cmd("FIRST", true));
    // PLAIN waits behind FIRST and is let go inside the drain that the answer
    // starts; its completion queues a download on lane 1, whose own drain
    // finds the machine busy draining.
    send(cmd("PLAIN", false, 0, [this] { send(cmd("DOWNLOAD", true, 1)); }));
    machine.ev_async_got_reply(0, true);
    EXPECT_EQ(client.sent, (std::vector<std::string>{"FIRST\r\n", "PLAIN\r\n", "DOWNLOAD\r\n"}));
    EXPECT_EQ(machine.state(1), machine_t::busy);
}

TEST_F(command_machine_test, ALostAnswerEndsInADisconnect)
{
    network::timers::manual_time time;
    boost::asio::io_context io;
    client.idle = network::timers::make_steady(io.get_executor());
    client.machine = &machine;
    machine.ev_connect();
    send(cmd("GETCONFIG", true));
    EXPECT_EQ(client.idle_starts, 1);
    time.advance(61 * runtime::time::ticks_per_second);
    EXPECT_TRUE(network::timers::run_until(io, [this] { return !outcomes.empty(); }));
    EXPECT_EQ(outcomes, (outcomes_t{{"GETCONFIG", false}}));
    EXPECT_EQ(machine.state(0), machine_t::disconnected);
    client.idle.reset();
}

TEST_F(command_machine_test, ABuildFailureDropsTheCommandAndKeepsTheLaneGoing)
{
    struct failing_cmd : test_cmd {
        using test_cmd::test_cmd;
        network::request_queue build_cmd() const override { throw std::runtime_error("no key"); }
    };
    machine.ev_connect();
    EXPECT_THROW(machine.ev_async_send_cmd_with_reply(std::make_shared<failing_cmd>("BAD", true, 0, &outcomes)),
                 std::runtime_error);
    EXPECT_EQ(outcomes, (outcomes_t{{"BAD", false}}));
    EXPECT_EQ(machine.state(0), machine_t::ready);
    send(cmd("GOOD", false));
    EXPECT_EQ(client.sent, std::vector<std::string>{"GOOD\r\n"});
}

TEST_F(command_machine_test, DestroyingTheMachineFailsWhatItHeld)
{
    {
        fake_client_t c;
        machine_t m(&c);
        m.ev_connect();
        m.ev_async_send_cmd_with_reply(std::make_shared<test_cmd>("A", true, 0, &outcomes));
        m.ev_async_send_cmd(std::make_shared<test_cmd>("B", false, 0, &outcomes));
        m.ev_async_send_cmd_with_reply(std::make_shared<test_cmd>("C", true, 1, &outcomes));
    }
    EXPECT_EQ(outcomes, (outcomes_t{{"C", false}, {"A", false}, {"B", false}}));
}
