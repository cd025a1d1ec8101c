#include "runtime/log/logging.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "child_process.hpp"
#include "log_capture.hpp"

using namespace runtime::logging;
using runtime::lstr_t;
using exceptions_namespace::logger_create_exception;

namespace {

subsystem_t SS_TEST_NETWORK, SS_TEST_DNS;

// Each test starts without targets; the network subsystems of the level
// examples are registered once.
class registry_test : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        register_subsystem(SS_TEST_NETWORK, SS_ALL, "Network");
        register_subsystem(SS_TEST_DNS, SS_TEST_NETWORK, "DNS");
    }
    void SetUp() override { clear(); }
    void TearDown() override { clear(); }
};

std::string create_error(const char* specification)
{
    try {
        log_capture capture(specification);
    } catch (const logger_create_exception::shell& e) {
        return e.what();
    }
    return "created";
}

std::string level_text(const char* specification)
{
    std::string text;
    log_capture capture(specification);
    describe([&](const lstr_t& name, const lstr_t& levels, unsigned, unsigned long long) {
        if (name.view().substr(0, 11) == "callback://")
            text = levels.to_string();
    });
    return text;
}

}  // namespace

CHILD_TEST(RegistryStartup, DefaultIsTraceThroughTheRoot)
{
    EXPECT_NE(is_logged(SS_FILESYS, LL_TRACE), 0u);
    EXPECT_EQ(is_logged(SS_FILESYS, LL_TRACE1), 0u);
    EXPECT_EQ(is_logged(SS_FILESYS, LL_TRACE), SS_FILESYS * 16 + LL_TRACE);
    std::vector<std::string> rows;
    describe([&](const lstr_t& name, const lstr_t& levels, unsigned, unsigned long long) {
        rows.push_back(name.to_string() + " " + levels.to_string());
    });
    EXPECT_EQ(rows, (std::vector<std::string>{"controller:// *", "stderr:// ALL:TRACE"}));
    EXPECT_EQ(SS_ALL, 1u);
    EXPECT_EQ(SS_LOGGER, 2u);
    EXPECT_EQ(SS_RUNTIME, 3u);
    EXPECT_TRUE(last_repeat());
}

TEST(RegistryStartup, FreshProcess) { EXPECT_EQ(run_child("RegistryStartup.DefaultIsTraceThroughTheRoot", {}).status, 0); }

TEST_F(registry_test, NullKeysAndHighLevelsAreNeverGranted)
{
    log_capture capture("ALL");
    EXPECT_EQ(is_logged(0, LL_ERROR), 0u);
    EXPECT_EQ(is_logged(SS_RUNTIME, 0), 0u);
    EXPECT_EQ(is_logged(SS_RUNTIME, 14), 0u);
    EXPECT_EQ(is_logged(SS_RUNTIME, 15), 0u);
    EXPECT_EQ(is_logged(handle_t(0)), 0u);
    EXPECT_EQ(is_logged(600, LL_ERROR), 0u);
    // Only the low four bits of the level count.
    EXPECT_EQ(is_logged(SS_RUNTIME, 16 + LL_ERROR), SS_RUNTIME * 16 + LL_ERROR);
}

TEST(LevelWords, ParseAndNames)
{
    struct {
        const char* word;
        int expected;  // -1: refused
    } cases[] = {
        {"debug", 10}, {"DEBUG3", 13}, {"trace1", 7}, {"n", 4},   {"all", 13}, {"W", 3},       {"A", 13},
        {"crit", 1},   {"deb", -1},    {"T", -1},     {"D", -1},  {"", -1},    {"disabled", -1}, {"NONE", -1},
    };
    for (const auto& c : cases) {
        unsigned char level = 99;
        const bool ok = parse_level(lstr_t(c.word), level);
        EXPECT_EQ(ok ? level : -1, c.expected) << c.word;
    }
    EXPECT_EQ(level_name(0).to_string(), "DISABLED");
    EXPECT_EQ(level_name(13).to_string(), "DEBUG3");
    EXPECT_EQ(level_name(14).to_string(), "DISABLED");
    EXPECT_EQ(level_tag(1).to_string(), "FTL");
    EXPECT_EQ(level_tag(6).to_string(), "tr0");
    EXPECT_EQ(level_tag(15).to_string(), "unk");
}

