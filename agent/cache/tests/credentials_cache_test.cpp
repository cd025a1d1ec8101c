// The credentials cache: one pair per server, persisted on every change,
// loaded with its stored quirks, converted from an older "authcache".

#include "agent/cache/credentials_cache.hpp"

#include <boost/serialization/map.hpp>
#include <boost/serialization/string.hpp>
#include <boost/serialization/utility.hpp>
#include <boost/system/system_error.hpp>

#include <sstream>

#include "cache_fixture.hpp"

namespace {

using cache_test::cache_fixture;
using cache_test::exists;
using cache_test::open_store;
using cache_test::protoc_encode;
using cache_test::put_deprecated;
using cache_test::seal_store;

TEST_F(cache_fixture, CredentialsAreKeptPerServer)
{
    auto manager = open_manager();
    qe_credentials_cache_t cache(*manager);
    EXPECT_FALSE(cache.check("a:1"));
    try {
        cache.get("a:1");
        ADD_FAILURE() << "no entry, no credentials";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), zv::make_error_code(zv::EC_RECORD_NOT_FOUND));
        EXPECT_EQ(std::string(e.what()), e.code().message());
    }
    cache.save("b:2", {"id-b", "pw-b"});
    cache.save("a:1", {"id-a", "pw-a"});
    sink->lines.clear();
    cache.save("a:1", {"id-a2", "pw-a2"});
    EXPECT_EQ(sink->lines, (std::vector<std::string>{"Debug: Saving credentials for: a:1 in cache",
                                                     "Debug: Writing cache file: \"store\""}));
    EXPECT_TRUE(cache.check("a:1"));
    EXPECT_EQ(cache.get("a:1"), (qe_credentials_cache_t::credentials_t{"id-a2", "pw-a2"}));
    EXPECT_EQ(open_store(store_path()),
              "metadata_version: 1 iv_size: 12\nversion: 1 credentials_cache { version: 1 credentials { version: 1 "
              "server: \"a:1\" id: \"id-a2\" password: \"pw-a2\" } credentials { version: 1 server: \"b:2\" id: "
              "\"id-b\" password: \"pw-b\" } }\n");

    sink->lines.clear();
    cache.remove("none:3");
    EXPECT_TRUE(sink->lines.empty());
    cache.remove("b:2");
    EXPECT_EQ(sink->lines, (std::vector<std::string>{"Debug: Removing credentials for: b:2",
                                                     "Debug: Writing cache file: \"store\""}));
    EXPECT_FALSE(cache.check("b:2"));
    for (const auto& line : sink->lines)
        EXPECT_EQ(line.find("pw-"), std::string::npos) << line;
}

TEST_F(cache_fixture, StoredCredentialsLoad)
{
    const std::string stored =
        "version: 1 credentials_cache { version: 1 "
        "credentials { version: 1 server: \"s:1\" id: \"first\" password: \"p1\" } "
        "credentials { version: 1 server: \"s:1\" id: \"second\" password: \"p2\" } "
        "credentials { version: 1 server: \"nopass:1\" id: \"x\" } "
        "credentials { version: 2 server: \"v2:1\" id: \"x\" password: \"y\" } "
        "credentials { version: 1 server: \"t:2\" id: \"t\" password: \"\" } }";
    ASSERT_EQ(::mkdir(owner.dir().c_str(), 0700), 0);
    seal_store(store_path(), "\x08\x01", protoc_encode("State", stored));
    auto manager = open_manager();
    qe_credentials_cache_t cache(*manager);
    cache.load();
    EXPECT_EQ(cache.get("s:1").first, "first");
    EXPECT_EQ(cache.get("t:2"), (qe_credentials_cache_t::credentials_t{"t", ""}));
    EXPECT_FALSE(cache.check("nopass:1"));
    EXPECT_FALSE(cache.check("v2:1"));
    EXPECT_EQ(lines_with("Credentials cache loaded").size(), 1u);
    EXPECT_TRUE(lines_with("Writing").empty());

    // A later load adds what is new and replaces nothing held in memory.
    qe::cache::CredentialsCache* held = manager->store().state()->mutable_credentials_cache();
    held->mutable_credentials(0)->set_id("changed");
    qe::cache::Credentials* added = held->add_credentials();
    added->set_version(1);
    added->set_server("new:1");
    added->set_id("n");
    added->set_password("p");
    cache.load();
    EXPECT_EQ(cache.get("s:1").first, "first");
    EXPECT_EQ(cache.get("new:1").first, "n");
}

TEST_F(cache_fixture, BadCredentialsHeaderIsDropped)
{
    ASSERT_EQ(::mkdir(owner.dir().c_str(), 0700), 0);
    seal_store(store_path(), "\x08\x01",
               protoc_encode("State", "version: 1 credentials_cache { version: 2 credentials { version: 1 server: "
                                      "\"s:1\" id: \"i\" password: \"p\" } }"));
    auto manager = open_manager();
    qe_credentials_cache_t cache(*manager);
    cache.load();
    EXPECT_FALSE(cache.check("s:1"));
    EXPECT_EQ(lines_with("Error"),
              (std::vector<std::string>{"Error: Cannot load credentials cache: credentials cache: " +
                                        zv::make_error_code(zv::EC_DATA_CORRUPTED).message()}));
    EXPECT_FALSE(manager->store().state()->has_credentials_cache());
    EXPECT_EQ(open_store(store_path()), "metadata_version: 1 iv_size: 12\nversion: 1\n");

    // Nothing stored and no older file: nothing logged, nothing written.
    sink->lines.clear();
    cache.load();
    EXPECT_TRUE(sink->lines.empty());
}

TEST_F(cache_fixture, OlderAuthcacheIsConverted)
{
    auto manager = open_manager();
    manager->store().state();
    const std::string archive_text =
        cache_test::old_archive({"authcache", "srv:2193", "station", "secret", "alpha:1", "a", "b"});
    put_deprecated(owner.dir() + "/authcache", archive_text);
    sink->lines.clear();
    qe_credentials_cache_t cache(*manager);
    cache.load();
    EXPECT_EQ(cache.get("srv:2193"), (qe_credentials_cache_t::credentials_t{"station", "secret"}));
    EXPECT_FALSE(exists(owner.dir() + "/authcache"));
    EXPECT_EQ(lines_with("Converted credentials cache").size(), 1u);
    EXPECT_NE(open_store(store_path()).find("server: \"alpha:1\" id: \"a\" password: \"b\""), std::string::npos);

    // A file too short to hold its digest.
    qe_credentials_cache_t second(*manager);
    manager->store().state()->clear_credentials_cache();
    put_file(owner.dir() + "/authcache", std::string(31, 'x'));
    sink->lines.clear();
    second.load();
    EXPECT_EQ(lines_with("Error"),
              (std::vector<std::string>{"Error: Cannot load credentials from deprecated cache: Digest mismatch"}));
    EXPECT_FALSE(exists(owner.dir() + "/authcache"));
    EXPECT_FALSE(second.check("srv:2193"));
}

}  // namespace
