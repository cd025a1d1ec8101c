#include "proto/a2s/async_cmd.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "log_capture.hpp"
#include "proto/a2s/simple_commands.hpp"

using namespace network::proto::a2s;

namespace {

std::string text_of(const async_cmd& c)
{
    std::string out;
    c.build_cmd().copy_to(out);
    return out;
}

struct client_t : if_command_client_t {
    uint32_t proto_major() const override { return 3; }
    uint32_t proto_minor() const override { return 61; }
    void send_command(network::request_queue&&) override {}
    void start_idle_timer() override {}
};

// A report with a completion, a refusal word and a version test, as the
// factories make them.
struct report_t : simple_async_cmd {
    report_t(completion_t::detailed_t f, bool supported)
        : simple_async_cmd("BEGIN", "x"), supported_(supported), completion(*this, std::move(f), "begin")
    {
    }
    std::string refusal_name() const override { return "NORUN"; }
    bool is_supported(const if_command_client_t&) const override { return supported_; }
    bool supported_;
    completion_t completion;
};

struct throwing_t : simple_async_cmd {
    explicit throwing_t(completion_t::simple_t f) : simple_async_cmd("END", ""), completion(*this, std::move(f), "end")
    {
    }
    completion_t completion;
};

}  // namespace

TEST(async_cmd, SimpleCommandKeepsTheBlankBeforeAnEmptyText)
{
    EXPECT_EQ(text_of(simple_async_cmd("OFFLINEDONE", "")), "OFFLINEDONE \r\n");
    EXPECT_EQ(text_of(simple_async_cmd("MODULES", "a b\x01")), "MODULES a b%01\r\n");
    EXPECT_FALSE(simple_async_cmd("X", "").want_reply());
    EXPECT_EQ(simple_async_cmd("X", "").lane(), 0u);
}

TEST(async_cmd, VersionTestComparesMajorFirst)
{
    simple_async_cmd c("X", "");
    c.proto_major_ = 3;
    c.proto_minor_ = 1;
    EXPECT_TRUE(c.version_at_least(3, 1));
    EXPECT_TRUE(c.version_at_least(2, 30));
    EXPECT_FALSE(c.version_at_least(3, 11));
    EXPECT_FALSE(c.version_at_least(4, 0));
}

TEST(async_cmd, CompletionRunsOnceFromTheDestructorWithTheOutcome)
{
    struct row_t {
        bool supported;
        std::vector<std::string> capabilities;
        bool mark_sent;  // the machine marked it after hand-over
        bool admitted;
        bool succeeded;
        delivery_t delivery;
    };
    const row_t rows[] = {
        {true, {"NOSFTP"}, true, true, true, delivery_t::sent},
        {true, {}, false, true, false, delivery_t::sent},
        {true, {"NORUN"}, false, false, true, delivery_t::refused},
        {false, {}, false, false, true, delivery_t::unsupported},
    };
    client_t client;
    for (const auto& r : rows) {
        std::vector<std::pair<bool, delivery_t>> calls;
        {
            auto c =
                std::make_shared<report_t>([&](bool ok, delivery_t how) { calls.emplace_back(ok, how); }, r.supported);
            const bool admitted = admit(*c, client, [&](const std::string& word) {
                return std::find(r.capabilities.begin(), r.capabilities.end(), word) != r.capabilities.end();
            });
            EXPECT_EQ(admitted, r.admitted);
            if (r.mark_sent)
                c->succeeded_ = true;
            EXPECT_TRUE(calls.empty());
        }
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].first, r.succeeded);
        EXPECT_EQ(calls[0].second, r.delivery);
    }
}

TEST(async_cmd, ThrowingCompletionIsLoggedNotPropagated)
{
    log_capture capture("TextProto/Client/A2S:ERROR");
    bool called = false;
    EXPECT_NO_THROW({
        throwing_t c([&](bool) {
            called = true;
            throw std::runtime_error("disk full");
        });
    });
    EXPECT_TRUE(called);
    std::string all;
    for (const auto& text : capture.texts())
        all += text + "\n";
    EXPECT_NE(all.find("end: completion callback failed because of"), std::string::npos) << all;
    EXPECT_NE(all.find("disk full"), std::string::npos) << all;
    EXPECT_NO_THROW({ throwing_t c(nullptr); });
}

TEST(async_cmd, SimpleFactoriesGiveWordTextAndSlots)
{
    using namespace network::proto::a2s::commands;
    struct row_t {
        sh_async_cmd command;
        const char* text;
        const char* reply;
        const char* refusal;
        bool idle;
    };
    const row_t rows[] = {
        {offline_done("%Z"), "OFFLINEDONE %Z\r\n", "", "", false},
        {c_end(42), "CEND 42\r\n", "", "NORUN", true},
        {virus_bases("v 1"), "VIRUSBASES v 1\r\n", "", "", true},
        {installed("a"), "INSTALLED a\r\n", "", "NOCOMPONENTS", false},
        {modules(""), "MODULES \r\n", "", "NOMODULES", false},
        {netinst_id("a b"), "NETINSTID a%Sb\r\n", "", "", false},
        {q_change("x"), "QCHANGE x\r\n", "QCHANGEACK", "NOQUARANTINE", false},
        {q_sync_check(7), "QSYNCCHECK 7\r\n", "", "NOQUARANTINE", true},
        {q_restoreack("r"), "QRESTOREACK r\r\n", "", "NOQUARANTINE", false},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(text_of(*r.command), r.text);
        EXPECT_EQ(r.command->reply_name(), r.reply) << r.text;
        EXPECT_EQ(r.command->want_reply(), *r.reply != 0) << r.text;
        EXPECT_EQ(r.command->refusal_name(), r.refusal) << r.text;
        EXPECT_EQ(r.command->starts_idle_timer(), r.idle) << r.text;
    }
}

TEST(async_cmd, PureSlotsRaiseWithTheirNames)
{
    simple_async_cmd c("X", "");
    try {
        (void)c.async_cmd::build_cmd();
        FAIL();
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("virtual network::request_queue "
                                             "network::proto::a2s::async_cmd::build_cmd() const"),
                  std::string::npos)
            << e.what();
    }
    try {
        (void)c.async_cmd::want_reply();
        FAIL();
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("virtual bool network::proto::a2s::async_cmd::want_reply() const"),
                  std::string::npos)
            << e.what();
    }
}