TEST_F(registry_test, FindSubsystemByExactNameOrUniqueBeginning)
{
    struct {
        const char* word;
        subsystem_t* expected;  // null: not found
    } cases[] = {
        {"all", &SS_ALL}, {"runtime", &SS_RUNTIME}, {"fi", &SS_FILESYS}, {"GOST", &SS_GOST},
        {"GOST/", nullptr}, {"Z", nullptr},       {"", nullptr},        {"nothing", nullptr},
    };
    for (const auto& c : cases) {
        subsystem_t found = 0;
        const bool ok = find_subsystem(lstr_t(c.word), found);
        EXPECT_EQ(ok, c.expected != nullptr) << c.word;
        if (ok && c.expected) {
            EXPECT_EQ(found, *c.expected) << c.word;
        }
    }
}

TEST_F(registry_test, RegistrationIsByExactName)
{
    subsystem_t again = 0, lower = 0;
    EXPECT_EQ(register_subsystem(again, SS_ALL, "Runtime"), SS_RUNTIME);
    EXPECT_EQ(again, SS_RUNTIME);
    EXPECT_NE(register_subsystem(lower, SS_ALL, "runtime"), SS_RUNTIME);
    EXPECT_EQ(subsystem_name(lower), "runtime");
    EXPECT_EQ(subsystem_name(SS_ALL), "");
    EXPECT_EQ(subsystem_name(400), "");
}

TEST_F(registry_test, SpecificationExamples)
{
    struct {
        const char* specification;
        subsystem_t* subsystem;
        unsigned highest;  // highest level shown
    } cases[] = {
        {"trace", &SS_FILESYS, LL_TRACE},
        {"", &SS_FILESYS, LL_TRACE},
        {"ALL:INFO,Network:DEBUG2 DNS:TRACE", &SS_TEST_NETWORK, LL_DEBUG2},
        {"ALL:INFO,Network:DEBUG2 DNS:TRACE", &SS_TEST_DNS, LL_TRACE},
        {"ALL:INFO,Network:DEBUG2 DNS:TRACE", &SS_FILESYS, LL_INFO},
        {"ALL:ERROR,ALL:DEBUG", &SS_ALL, LL_ERROR},
        {"ALL:DEBUG,Network:CRIT", &SS_TEST_NETWORK, LL_CRIT},
        {"ALL:DEBUG,Network:CRIT", &SS_TEST_DNS, LL_CRIT},
        {"ALL:DEBUG,Network:CRIT", &SS_FILESYS, LL_DEBUG},
        {"Runtime:DEBUG3", &SS_FILESYS, LL_DEBUG3},
        {"Runtime:DEBUG3", &SS_LOGGER, LL_TRACE},
        {" ,\tnet:WARNING\n,,", &SS_TEST_DNS, LL_WARNING},
    };
    for (const auto& c : cases) {
        log_capture capture(c.specification);
        for (unsigned level = 1; level <= 15; ++level)
            EXPECT_EQ(is_logged(*c.subsystem, level) != 0, level <= c.highest)
                << c.specification << " " << subsystem_name(*c.subsystem) << " " << level;
    }
    EXPECT_EQ(level_text("ALL:INFO,Network:DEBUG2 DNS:TRACE"), "ALL:INFO,Network:DEBUG2,DNS:TRACE");
    EXPECT_EQ(level_text("Later:ALL,FileSys:W"), "FileSys:WARNING,Later:DEBUG3");
}

