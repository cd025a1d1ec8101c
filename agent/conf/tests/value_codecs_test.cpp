#include "agent/base/value_codecs.hpp"

#include <stdexcept>

#include "conf_test_support.hpp"

namespace {

using namespace qe::conf;
using items_t = std::vector<std::string>;

items_t decoded(value_kind_t kind, const std::string& value, bool secret = false)
{
    items_t out;
    decode_value(
        kind, value, [&](const std::string& v) { out.push_back(v); }, secret);
    return out;
}

items_t encoded(value_kind_t kind, const std::string& value, bool secret = false)
{
    items_t out;
    encode_value(
        kind, value, [&](const std::string& v) { out.push_back(v); }, secret);
    return out;
}

items_t split(const std::string& value)
{
    items_t out;
    split_comma_list(value, [&](const std::string& v) { out.push_back(v); });
    return out;
}

TEST(ValueCodecs, EncodeAndDecodeByKind)
{
    const struct {
        value_kind_t kind;
        const char* local;
        items_t server;
    } encodings[] = {
        {value_kind_t::interval, "60s", {"60"}},
        {value_kind_t::interval, "1.5s", {"1.500"}},
        {value_kind_t::interval, "1.05s", {"1.050"}},
        {value_kind_t::interval, "0.999s", {"0.999"}},
        {value_kind_t::interval, "1m30s", {"90"}},
        {value_kind_t::interval, "1.001s", {"1.001"}},
        {value_kind_t::size, "1kb", {"1024"}},
        {value_kind_t::size, "2mb", {"2097152"}},
        {value_kind_t::plain, "30s", {"30s"}},
        {value_kind_t::absolute_path, "rel/x", {"rel/x"}},
        {value_kind_t::plain, "", {""}},
    };
    agent_log_capture log;
    for (const auto& e : encodings)
        EXPECT_EQ(encoded(e.kind, e.local), e.server) << e.local;

    const struct {
        value_kind_t kind;
        const char* server;
        items_t local;
    } decodings[] = {
        {value_kind_t::interval, "1m", {"1m"}},       {value_kind_t::interval, "bogus", {"bogus"}},
        {value_kind_t::size, "2mb", {"2mb"}},         {value_kind_t::plain, " a b ", {" a b "}},
        {value_kind_t::absolute_path, "", {""}},      {value_kind_t::absolute_path, "/x", {"/x"}},
        {value_kind_t::absolute_path, "var/log", {}},
    };
    for (const auto& d : decodings)
        EXPECT_EQ(decoded(d.kind, d.server), d.local) << d.server;
    EXPECT_EQ(log.lines(), lines_t{"Debug: Absolute path decoding: relative path: \"var/log\""});
}

TEST(ValueCodecs, RelativePathLineEscapesQuotesAndAmpersands)
{
    agent_log_capture log;
    EXPECT_TRUE(decoded(value_kind_t::absolute_path, "a\"b&c").empty());
    EXPECT_EQ(log.lines(), lines_t{"Debug: Absolute path decoding: relative path: \"a&\"b&&c\""});
}

// A failed value gives nothing and one Error line; the call returns, and a
// failing sink is absorbed the same way.
TEST(ValueCodecs, FailuresAreLoggedNotThrown)
{
    agent_log_capture log;
    EXPECT_TRUE(encoded(value_kind_t::interval, "soon").empty());
    EXPECT_TRUE(encoded(value_kind_t::size, "-1kb").empty());
    EXPECT_TRUE(encoded(value_kind_t::interval, "99999999999999999999w").empty());
    EXPECT_TRUE(encoded(value_kind_t::size, std::string("1\r\nError: x\0", 12)).empty());
    EXPECT_NO_THROW(
        decode_value(value_kind_t::plain, "v", [](const std::string&) { throw std::runtime_error("full"); }));
    EXPECT_EQ(log.lines(), (lines_t{"Error: Cannot encode value: \"soon\": Invalid option value",
                                    "Error: Cannot encode value: \"-1kb\": Invalid option value",
                                    "Error: Cannot encode value: \"99999999999999999999w\": Invalid option value",
                                    "Error: Cannot encode value: \"1\\r\\nError: x\\0\": Invalid option value",
                                    "Error: Cannot decode value: \"v\": full"}));

    // Above the Error threshold nothing is written, and still nothing passes.
    log.take();
    const int threshold = cf_log_level.exchange(cf_log_t::Error + 1);
    EXPECT_TRUE(encoded(value_kind_t::interval, "soon").empty());
    cf_log_level = threshold;
    EXPECT_TRUE(log.lines().empty());
}

TEST(ValueCodecs, SecretValuesNeverLogged)
{
    const std::string secret = "pw/\"s3cret\"";
    agent_log_capture log;
    EXPECT_TRUE(encoded(value_kind_t::interval, secret, true).empty());
    EXPECT_TRUE(decoded(value_kind_t::absolute_path, secret, true).empty());
    decode_value(
        value_kind_t::plain, secret, [&](const std::string& v) { throw std::runtime_error("no " + v); }, true);
    EXPECT_EQ(log.lines(), (lines_t{"Error: Cannot encode value: \"***\": Invalid option value",
                                    "Debug: Absolute path decoding: relative path: \"***\"",
                                    "Error: Cannot decode value: \"***\": no ***"}));
}

TEST(ValueCodecs, ConnectionModes)
{
    const struct {
        const char* text;
        bool accepted;
        int mode;
    } cases[] = {{"0", true, 0},   {"1", true, 1},   {"2", true, 2}, {"3", false, 7},
                 {" 1", false, 7}, {"01", false, 7}, {"", false, 7}, {"1 ", false, 7}};
    for (const auto& c : cases)
        for (auto decode : {decode_compression_mode, decode_encryption_mode}) {
            int mode = 7;
            EXPECT_EQ(decode(c.text, mode), c.accepted) << c.text;
            EXPECT_EQ(mode, c.mode) << c.text;
        }
}

TEST(ValueCodecs, ScanActions)
{
    const std::pair<unsigned, zv::FileAction> known[] = {{0, zv::FILE_ACTION_REPORT},
                                                         {1, zv::FILE_ACTION_CURE},
                                                         {2, zv::FILE_ACTION_QUARANTINE},
                                                         {4, zv::FILE_ACTION_DELETE},
                                                         {8, zv::FILE_ACTION_IGNORE}};
    for (const auto& [code, action] : known)
        EXPECT_EQ(decode_scan_action(code), action) << code;
    for (unsigned code : {3u, 5u, 16u, 0xFFFFFFFFu}) {
        try {
            decode_scan_action(code);
            ADD_FAILURE() << code;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "unknown action");
        }
    }
}

TEST(ValueCodecs, Lists)
{
    const struct {
        const char* value;
        items_t items;
    } cases[] = {
        {",a,,b,", {"a", "b"}},      {"", {""}},       {",,", {}}, {" a , b", {" a ", " b"}},
        {"\"x,y\"", {"\"x", "y\""}}, {"one", {"one"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(split(c.value), c.items) << c.value;

    items_t got;
    const value_sink_t sink = [&](const std::string& v) { got.push_back(v); };
    for_each_list_item(list_mode_t::whole, "a,b", sink);
    for_each_list_item(list_mode_t::comma_list, "a,b", sink);
    for_each_list_item(list_mode_t(7), "a,b", sink);
    EXPECT_EQ(got, (items_t{"a,b", "a", "b"}));

    // A sink's exception reaches the caller and stops the walk.
    got.clear();
    EXPECT_THROW(split_comma_list("a,b,c",
                                  [&](const std::string& v) {
                                      got.push_back(v);
                                      if (v == "b")
                                          throw std::runtime_error("stop");
                                  }),
                 std::runtime_error);
    EXPECT_EQ(got, (items_t{"a", "b"}));
}

}  // namespace
