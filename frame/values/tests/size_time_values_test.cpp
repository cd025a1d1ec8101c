#include "frame/values/size_time_values.hpp"

#include "value_test_support.hpp"

#include <fstream>
#include <random>
#include <sstream>
#include <vector>

namespace {

TEST(SizeValue, Parse)
{
    const struct {
        const char* text;
        uint64_t bytes;
    } cases[] = {
        {"10", 10},          {"10b", 10},        {"10B", 10},          {"4KB", 4096},
        {"1g512m", 1610612736}, {"1gb 2mb 3kb 4", 1075842052}, {"1mb1", 1048577}, {"1kb ", 1024},
        {"0", 0},            {"1G\t", 1073741824}, {"2k3", 2051},       {"16777215g", 16777215ull << 30},
        {"18446744073709551615", 18446744073709551615ull},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cf_parse_size(c.text), c.bytes) << '"' << c.text << '"';
}

TEST(SizeValue, Refused)
{
    for (const char* text : {"", " 1g", "1 gb", "1m1g", "1g1g", "1.5g", "-1", "1b ", "1 ", "5bb", "g", "kb", "1t",
                             "+1", "1k\n2k",
                             // Beyond 64 bits: refused, never wrapped.
                             "18446744073709551616", "17179869184g", "17179869183g1024m", "99999999999999999999999k"})
        EXPECT_TRUE(fails_invalid([&] { cf_parse_size(text); })) << '"' << text << '"';
}

TEST(SizeValue, Format)
{
    const struct {
        uint64_t bytes;
        const char* text;
    } cases[] = {
        {0, "0"}, {1536, "1536B"}, {3072, "3KB"}, {1610612736, "1536MB"}, {1ull << 30, "1GB"},
        {1, "1B"}, {1ull << 20, "1MB"}, {18446744073709551615ull, "18446744073709551615B"},
        {18446744072635809792ull, "17179869183GB"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cf_format_size(c.bytes), c.text) << c.bytes;
}

TEST(TimeValue, Parse)
{
    const struct {
        const char* text;
        uint64_t ms;
    } cases[] = {
        {"90", 90000},          {"90s", 90000},       {"1.5", 1500},      {"1.05s", 1050},
        {"1.005s", 1005},       {"1h30m", 5400000},   {"2d 12h", 216000000}, {"1w1d1h1m1.5s", 694861500},
        {"2W", 1209600000},     {"0", 0},             {"5s ", 5000},      {"5 ", 5000},
        {"1M", 60000},          {"3H 2M", 10920000},  {"0.001", 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cf_parse_time(c.text), c.ms) << '"' << c.text << '"';
}

TEST(TimeValue, Refused)
{
    for (const char* text : {"", "1.2345s", "1.s", ".5s", "1.5m", "30m1h", " 5s", "5 s", "1ms", "1h1h", "s",
                             "-5", "1y", "1d\n1w",
                             // Beyond 64 bits: refused, never wrapped.
                             "18446744073709551616", "30500568905w", "18446744073709552s",
                             "18446744073709551.616"})
        EXPECT_TRUE(fails_invalid([&] { cf_parse_time(text); })) << '"' << text << '"';
}

TEST(TimeValue, Format)
{
    const struct {
        uint64_t ms;
        const char* text;
    } cases[] = {
        {90000, "90s"}, {5400000, "90m"}, {500, "0.5s"}, {1050, "1.05s"}, {60500, "60.5s"},
        {691200000, "8d"}, {1209600000, "2w"}, {0, "0"}, {1, "0.001s"}, {3600000, "1h"}, {86400000, "1d"},
        {18446744073709551615ull, "18446744073709551.615s"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cf_format_time(c.ms), c.text) << c.ms;
}

TEST(OptionalTimeValue, NoneAndZero)
{
    for (const char* text : {"None", "none", "NONE"})
        EXPECT_EQ(cf_parse_optional_time(text), 0u) << text;
    EXPECT_EQ(cf_parse_optional_time("5m"), 300000u);
    for (const char* text : {"0s", "0", "", "None ", "nothing"})
        EXPECT_TRUE(fails_invalid([&] { cf_parse_optional_time(text); })) << '"' << text << '"';
    EXPECT_EQ(cf_format_optional_time(0), "None");
    EXPECT_EQ(cf_format_optional_time(1500), "1.5s");
}

TEST(SizeTimeValues, InvalidValueText)
{
    try {
        cf_parse_size("x");
        FAIL();
    } catch (const boost::system::system_error& e) {
        EXPECT_STREQ(e.what(), "Invalid option value");
    }
}

// Values of every magnitude, with the low bits cleared now and then so that
// every unit of the printers is reached.
uint64_t generated_value(std::mt19937_64& random)
{
    uint64_t value = random() >> (random() % 64);
    if (random() % 2)
        value &= ~((uint64_t(1) << (random() % 40)) - 1);
    return value;
}

TEST(SizeTimeValues, PrintedFormsParseBack)
{
    std::mt19937_64 random(15);
    for (int i = 0; i < 20000; ++i) {
        uint64_t value = generated_value(random);
        if (i % 3 == 0)
            value = (random() % 1000) * 604800000ull / (1 + random() % 4);
        EXPECT_EQ(cf_parse_size(cf_format_size(value)), value) << value;
        EXPECT_EQ(cf_parse_time(cf_format_time(value)), value) << value;
        if (value) {
            EXPECT_EQ(cf_parse_optional_time(cf_format_optional_time(value)), value) << value;
        }
    }
}

// Interval texts in the forms that systemd's time-span parser reads the same
// way: lower-case units, a fraction on seconds only, optional blanks.
std::string generated_interval(std::mt19937_64& random)
{
    static const char units[] = "wdhm";
    std::string text;
    for (int u = 0; u < 4; ++u)
        if (random() % 2) {
            text += std::to_string(random() % 1000) + units[u];
            if (random() % 2)
                text += ' ';
        }
    if (text.empty() || random() % 2) {
        text += std::to_string(random() % 100000);
        if (random() % 2) {
            text += '.';
            for (int digits = 1 + random() % 3; digits; --digits)
                text += char('0' + random() % 10);
        }
        if (random() % 2)
            text += 's';
    }
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text;
}

TEST(SizeTimeValues, IntervalsAgreeWithSystemd)
{
    if (command_output("command -v systemd-analyze").empty())
        GTEST_SKIP() << "systemd-analyze is not installed";
    std::mt19937_64 random(1115);
    std::vector<std::string> texts;
    std::string command = "systemd-analyze timespan";
    for (int i = 0; i < 300; ++i) {
        texts.push_back(generated_interval(random));
        command += " '" + texts.back() + "'";
    }
    std::istringstream output(command_output(command + " 2>&1"));
    std::vector<uint64_t> microseconds;
    for (std::string line; std::getline(output, line);)
        if (const size_t at = line.find("μs: "); at != std::string::npos)
            microseconds.push_back(std::stoull(line.substr(at + std::string("μs: ").size())));
    ASSERT_EQ(microseconds.size(), texts.size());
    for (size_t i = 0; i < texts.size(); ++i)
        EXPECT_EQ(cf_parse_time(texts[i]) * 1000, microseconds[i]) << '"' << texts[i] << '"';
}

TEST(SizeTimeValues, SizesAgreeWithNumfmt)
{
    std::mt19937_64 random(1151);
    std::vector<std::string> texts;
    std::ostringstream input;
    static const char* const units[] = {"", "K", "M", "G"};
    for (int i = 0; i < 500; ++i) {
        texts.push_back(std::to_string(random() % 100000000) + units[random() % 4]);
        input << texts.back() << '\n';
    }
    std::istringstream output(command_output_for("numfmt --from=iec <", input.str()));
    size_t i = 0;
    for (std::string line; std::getline(output, line); ++i) {
        ASSERT_LT(i, texts.size());
        EXPECT_EQ(cf_parse_size(texts[i]), std::stoull(line)) << texts[i];
    }
    EXPECT_EQ(i, texts.size());
}

}  // namespace
