// The received-command handler base: parameter splitting and count checks
// with their exact texts, request identifiers, the call order and the body
// transfer rate.
#include "proto/cmd/handler.hpp"

#include <gtest/gtest.h>

#include "test_regex.hpp"

#include "raised.hpp"
#include "runtime/time/clocks.hpp"

using network::proto::cmd::handler::base_impl;
using params_t = std::vector<std::string>;

namespace {

struct recording_t : base_impl {
    std::vector<std::string> calls;
    uint32_t last_rate = 0;
    void on_header_parsed() override { calls.push_back("parsed:" + params_.to_string()); }
    void on_transfer(uint32_t length, uint32_t received, uint32_t rate) override
    {
        last_rate = rate;
        calls.push_back("transfer:" + std::to_string(length) + "/" + std::to_string(received));
    }
    void execute() override { calls.push_back("execute:" + std::string(body_.begin(), body_.end())); }
};

struct watcher_t : network::proto::cmd::handler::progress_watcher::iface {
    std::vector<uint32_t> seen;
    void progress(uint32_t received) override { seen.push_back(received); }
    void speed(uint32_t rate) override { seen.push_back(rate); }
};

}  // namespace

TEST(Handler, SplitParams)
{
    struct row_t {
        const char* text;
        bool repair;
        params_t expected;
    };
    const row_t rows[] = {
        {"   ", false, {}},
        {"a  b", false, {"a", "b"}},
        {" a%Sb %Z c%L ", false, {"a b", "", "c\r\n"}},
        {"%FF%41", false, {"\xff" "A"}},
        {"%FF%41", true, {"\xEF\xBF\xBD" "A"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(base_impl::split_params(runtime::lstr_t(row.text), row.repair), row.expected);
    }
    EXPECT_EQ(raised([] { base_impl::split_params(runtime::lstr_t("a b%"), false); }), "single % at end: \"b%\"");
    EXPECT_EQ(base_impl::split_raw(runtime::lstr_t("a  b%S")), (params_t{"a", "", "b%S"}));
}

TEST(Handler, CountChecks)
{
    const params_t none, two{"x", "y"};
    struct row_t {
        std::function<void()> check;
        const char* error;
    };
    const row_t rows[] = {
        {[&] { base_impl::check_param_count("PING", none, 1, 0, true); },
         "command PING wants 1 parameter at least instead of 0 received"},
        {[&] { base_impl::check_param_count("PING", none, 2, 0, true); },
         "command PING wants 2 parameters at least instead of 0 received"},
        {[&] { base_impl::check_param_count("PING", two, 0, 1, true); },
         "command PING wants no more than 1 parameter instead of 2 received"},
        {[&] { base_impl::check_param_count("PING", two, 0, 0, true); }, "<nothing raised>"},
        {[&] { base_impl::check_param_count("PING", two, 1, 3, false); },
         "command PING wants 1 or 3 parameters instead of 2 received"},
        {[&] { base_impl::check_param_count("PING", two, 2, 2, false); }, "<nothing raised>"},
        {[] { base_impl::check_param_count_zu(1, 2, "X", 0); }, "command X wants 1 parameter instead of 2 received"},
        {[] { base_impl::check_param_count_zu(3, 2, "X", 1); },
         "command X wants at least 3 parameters instead of 2 received"},
        {[] { base_impl::check_param_count_zu(3, 3, "X", 1); }, "<nothing raised>"},
        {[] { base_impl::check_param_count_zu(1, 2, "X", 2, 4); }, "command X wants 1 or 4 parameters instead of 2 received"},
        {[] { base_impl::check_param_count_zu(1, 4, "X", 2, 4); }, "<nothing raised>"},
        {[] { base_impl::check_param_count_zu(1, 2, "X", 3); },
         "command X wants no more than 1 parameters instead of 2 received"},
        {[] { base_impl::check_param_count_zu(1, 1, "X", 7); },
         "invalid parameters of \"X\" command because of unknown operation 7 specified"},
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(raised(rows[i].check), rows[i].error);
    }
}

TEST(Handler, RequestIdentifiers)
{
    uint32_t id[8], back[8];
    const std::string text = base_impl::make_request_id(id);
    EXPECT_EQ(text.size(), 71u);
    EXPECT_TRUE(std::regex_match(text, std::regex("[0-9a-f]{8}( [0-9a-f]{8}){7}"))) << text;
    const params_t words = base_impl::split_params(runtime::lstr_t(text), false);
    auto it = words.cbegin();
    base_impl::parse_request_id(it, back);
    EXPECT_EQ(it, words.cend());
    EXPECT_TRUE(std::equal(id, id + 8, back));
}

TEST(Handler, CallOrderAndRate)
{
    runtime::manual_clock_t clock(1'700'000'000'000'000'000);
    runtime::scoped_clock_source_t installed(clock);
    recording_t handler;
    auto watcher = std::make_shared<watcher_t>();
    handler.add_watcher(watcher);
    EXPECT_FALSE(handler.begin("NAME"));
    const std::string header = "a b";
    handler.on_header(3, 10, runtime::lstr_t(header));
    EXPECT_TRUE(handler.has_body());
    EXPECT_EQ(handler.body_length(), 10u);
    handler.on_progress(10, 4);
    EXPECT_EQ(handler.last_rate, 0u) << "within the first second";
    clock.advance_ns(2'000'000'000);
    handler.on_progress(10, 10);
    EXPECT_EQ(handler.last_rate, 5u);
    std::vector<char> body{'b', 'o', 'd', 'y'};
    handler.on_complete(body);
    EXPECT_TRUE(body.empty());
    EXPECT_EQ(handler.calls, (std::vector<std::string>{"parsed:a b", "transfer:10/4", "transfer:10/10", "execute:body"}));
    EXPECT_EQ(watcher->seen, (std::vector<uint32_t>{4, 0, 10, 5}));

    recording_t plain;
    plain.on_header(0, std::nullopt, runtime::lstr_t());
    EXPECT_FALSE(plain.has_body());
    EXPECT_EQ(plain.body_length(), 0u);
}