TEST_F(registry_test, InvalidLevelWordsRaise)
{
    EXPECT_EQ(create_error("Net:"), "invalid level 'Net' in pair 'Net:' in specification 'Net:'");
    EXPECT_EQ(create_error("NONE"), "invalid level 'NONE' in pair 'NONE' in specification 'NONE'");
    EXPECT_EQ(create_error("ALL:INFO, DNS:deb"), "invalid level 'deb' in pair 'DNS:deb' in specification 'ALL:INFO, DNS:deb'");
    bool none = true;
    describe([&](const lstr_t& name, const lstr_t&, unsigned, unsigned long long) {
        none = none && name.view() == "controller://";
    });
    EXPECT_TRUE(none) << "a target with a bad specification is not added";
    EXPECT_THROW(check_specification("ALL:bogus"), logger_create_exception::shell);

    // Targets keep the items parsed before the bad one.
    log_capture capture("ALL:CRIT");
    EXPECT_THROW(set_default_level("FileSys:ERROR,x:bad"), logger_create_exception::shell);
    EXPECT_NE(is_logged(SS_FILESYS, LL_ERROR), 0u);
    EXPECT_EQ(is_logged(SS_FILESYS, LL_WARNING), 0u);
}

TEST_F(registry_test, PendingSubsystemTakesEffectWhenRegistered)
{
    log_capture capture("ALL:ERROR,Nope:INFO,Foo:INFO,bar:DEBUG");
    subsystem_t nope = 0;
    register_subsystem(nope, SS_ALL, "NOPE");
    EXPECT_NE(is_logged(nope, LL_INFO), 0u);
    EXPECT_EQ(is_logged(nope, LL_TRACE), 0u);
    start(10);
    stop();
    const auto records = capture.records();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().text, "Still unknown subsystems \"Foo\", \"bar\"");
    EXPECT_EQ(records.back().subsystem, "Logger");
    EXPECT_EQ(records.back().tag, "ERR");
}

TEST_F(registry_test, ParentGivenAtALaterRegistrationIsLinked)
{
    log_capture capture("ALL:ERROR,Network:DEBUG");
    subsystem_t orphan = 0, again = 0;
    register_subsystem(orphan, subsystem_t(0), "LateChild");
    EXPECT_EQ(is_logged(orphan, LL_DEBUG), 0u);
    register_subsystem(again, SS_TEST_NETWORK, "LateChild");
    EXPECT_EQ(again, orphan);
    EXPECT_NE(is_logged(orphan, LL_DEBUG), 0u) << "the decision made before the link is dropped";
    std::string ancestors;
    enumerate_subsystems([&](const lstr_t& name, const lstr_t& chain, subsystem_t) {
        if (name.view() == "LateChild")
            ancestors = chain.to_string();
    });
    EXPECT_EQ(ancestors, "Network -> ALL");
}

TEST_F(registry_test, OneTargetSufficesEachShowsItsOwn)
{
    log_capture quiet("ALL:ERROR"), loud("ALL:DEBUG3");
    const handle_t h = is_logged(SS_FILESYS, LL_DEBUG3);
    ASSERT_NE(h, 0u);
    message(h, "detail %d", 1);
    message(is_logged(SS_FILESYS, LL_ERROR), "failure %d", 2);
    EXPECT_EQ(quiet.texts(), (std::vector<std::string>{"failure 2"}));
    EXPECT_EQ(loud.texts(), (std::vector<std::string>{"detail 1", "failure 2"}));
}

TEST_F(registry_test, LogAtWritesWhatATargetShowsOfItsSubsystem)
{
    log_capture capture("ALL:ERROR,DNS:DEBUG");
    log_at(SS_TEST_DNS, LL_DEBUG, "resolved %s in %d ms", "host", 3);
    log_at(SS_TEST_NETWORK, LL_DEBUG, "hidden %d", 1);
    log_at(SS_TEST_NETWORK, LL_ERROR, "failed %u", 2u);
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].text, "resolved host in 3 ms");
    EXPECT_EQ(records[0].subsystem, "DNS");
    EXPECT_EQ(records[1].text, "failed 2");
    EXPECT_EQ(records[1].subsystem, "Network");
    EXPECT_EQ(records[1].tag, "ERR");
}

