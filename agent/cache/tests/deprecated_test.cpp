// Older installations' cache files: decrypted and checked against their
// digest, made here by openssl's GOST 28147-89.

#include "agent/cache/deprecated.hpp"

#include <boost/filesystem/exception.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <future>
#include <stdexcept>

#include "cache_fixture.hpp"
#include "fifo_hold.hpp"
#include "runtime/crypto/hash.hpp"

namespace {

using cache_test::cache_fixture;
using cache_test::exists;
using cache_test::put_deprecated;

std::string md5_hex(const std::string& data)
{
    runtime::hash::md5_t md5;
    md5.update(runtime::lstr_t(data.data(), data.size()));
    return md5.finalize().hex_digest();
}

TEST_F(cache_fixture, DeprecatedFilesAreCheckedByTheirDigest)
{
    auto manager = open_manager();
    manager->store().state();
    const qe::cache::deprecated_t& reader = manager->deprecated();
    std::string upper = md5_hex("abc");
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return char(std::toupper(c)); });
    const struct {
        const char* name;
        std::string body;  // encrypted as it is
        const char* content;  // null: "Digest mismatch"
    } cases[] = {
        {"content and digest", "abc" + md5_hex("abc"), "abc"},
        {"empty content", md5_hex(""), ""},
        {"upper-case digest", "abc" + upper, nullptr},
        {"31 bytes", std::string(31, 'a'), nullptr},
        {"digest of other bytes", "abd" + md5_hex("abc"), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        put_deprecated(owner.dir() + "/old", c.body, true);
        ASSERT_TRUE(reader.exists("old"));
        int calls = 0;
        std::string got;
        const auto read = [&] {
            reader.read("old", [&](const void* data, unsigned size) {
                ++calls;
                got.assign(static_cast<const char*>(data), size);
            });
        };
        if (c.content) {
            read();
            EXPECT_EQ(calls, 1);
            EXPECT_EQ(got, c.content);
        } else {
            try {
                read();
                ADD_FAILURE() << "accepted";
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(std::string(e.what()), "Digest mismatch");
            }
            EXPECT_EQ(calls, 0);
        }
    }

    sink->lines.clear();
    reader.remove("old");
    EXPECT_FALSE(exists(owner.dir() + "/old"));
    EXPECT_EQ(sink->lines, (std::vector<std::string>{"Debug: Unlinking deprecated cache file: \"old\""}));
    reader.remove("old");
    EXPECT_EQ(sink->lines.size(), 1u);
    EXPECT_THROW(reader.read("old", [](const void*, unsigned) {}), boost::filesystem::filesystem_error);
    ASSERT_EQ(::mkdir((owner.dir() + "/dir").c_str(), 0700), 0);
    EXPECT_FALSE(reader.exists("dir"));
}

// What the open meets is read only when it is a regular file reached without
// a link, and it never holds the read: a FIFO there (one swapped in after the
// look at the name) fails at once.
TEST_F(cache_fixture, DeprecatedFilesAreReadOnlyFromRegularFiles)
{
    auto manager = open_manager();
    manager->store().state();
    const qe::cache::deprecated_t& reader = manager->deprecated();
    put_deprecated(owner.dir() + "/real", "abc");
    ASSERT_EQ(::mkfifo((owner.dir() + "/fifo").c_str(), 0600), 0);
    ASSERT_EQ(::symlink((owner.dir() + "/real").c_str(), (owner.dir() + "/link").c_str()), 0);
    const struct {
        const char* name;
        int code;
    } cases[] = {{"fifo", zv::EC_NOT_A_REGULAR_FILE}, {"link", ELOOP}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bool called = false;
        auto reading = std::async(std::launch::async, [&] {
            try {
                reader.read(c.name, [&](const void*, unsigned) { called = true; });
            } catch (const boost::filesystem::filesystem_error& e) {
                return e.code().value();
            }
            return 0;
        });
        ASSERT_FALSE(held_by_fifo(reading, {owner.dir() + "/fifo"}));
        EXPECT_EQ(reading.get(), c.code);
        EXPECT_FALSE(called);
    }
}

}  // namespace
