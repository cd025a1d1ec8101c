#include "frame/values/log_target_value.hpp"

#include "../../tests/recording_sink.hpp"
#include "value_test_support.hpp"

#include <memory>
#include <random>

namespace {

zv::Log target(const std::string& text) { return parsed<zv::Log>({text}); }

TEST(LogTargetValue, WordForms)
{
    const struct {
        const char* text;
        zv::Log::LogType type;
        zv::Log::LogFacility facility;  // SYSLOG only
        bool show_timestamp;            // STDERR only
        const char* printed;
    } cases[] = {
        {"SYSLOG:local0", zv::Log::SYSLOG, zv::Log::LOCAL0, false, "Syslog:Local0"},
        {"syslog", zv::Log::SYSLOG, zv::Log::DAEMON, false, "Syslog:Daemon"},
        {"Syslog:MAIL", zv::Log::SYSLOG, zv::Log::MAIL, false, "Syslog:Mail"},
        {"syslog:Local7", zv::Log::SYSLOG, zv::Log::LOCAL7, false, "Syslog:Local7"},
        {"Stderr:showTIMESTAMP", zv::Log::STDERR, zv::Log::DAEMON, true, "Stderr:ShowTimestamp"},
        {"stderr:color", zv::Log::STDERR, zv::Log::DAEMON, false, "Stderr"},
        {"STDERR", zv::Log::STDERR, zv::Log::DAEMON, false, "Stderr"},
        {"AUTO", zv::Log::AUTO, zv::Log::DAEMON, false, "Auto"},
        {"/var/log/agent.log", zv::Log::FILE, zv::Log::DAEMON, false, "/var/log/agent.log"},
        {"///x", zv::Log::FILE, zv::Log::DAEMON, false, "///x"},
        {"/syslog", zv::Log::FILE, zv::Log::DAEMON, false, "/syslog"},
        {"//net/x", zv::Log::FILE, zv::Log::DAEMON, false, "//net/x"},
    };
    for (const auto& c : cases) {
        const zv::Log value = target(c.text);
        EXPECT_EQ(value.type(), c.type) << c.text;
        if (c.type == zv::Log::SYSLOG) {
            EXPECT_EQ(value.facility(), c.facility) << c.text;
        }
        if (c.type == zv::Log::STDERR) {
            EXPECT_EQ(value.show_timestamp(), c.show_timestamp) << c.text;
        }
        if (c.type == zv::Log::FILE) {
            EXPECT_EQ(value.path(), c.text);
        }
        EXPECT_EQ(cf_lex_print(value), cf_lex_list_t{c.printed}) << c.text;
        const zv::Log back = target(c.printed);
        EXPECT_EQ(back.SerializeAsString(), value.SerializeAsString()) << c.printed;
    }
}

TEST(LogTargetValue, UnknownFacilityWarnsAndKeepsTheFacility)
{
    auto sink = std::make_shared<recording_sink_t>();
    cf_log_install(sink);
    const zv::Log fresh = target("syslog:local8");
    zv::Log kept;
    kept.set_facility(zv::Log::USER);
    cf_lex_cast(&kept, {"syslog:daemon_x"});
    EXPECT_EQ(fresh.type(), zv::Log::SYSLOG);
    EXPECT_EQ(fresh.facility(), zv::Log::DAEMON);
    EXPECT_EQ(kept.facility(), zv::Log::USER);
    EXPECT_EQ(sink->lines, (std::vector<std::string>{"Warning: Bad syslog facility value: 'local8'",
                                                     "Warning: Bad syslog facility value: 'daemon_x'"}));

    const int threshold = cf_log_level.exchange(cf_log_t::Error);
    target("syslog:local8");
    cf_log_level = threshold;
    EXPECT_EQ(sink->lines.size(), 2u);
}

TEST(LogTargetValue, NotAbsolutePath)
{
    for (const char* text : {"syslog:", "syslog: daemon", "log.txt", "Auto ", "var/log/agent.log", "", "//net",
                             "syslog:a-b", " /x"}) {
        EXPECT_TRUE(fails_with_code(zv::EC_NOT_ABSOLUTE_PATH, [&] { target(text); })) << '"' << text << '"';
        try {
            target(text);
        } catch (const boost::system::system_error& e) {
            EXPECT_STREQ(e.what(), "Log: Path must be absolute");
        }
    }
    zv::Log out;
    EXPECT_TRUE(fails_invalid([&] { cf_lex_cast(&out, {}); }));
}

TEST(LogTargetValue, PrintOfUnsetFields)
{
    zv::Log value;
    EXPECT_EQ(cf_lex_print(value), cf_lex_list_t{"Syslog:Daemon"});
    value.set_type(zv::Log::FILE);
    EXPECT_EQ(cf_lex_print(value), cf_lex_list_t{""});
}

TEST(LogTargetValue, PrintedFormsParseBack)
{
    const auto* facilities = zv::Log_LogFacility_descriptor();
    const char alphabet[] = ":aZ9 ._-\\\t/";  // the slash last
    std::mt19937_64 random(6112);
    for (int i = 0; i < 3000; ++i) {
        zv::Log value;
        switch (random() % 4) {
        case 0:
            value.set_type(zv::Log::SYSLOG);
            value.set_facility(static_cast<zv::Log::LogFacility>(
                facilities->value(static_cast<int>(random() % facilities->value_count()))->number()));
            break;
        case 1:
            value.set_type(zv::Log::STDERR);
            value.set_show_timestamp(random() % 2);
            break;
        case 2:
            value.set_type(zv::Log::AUTO);
            break;
        default: {
            value.set_type(zv::Log::FILE);
            // "//name" is a root name without a root directory, refused as
            // not absolute, so the second character is never a slash.
            std::string path = "/";
            for (int n = random() % 12; n; --n)
                path += alphabet[random() % (sizeof alphabet - (path.size() == 1 ? 2 : 1))];
            value.set_path(path);
        }
        }
        const cf_lex_list_t printed = cf_lex_print(value);
        ASSERT_EQ(printed.size(), 1u);
        EXPECT_EQ(target(printed[0]).SerializeAsString(), value.SerializeAsString()) << printed[0];
    }
}

}  // namespace