TEST_F(registry_test, SetLevelAndDefaultLevelResetDecisions)
{
    log_capture capture("ALL:ERROR");
    EXPECT_EQ(is_logged(SS_ZIP, LL_DEBUG), 0u);
    set_level(SS_ZLIB, LL_DEBUG);
    EXPECT_NE(is_logged(SS_ZIP, LL_DEBUG), 0u);
    EXPECT_EQ(is_logged(SS_GOST, LL_DEBUG), 0u);
    set_default_level("GOST:DEBUG");
    EXPECT_NE(is_logged(SS_GOST_PK, LL_DEBUG), 0u);
    EXPECT_EQ(is_logged(SS_ZIP, LL_DEBUG), 0u);
}

TEST_F(registry_test, ControlTextMergeAndClear)
{
    log_capture a("ALL:ERROR,FileSys:DEBUG,Later:INFO"), b("ALL:INFO,FileSys:WARNING,ZLib:TRACE2");
    a.id()->merge(*b.id());
    EXPECT_EQ(a.id()->text(), "ALL:INFO,FileSys:DEBUG,ZLib:TRACE2,Later:INFO");
    b.id()->clear();
    EXPECT_EQ(b.id()->text(), "ALL:DISABLED");
    std::vector<std::string> levels;
    describe([&](const lstr_t&, const lstr_t& text, unsigned, unsigned long long) { levels.push_back(text.to_string()); });
    EXPECT_EQ(levels, (std::vector<std::string>{"*", "ALL:INFO,FileSys:DEBUG,ZLib:TRACE2,Later:INFO", "NONE"}));
}

TEST_F(registry_test, CallCountSumsLiveAndEndedThreads)
{
    const uint64_t before = runtime::logging::stat::is_logged();
    for (int i = 0; i < 5; ++i)
        is_logged(SS_FILESYS, LL_DEBUG3);
    std::thread ended([] {
        for (int i = 0; i < 7; ++i)
            is_logged(SS_FILESYS, LL_DEBUG3);
    });
    ended.join();
    std::atomic<bool> counted{false}, release{false};
    std::thread live([&] {
        for (int i = 0; i < 11; ++i)
            is_logged(SS_RUNTIME, LL_ERROR);
        counted = true;
        while (!release)
            std::this_thread::yield();
    });
    while (!counted)
        std::this_thread::yield();
    EXPECT_EQ(runtime::logging::stat::is_logged() - before, 5u + 7u + 11u);
    release = true;
    live.join();
    EXPECT_EQ(runtime::logging::stat::is_logged() - before, 5u + 7u + 11u);
}

TEST_F(registry_test, NothingHappensWithoutTargets)
{
    const uint64_t before = runtime::atomic_load64(&runtime::logging::stat::log);
    message(SS_RUNTIME * 16 + LL_ERROR, "dropped %s", "text");
    message_text("dropped", 0, SS_RUNTIME * 16 + LL_ERROR);
    EXPECT_EQ(runtime::atomic_load64(&runtime::logging::stat::log), before);
    EXPECT_EQ(is_logged(SS_RUNTIME, LL_CRIT), 0u);
}

TEST_F(registry_test, CriticalReachesStandardErrorOnce)
{
    testing::internal::CaptureStderr();
    critical("no target %d", 1);
    add_handle("", 2, false, false);
    critical("with target %d", 2);
    clear();
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(errors, "no target 1\nwith target 2\n");
}

