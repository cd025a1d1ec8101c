// The session machine over every (state, sub-state, event) triple against the
// transition table, the refusal texts, flags and status accessors.
#include "proto/a2s/session_machine.hpp"

#include <gtest/gtest.h>

#include <map>
#include <tuple>

#include "proto/text/errors.hpp"
#include "raised.hpp"

using M = network::proto::a2s::session_machine_t;

namespace {

const char* const event_names[] = {"ev_connected",     "ev_disconnected",      "ev_protocol",  "ev_signature_arrived",
                                   "ev_signature",     "ev_goto_newbie",       "ev_gotit_arrived", "ev_gotit",
                                   "ev_approving",     "ev_challenge",         "ev_authorize_arrived", "ev_ready",
                                   "ev_unknown_cmd",   "ev_goto_emplace",      "ev_emplaced"};

// Events that lead from a fresh machine into each sub-state of connected.
const std::vector<int> road_to[] = {
    {M::ev_connected},
    {M::ev_connected, M::ev_protocol},
    {M::ev_connected, M::ev_protocol, M::ev_goto_newbie},
    {M::ev_connected, M::ev_protocol, M::ev_goto_newbie, M::ev_approving},
    {M::ev_connected, M::ev_protocol, M::ev_signature},
    {M::ev_connected, M::ev_protocol, M::ev_signature, M::ev_challenge},
    {M::ev_connected, M::ev_protocol, M::ev_signature, M::ev_challenge, M::ev_ready},
    {M::ev_connected, M::ev_protocol, M::ev_signature, M::ev_goto_emplace},
};

// The accepted steps inside connected, as listed for the protocol.
const std::map<std::pair<int, int>, int> accepted = {
    {{M::wait_protocol, M::ev_protocol}, M::wait_signature},
    {{M::wait_signature, M::ev_signature_arrived}, M::wait_signature},
    {{M::wait_signature, M::ev_signature}, M::wait_challenge},
    {{M::wait_signature, M::ev_goto_newbie}, M::newbie},
    {{M::authorizing, M::ev_goto_newbie}, M::newbie},
    {{M::newbie, M::ev_gotit_arrived}, M::newbie},
    {{M::approving, M::ev_gotit_arrived}, M::approving},
    {{M::newbie, M::ev_approving}, M::approving},
    {{M::newbie, M::ev_gotit}, M::wait_challenge},
    {{M::approving, M::ev_gotit}, M::wait_challenge},
    {{M::wait_challenge, M::ev_challenge}, M::authorizing},
    {{M::wait_challenge, M::ev_goto_emplace}, M::emplacing},
    {{M::emplacing, M::ev_emplaced}, M::authorizing},
    {{M::authorizing, M::ev_authorize_arrived}, M::authorizing},
    {{M::authorizing, M::ev_ready}, M::ready},
    {{M::ready, M::ev_unknown_cmd}, M::ready},
};

}  // namespace

TEST(SessionMachine, EveryPairAgainstTheTable)
{
    for (int top = 0; top < 2; ++top)
        for (int sub = 0; sub < 8; ++sub)
            for (int event = 0; event < 15; ++event) {
                SCOPED_TRACE(std::to_string(top) + "/" + std::to_string(sub) + " " + event_names[event]);
                M m;
                for (int e : road_to[sub])
                    m.process(e);
                if (top == M::disconnected)
                    m.process(M::ev_disconnected);
                ASSERT_EQ(m.top_state(), top);
                ASSERT_EQ(m.sub_state(), sub);

                int next_top = -1, next_sub = -1;
                if (top == M::disconnected) {
                    if (event == M::ev_connected)
                        next_top = M::connected, next_sub = M::wait_protocol;
                } else if (event == M::ev_disconnected) {
                    next_top = M::disconnected, next_sub = sub;
                } else if (const auto it = accepted.find({sub, event}); it != accepted.end()) {
                    next_top = M::connected, next_sub = it->second;
                }

                const std::string error = raised<network::proto::exceptions_namespace::text_protocol_error::shell>(
                    [&] { m.process(event); });
                if (next_top >= 0) {
                    EXPECT_EQ(error, "<nothing raised>");
                    EXPECT_EQ(m.top_state(), next_top);
                    EXPECT_EQ(m.sub_state(), next_sub);
                    continue;
                }
                EXPECT_EQ(error.rfind("Unexpected transition. Event: '", 0), 0u) << error;
                EXPECT_NE(error.find(event_names[event]), std::string::npos) << error;
                const std::string where = top == M::connected
                                              ? "'. State: 1. Substate: " + std::to_string(sub) + "."
                                              : "'. State: 0.";
                EXPECT_EQ(error.substr(error.size() - where.size()), where) << error;
                EXPECT_EQ(m.top_state(), top) << "a refused step leaves the state";
                EXPECT_EQ(m.sub_state(), sub);
            }
}

TEST(SessionMachine, FlagsStatusAndBadNumbers)
{
    M m;
    EXPECT_FALSE(m.is_flag_active(M::flag_ready));
    EXPECT_FALSE(m.is_flag_active(M::flag_approving));
    for (int e : road_to[M::approving])
        m.process(e);
    EXPECT_TRUE(m.is_flag_active(M::flag_approving));
    EXPECT_FALSE(m.is_flag_active(M::flag_ready));
    m.process(M::ev_gotit);
    m.process(M::ev_challenge);
    m.process(M::ev_ready);
    EXPECT_TRUE(m.is_flag_active(M::flag_ready));
    m.process(M::ev_disconnected);
    EXPECT_FALSE(m.is_flag_active(M::flag_ready));

    EXPECT_EQ(raised([&] { m.process(15); }), "unknown msm event #15");
    EXPECT_EQ(raised([&] { m.process(-1); }), "unknown msm event #-1");
    EXPECT_EQ(raised([&] { m.is_flag_active(2); }), "unknown msm flag #2");

    EXPECT_EQ(m.status_text(), "");
    EXPECT_EQ(m.status_code(), network::proto::a2s::connection_errors::none);
    m.set_status_text("we have been approved");
    m.set_status_code(network::proto::a2s::connection_errors::try_later);
    EXPECT_EQ(m.status_text(), "we have been approved");
    EXPECT_EQ(m.status_code(), network::proto::a2s::connection_errors::try_later);

    // connect puts a machine left connected back to disconnected.
    m.process(M::ev_connected);
    m.process(M::ev_protocol);
    m.reset();
    EXPECT_EQ(m.top_state(), M::disconnected);
    m.process(M::ev_connected);
    EXPECT_EQ(m.sub_state(), M::wait_protocol);
}
