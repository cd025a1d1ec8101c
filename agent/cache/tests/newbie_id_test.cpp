// The newbie identifier: generated once, kept across restarts, replaced when
// unreadable, taken over from an older installation's file.

#include "agent/cache/newbie_id.hpp"

#include <boost/serialization/string.hpp>

#include <cstdlib>
#include <set>
#include <sstream>

#include "cache_fixture.hpp"
#include "child_process.hpp"

namespace {

using cache_test::cache_fixture;
using cache_test::open_store;
using cache_test::protoc_encode;
using cache_test::put_deprecated;
using cache_test::seal_store;

void expect_uuid_form(const std::string& id)
{
    ASSERT_EQ(id.size(), 36u) << id;
    for (size_t i = 0; i < id.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23)
            EXPECT_EQ(id[i], '-') << id;
        else
            EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(id[i])) && !std::isupper(id[i])) << id;
    }
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
}

TEST(NewbieId, GeneratedForm)
{
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string id = new_random_uuid();
        expect_uuid_form(id);
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 200u);
}

TEST_F(cache_fixture, NewbieIdIsGeneratedOnceAndKept)
{
    std::string first;
    {
        auto manager = open_manager();
        qe_newbie_id_t newbie(*manager);
        first = newbie.load();
        expect_uuid_form(first);
        EXPECT_EQ(newbie.load(), first);
    }
    EXPECT_EQ(lines_with("newbie ID"),
              (std::vector<std::string>{"Debug: Generated newbie ID: " + first, "Debug: Loaded newbie ID: " + first}));
    auto manager = open_manager();
    qe_newbie_id_t newbie(*manager);
    EXPECT_EQ(newbie.load(), first);

    const std::string second = newbie.generate(), third = newbie.generate();
    EXPECT_NE(second, first);
    EXPECT_NE(third, second);
    EXPECT_EQ(newbie.load(), third);
    EXPECT_NE(open_store(store_path()).find("newbie_id { version: 1 id: \"" + third + "\" }"), std::string::npos);
}

TEST_F(cache_fixture, UnreadableNewbieIdIsReplaced)
{
    for (const char* stored : {"version: 1", "version: 2 id: \"old\""}) {
        SCOPED_TRACE(stored);
        temp_dir_t dir;
        owner.set_dir(dir.path());
        seal_store(store_path(), "\x08\x01",
                   protoc_encode("State", std::string("version: 1 newbie_id { ") + stored + " }"));
        sink->lines.clear();
        auto manager = open_manager();
        const std::string id = qe_newbie_id_t(*manager).load();
        expect_uuid_form(id);
        EXPECT_EQ(lines_with("Error"),
                  (std::vector<std::string>{"Error: Cannot load newbie ID: newbie ID: " +
                                            zv::make_error_code(zv::EC_DATA_CORRUPTED).message()}));
        EXPECT_NE(open_store(store_path()).find(id), std::string::npos);
    }
}

TEST_F(cache_fixture, OlderNewbieIdFileIsTakenOver)
{
    auto manager = open_manager();
    manager->store().state();
    put_deprecated(owner.dir() + "/newbie-id", cache_test::old_archive({"newbie-id", "not a uuid at all"}));
    qe_newbie_id_t newbie(*manager);
    EXPECT_EQ(newbie.load(), "not a uuid at all");
    EXPECT_FALSE(cache_test::exists(owner.dir() + "/newbie-id"));
    EXPECT_EQ(lines_with("newbie ID"), (std::vector<std::string>{"Debug: Loaded newbie ID: not a uuid at all",
                                                                 "Debug: Converted newbie ID deprecated cache"}));
    EXPECT_EQ(newbie.load(), "not a uuid at all");

    // A file that does not decode is dropped and a fresh identifier made.
    temp_dir_t other;
    owner.set_dir(other.path());
    auto second = open_manager();
    second->store().state();
    put_file(owner.dir() + "/newbie-id", std::string(31, 'x'));
    sink->lines.clear();
    const std::string id = qe_newbie_id_t(*second).load();
    expect_uuid_form(id);
    EXPECT_FALSE(cache_test::exists(owner.dir() + "/newbie-id"));
    EXPECT_EQ(lines_with("Error"), (std::vector<std::string>{"Error: Cannot load deprecated newbie ID: Digest mismatch"}));
    EXPECT_EQ(lines_with("Unlinking"), (std::vector<std::string>{"Debug: Unlinking deprecated cache file: \"newbie-id\""}));
}

// One process: reads or makes the identifier and prints it.
CHILD_TEST(NewbieIdProcess, Print)
{
    cache_test::owner_t owner;
    owner.set_dir(std::getenv("NEWBIE_DIR"));
    qe::cache::manager_t manager(owner);
    manager.set_cache_directory();
    std::fprintf(stderr, "[%s]\n", qe_newbie_id_t(manager).load().c_str());
}

TEST(NewbieId, StableAcrossProcesses)
{
    temp_dir_t dir;
    const std::string assignment = "NEWBIE_DIR=" + dir.path() + "/cache";
    const child_result_t first = run_child("NewbieIdProcess.Print", {assignment});
    const child_result_t second = run_child("NewbieIdProcess.Print", {assignment});
    const auto printed = [](const std::string& errors) {
        const size_t open = errors.find('['), close = errors.find(']');
        return open == std::string::npos || close == std::string::npos ? std::string()
                                                                        : errors.substr(open + 1, close - open - 1);
    };
    ASSERT_EQ(first.status, 0) << first.errors;
    expect_uuid_form(printed(first.errors));
    EXPECT_EQ(printed(second.errors), printed(first.errors));
}

}  // namespace
