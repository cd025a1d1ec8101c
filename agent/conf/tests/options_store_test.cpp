#include "agent/conf/options_store.hpp"

#include <boost/system/system_error.hpp>
#include <boost/xpressive/xpressive_static.hpp>

#include "conf_test_support.hpp"
#include "frame/app/error_category.hpp"

namespace {

using namespace qe::conf;
using list_t = std::list<std::string>;

option_key_t key(const char* section, const char* name) { return {section, name}; }

// Per-share key names of Kestrin.
key_pattern_t share_pattern(const char* name)
{
    using namespace boost::xpressive;
    return {"Kestrin", as_xpr("Share.") >> +_w >> '.' >> as_xpr(name)};
}

// A store of two options and one share pattern.
struct small_store_t {
    small_store_t()
    {
        add_mapped_typed_option(store, zv::APP_HARVEN, key("Harven", "ScanTimeout"), key("Srv", "Timeout"),
                                value_kind_t::interval);
        add_typed_list_option(store, zv::APP_HARVEN, key("Harven", "ExcludedPath"), value_kind_t::absolute_path, true);
        add_pattern_option(store, zv::APP_KESTRIN, share_pattern("OnAdware"));
    }
    options_store_t store;
};

TEST(OptionsStore, LookupsExactThenPattern)
{
    small_store_t s;
    option_t found;
    ASSERT_TRUE(s.store.find_by_remote(key("Srv", "Timeout"), found));
    EXPECT_EQ(found.local, key("Harven", "ScanTimeout"));
    EXPECT_EQ(found.kind, value_kind_t::interval);
    EXPECT_EQ(found.app, zv::APP_HARVEN);
    ASSERT_TRUE(s.store.find_by_local(key("Harven", "ScanTimeout"), found));
    EXPECT_EQ(found.remote, key("Srv", "Timeout"));
    EXPECT_FALSE(s.store.find_by_remote(key("Harven", "ScanTimeout"), found));  // a local key only
    EXPECT_FALSE(s.store.find_by_local(key("harven", "ScanTimeout"), found));   // case matters

    ASSERT_TRUE(s.store.find_by_remote(key("Kestrin", "Share.docs.OnAdware"), found));
    EXPECT_EQ(found.local, key("Kestrin", "Share.docs.OnAdware"));
    EXPECT_EQ(found.remote, key("Kestrin", "Share.docs.OnAdware"));
    EXPECT_EQ(found.app, zv::APP_KESTRIN);
    EXPECT_FALSE(found.validator);
    EXPECT_TRUE(s.store.contains_local(key("Kestrin", "Share.a_1.OnAdware")));

    // A failed lookup leaves the option as it was.
    const option_t before = found;
    for (const auto& k : {key("Kestrin", "Share.my.docs.OnAdware"), key("Kestrin", "share.docs.OnAdware"),
                          key("Kestrin", "Share..OnAdware"), key("Kestrin", "Share.docs.OnAdwareX"),
                          key("Kestrin", "XShare.docs.OnAdware"), key("Amblet", "Share.docs.OnAdware"),
                          key("kestrin", "Share.docs.OnAdware")}) {
        EXPECT_FALSE(s.store.find_by_remote(k, found)) << k.to_string();
        EXPECT_FALSE(s.store.contains_local(k)) << k.to_string();
        EXPECT_EQ(found.remote, before.remote);
    }

    // An empty expression matches nothing.
    s.store.add_pattern({zv::APP_KESTRIN, key_pattern_t{"Kestrin", {}}, value_kind_t::plain, 0});
    EXPECT_FALSE(s.store.contains_remote(key("Kestrin", "")));
    EXPECT_FALSE(s.store.contains_remote(key("Kestrin", "anything")));
}

TEST(OptionsStore, ExactEntryWinsOverPattern)
{
    options_store_t store;
    using namespace boost::xpressive;
    add_typed_pattern_option(store, zv::APP_KESTRIN, key_pattern_t{"S", as_xpr("K") >> _d}, value_kind_t::size, true);
    option_t found;
    ASSERT_TRUE(store.find_by_local(key("S", "K1"), found));
    EXPECT_EQ(found.kind, value_kind_t::size);
    EXPECT_EQ(found.is_list, 1u);
    // The exact key registered before the pattern is found by itself.
    options_store_t exact_first;
    add_typed_option(exact_first, zv::APP_LUMBRA, key("S", "K1"), value_kind_t::interval);
    add_typed_pattern_option(exact_first, zv::APP_KESTRIN, key_pattern_t{"S", as_xpr("K") >> _d}, value_kind_t::size,
                             true);
    ASSERT_TRUE(exact_first.find_by_remote(key("S", "K1"), found));
    EXPECT_EQ(found.kind, value_kind_t::interval);
    EXPECT_EQ(found.app, zv::APP_LUMBRA);
}

TEST(OptionsStore, DuplicateKeysRefused)
{
    small_store_t s;
    const struct {
        option_key_t local, remote;
    } refused[] = {
        {key("Harven", "ScanTimeout"), key("Other", "New")},        // local key taken
        {key("Other", "New"), key("Srv", "Timeout")},               // remote key taken
        {key("Kestrin", "Share.x.OnAdware"), key("Other", "New")},  // matches a pattern
        {key("Other", "New"), key("Kestrin", "Share.x.OnAdware")},
    };
    for (const auto& r : refused) {
        try {
            add_mapped_option(s.store, zv::APP_LUMBRA, r.local, r.remote);
            ADD_FAILURE() << r.local.to_string();
        } catch (const boost::system::system_error& e) {
            EXPECT_EQ(e.code(), zv::make_error_code(zv::EC_INVALID_STATE));
            EXPECT_STREQ(e.what(), "options store: Invalid state");
        }
    }
    EXPECT_EQ(s.store.option_count(), 2u);
    option_t found;
    ASSERT_TRUE(s.store.find_by_local(key("Harven", "ScanTimeout"), found));
    EXPECT_EQ(found.remote, key("Srv", "Timeout"));
    EXPECT_FALSE(s.store.contains_local(key("Other", "New")));
    EXPECT_FALSE(s.store.contains_remote(key("Other", "New")));
}

TEST(OptionsStore, ConversionFromServer)
{
    const option_t single(zv::APP_HARVEN, key("H", "S"), key("H", "S"));
    const option_t paths(zv::APP_HARVEN, key("H", "P"), key("H", "P"), value_kind_t::absolute_path, true);
    const struct {
        const option_t& option;
        list_t values;
        bool ok;
        std::vector<std::string> items;
        lines_t log;
    } cases[] = {
        {single, {}, true, {}, {}},
        {single, {"a"}, true, {"a"}, {}},
        {single, {"a", "b"}, false, {"a"}, {"Error: Cannot decode option b: Only one value allowed"}},
        {paths, {"/c", "/a", "/b"}, true, {"/c", "/a", "/b"}, {}},
        // A relative path drops only itself; a single option then takes the next.
        {paths, {"/a", "rel", "/b"}, true, {"/a", "/b"}, {"Debug: Absolute path decoding: relative path: \"rel\""}},
        // Values bound for an ini file take no line break and no NUL.
        {paths,
         {"/a", "/b\nLog=x"},
         false,
         {"/a"},
         {"Error: Cannot decode option /b\\nLog=x: line break or NUL in value: Invalid option value"}},
        {single,
         {"a\rb"},
         false,
         {},
         {"Error: Cannot decode option a\\rb: line break or NUL in value: Invalid option value"}},
        {single,
         {std::string("a\0b", 3)},
         false,
         {},
         {"Error: Cannot decode option a\\0b: line break or NUL in value: Invalid option value"}},
    };
    for (const auto& c : cases) {
        agent_log_capture log;
        zv::LexValue value;
        EXPECT_EQ(c.option.to_local(c.values, value), c.ok) << c.values.size();
        EXPECT_EQ(std::vector<std::string>(value.item().begin(), value.item().end()), c.items);
        EXPECT_EQ(log.lines(), c.log);
    }
}

TEST(OptionsStore, ConversionToServer)
{
    const option_t interval(zv::APP_HARVEN, key("H", "T"), key("H", "T"), value_kind_t::interval);
    const option_t sizes(zv::APP_HARVEN, key("H", "Z"), key("H", "Z"), value_kind_t::size, true);
    const auto local = [](std::initializer_list<const char*> items) {
        zv::LexValue value;
        for (const char* item : items)
            value.add_item(item);
        return value;
    };
    const struct {
        const option_t& option;
        zv::LexValue value;
        bool ok;
        list_t server;
        lines_t log;
    } cases[] = {
        {interval, local({}), true, {}, {}},
        {interval, local({"1.5s"}), true, {"1.500"}, {}},
        {interval, local({"1s", "2s"}), false, {"1"}, {"Error: Cannot encode option 2s: Only one value allowed"}},
        {interval, local({"never"}), true, {}, {"Error: Cannot encode value: \"never\": Invalid option value"}},
        {sizes,
         local({"1kb", "x", "2b"}),
         true,
         {"1024", "2"},
         {"Error: Cannot encode value: \"x\": Invalid option value"}},
    };
    for (const auto& c : cases) {
        agent_log_capture log;
        list_t server;
        EXPECT_EQ(c.option.to_remote(c.value, server), c.ok) << short_text(c.value);
        EXPECT_EQ(server, c.server) << short_text(c.value);
        EXPECT_EQ(log.lines(), c.log);
    }
}

// Password-like options never show their values, whatever the level.
TEST(OptionsStore, SecretValuesNeverLogged)
{
    const std::string secret = "Pa55\"w&rd";
    options_store_t store;
    add_option(store, zv::APP_PIRREL, key("Pirrel", "RepackPassword"));
    add_typed_option(store, zv::APP_PIRREL, key("Pirrel", "ProxyPasswordTimeout"), value_kind_t::interval);
    add_typed_list_option(store, zv::APP_PIRREL, key("Pirrel", "AdminPasswordDir"), value_kind_t::absolute_path, true);
    option_t repack, timeout, dir;
    ASSERT_TRUE(store.find_by_remote(key("Pirrel", "RepackPassword"), repack));
    ASSERT_TRUE(store.find_by_local(key("Pirrel", "ProxyPasswordTimeout"), timeout));
    ASSERT_TRUE(store.find_by_remote(key("Pirrel", "AdminPasswordDir"), dir));
    EXPECT_TRUE(repack.secret && timeout.secret && dir.secret);

    agent_log_capture log;
    zv::LexValue values[3];
    EXPECT_FALSE(repack.to_local({secret, secret + "2"}, values[0]));
    EXPECT_FALSE(repack.to_local({secret + "\n"}, values[1]));
    EXPECT_TRUE(dir.to_local({"rel" + secret}, values[2]));
    zv::LexValue local;
    local.add_item(secret);
    list_t server;
    EXPECT_TRUE(timeout.to_remote(local, server));
    local.add_item(secret);
    EXPECT_FALSE(repack.to_remote(local, server));
    EXPECT_EQ(log.lines(), (lines_t{"Error: Cannot decode option ***: Only one value allowed",
                                    "Error: Cannot decode option ***: line break or NUL in value: Invalid option value",
                                    "Debug: Absolute path decoding: relative path: \"***\"",
                                    "Error: Cannot encode value: \"***\": Invalid option value",
                                    "Error: Cannot encode option ***: Only one value allowed"}));
    for (const auto& line : log.lines())
        EXPECT_EQ(line.find("Pa55"), std::string::npos) << line;
}

TEST(OptionsStore, SectionCodecs)
{
    options_store_t store;
    const auto config = one_node_config({{"K", {"v"}}});
    EXPECT_EQ(short_text(store.make_section("ICAPD", config)), "option { key: \"ICAPD\" }");

    store.add_section_codec("ICAPD",
                            [](const network::proto::cfg::config_t&) { return lexmap("option { key: \"first\" }"); });
    store.add_section_codec("ICAPD", [](const network::proto::cfg::config_t& c) {
        zv::LexMap out;
        zv::LexOption& option = *out.add_option();
        option.set_key(c.roots().front()->attributes().at("K").front());
        option.mutable_value();
        return out;
    });
    EXPECT_EQ(store.section_codec_count(), 1u);
    EXPECT_EQ(short_text(store.make_section("ICAPD", config)),
              "option { key: \"ICAPD\" map { option { key: \"v\" value { } } } }");
    EXPECT_EQ(short_text(store.make_section("icapd", config)), "option { key: \"icapd\" }");
}

}  // namespace