TEST_F(registry_test, ShowLogsDescribesTargetsAndTree)
{
    log_capture capture("ALL:INFO,Runtime:DEBUG2");
    utils::show_logs(is_logged(SS_RUNTIME, LL_INFO));
    const auto texts = capture.texts();
    ASSERT_GE(texts.size(), 4u);
    EXPECT_EQ(texts[0].rfind("Log controller:// level is * (", 0), 0u) << texts[0];
    EXPECT_NE(texts[0].find(" cached, 0 messages)"), std::string::npos) << texts[0];
    EXPECT_EQ(texts[1].rfind("Log callback://", 0), 0u) << texts[1];
    EXPECT_NE(texts[1].find(" level is ALL:INFO,Runtime:DEBUG2 ("), std::string::npos) << texts[1];
    EXPECT_NE(texts[1].find(" cached, 1 message)"), std::string::npos) << texts[1];
    EXPECT_EQ(texts[2].rfind("There are ", 0), 0u) << texts[2];
    EXPECT_EQ(texts[3], "  Subsystem \"ALL\" is top level");
    EXPECT_NE(std::find(texts.begin(), texts.end(), "  Subsystem \"FileSys\", parent is \"Runtime\" -> \"ALL\""),
              texts.end());
    EXPECT_NE(std::find(texts.begin(), texts.end(), "  Subsystem \"DNS\", parent is \"Network\" -> \"ALL\""),
              texts.end());
}

TEST_F(registry_test, DecisionsAreListedPerTarget)
{
    log_capture capture("ALL:ERROR");
    is_logged(SS_ZIP, LL_ERROR);
    is_logged(SS_ZIP, LL_DEBUG);
    std::vector<std::string> seen;
    for_each_decision([&](const lstr_t&, subsystem_t, const lstr_t& name, unsigned char, const lstr_t& tag,
                          bool enabled) { seen.push_back(name.to_string() + " " + tag.to_string() + (enabled ? " on" : " off")); });
    EXPECT_EQ(seen, (std::vector<std::string>{"Zip ERR on", "Zip db0 off"}));
}

// Decisions and level changes from many threads at once (run under TSan).
TEST_F(registry_test, ConcurrentDecisionsAndChanges)
{
    log_capture capture("ALL:ERROR");
    std::atomic<bool> done{false};
    std::vector<std::thread> readers;
    std::atomic<unsigned long> granted{0};
    for (int t = 0; t < 8; ++t)
        readers.emplace_back([&] {
            do {
                for (unsigned level = 1; level <= 13; ++level)
                    if (handle_t h = is_logged(SS_FILESYS, level)) {
                        ++granted;
                        if (level == LL_DEBUG3)
                            message(h, "deep");
                    }
            } while (!done);
        });
    for (int i = 0; i < 200; ++i) {
        set_level(SS_RUNTIME, i % 2 ? LL_DEBUG3 : LL_ERROR);
        subsystem_t fresh = 0;
        register_subsystem(fresh, SS_RUNTIME, lstr_t(i % 2 ? "Spin/A" : "Spin/B"));
    }
    done = true;
    for (auto& t : readers)
        t.join();
    set_level(SS_RUNTIME, LL_ERROR);
    EXPECT_EQ(is_logged(SS_FILESYS, LL_DEBUG3), 0u);
    EXPECT_GT(granted.load(), 0u);
}

CHILD_TEST(RegistryLimits, FiveHundredTwelfthSubsystem)
{
    subsystem_t handle = 0;
    for (int i = 0; handle < max_subsystem; ++i)
        register_subsystem(handle, SS_ALL, lstr_t(("Extra" + std::to_string(i)).c_str()));
    EXPECT_EQ(handle, 511u);
    subsystem_t overflow = 0;
    try {
        register_subsystem(overflow, SS_ALL, "OneTooMany");
        ADD_FAILURE() << "no exception";
    } catch (const exceptions_namespace::BUG_exception::shell& e) {
        EXPECT_STREQ(e.what(), "too many subsystems");
    }
    EXPECT_EQ(overflow, 0u);
    subsystem_t known = 0;
    EXPECT_EQ(register_subsystem(known, SS_ALL, "Runtime"), SS_RUNTIME);
    EXPECT_FALSE(find_subsystem("OneTooMany", overflow));
}

TEST(RegistryLimits, InChild) { EXPECT_EQ(run_child("RegistryLimits.FiveHundredTwelfthSubsystem", {}).status, 0); }
