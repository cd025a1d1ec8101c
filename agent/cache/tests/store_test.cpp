// The cache file and its store: what lands on disk (read back by protoc and
// Python's AES-GCM), what the store refuses, and what survives a crash.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <boost/system/system_error.hpp>

#include <functional>
#include <future>
#include <random>

#include "cache_fixture.hpp"
#include "fifo_hold.hpp"
#include "agent/cache/file.hpp"
#include "frame/app/error_category.hpp"
#include "network/timers/manual_time.hpp"
#include "runtime/files/atomic_file.hpp"

namespace {

using cache_test::cache_fixture;
using cache_test::exists;
using cache_test::open_store;
using cache_test::protoc_decode;
using cache_test::protoc_encode;
using cache_test::seal_store;

mode_t mode_of(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : mode_t(-1);
}

int zv_code(const boost::system::system_error& e) { return e.code().value(); }

TEST_F(cache_fixture, FirstStateCreatesDirectoryAndFile)
{
    owner.set_dir(scratch / "ca\"c&he");
    auto manager = open_manager();
    EXPECT_FALSE(exists(store_path()));
    qe::cache::State* state = manager->store().state();
    EXPECT_EQ(state, manager->store().get_state());
    EXPECT_EQ(state->SerializeAsString(), std::string("\x08\x01"));

    const std::string quoted_dir = "\"" + scratch.path() + "/ca&\"c&&he\"";
    EXPECT_EQ(sink->lines, (std::vector<std::string>{
                               "Debug: Using cache directory: " + quoted_dir,
                               "Debug: Writing cache file: \"store\"",
                               "Debug: Creating cache storage directory: " + quoted_dir,
                               "Debug: Creating cache storage file: " + quoted_dir.substr(0, quoted_dir.size() - 1) +
                                   "/store\"",
                           }));
    EXPECT_EQ(mode_of(owner.dir()), 0700u);
    EXPECT_EQ(mode_of(store_path()), 0600u);

    const std::string file = get_file(store_path());
    const std::string container = protoc_decode("Container", file);
    EXPECT_EQ(container.rfind("version: 1\n", 0), 0u) << container;
    qe::cache::Container parsed;
    ASSERT_TRUE(parsed.ParseFromString(file));
    EXPECT_EQ(parsed.payload().size(), 2u + 16u);
    EXPECT_EQ(open_store(store_path()), "metadata_version: 1 iv_size: 12\nversion: 1\n");
}

TEST_F(cache_fixture, ManagerNeedsAnAbsoluteDirectory)
{
    qe::cache::manager_t manager(owner);
    for (auto call : {+[](qe::cache::manager_t& m) { m.store(); }, +[](qe::cache::manager_t& m) { m.deprecated(); }}) {
        try {
            call(manager);
            ADD_FAILURE() << "no directory, no store";
        } catch (const boost::system::system_error& e) {
            EXPECT_EQ(zv_code(e), zv::EC_INVALID_STATE);
            EXPECT_EQ(e.code().category().name(), std::string("zv.Error"));
            EXPECT_EQ(std::string(e.what()).rfind("cache manager: ", 0), 0u) << e.what();
        }
    }
    for (const char* dir : {"", "relative/cache"}) {
        owner.set_dir(dir);
        try {
            manager.set_cache_directory();
            ADD_FAILURE() << "accepted " << dir;
        } catch (const boost::filesystem::filesystem_error& e) {
            EXPECT_EQ(zv_code(e), zv::EC_NOT_ABSOLUTE_PATH);
            EXPECT_EQ(std::string(e.what()).rfind("status: ", 0), 0u) << e.what();
        }
    }
}

TEST_F(cache_fixture, StateSurvivesARestart)
{
    {
        auto manager = open_manager();
        qe::cache::State* state = manager->store().state();
        state->mutable_newbie_id()->set_version(1);
        state->mutable_newbie_id()->set_id("id-1");
        manager->store().write();
    }
    sink->lines.clear();
    auto manager = open_manager();
    EXPECT_EQ(lines_with("Reading cache file: "), (std::vector<std::string>{"Debug: Reading cache file: \"store\""}));
    EXPECT_EQ(manager->store().state()->newbie_id().id(), "id-1");
    EXPECT_TRUE(lines_with("Writing").empty());
    EXPECT_NE(open_store(store_path()).find("newbie_id { version: 1 id: \"id-1\" }"), std::string::npos);

    // Another directory (a fallback pass) reads its own store and never
    // writes the first one's State there; the same directory again keeps
    // the State in memory.
    const std::string first = owner.dir();
    const std::string other = scratch / "other";
    ASSERT_EQ(::mkdir(other.c_str(), 0700), 0);
    seal_store(other + "/store", "\x08\x01", protoc_encode("State", "version: 1 newbie_id { version: 1 id: \"x\" }"));
    qe::cache::State* const held = manager->store().state();
    owner.set_dir(other);
    manager->set_cache_directory();
    EXPECT_EQ(manager->store().state(), held);
    EXPECT_EQ(held->newbie_id().id(), "x");
    manager->store().write();
    EXPECT_NE(open_store(other + "/store").find("id: \"x\""), std::string::npos);
    held->mutable_newbie_id()->set_id("y");
    manager->set_cache_directory();
    EXPECT_EQ(held->newbie_id().id(), "y");
    owner.set_dir(first);
    manager->set_cache_directory();
    EXPECT_EQ(held->newbie_id().id(), "id-1");
}

TEST_F(cache_fixture, UnchangedStateIsNotWrittenAgain)
{
    auto manager = open_manager();
    qe::cache::store_t& store = manager->store();
    store.state()->mutable_newbie_id()->set_version(1);
    store.write();
    struct stat before {};
    ASSERT_EQ(::stat(store_path().c_str(), &before), 0);
    sink->lines.clear();
    store.write();
    store.reset_server_state();
    // The same value set again is no change.
    store.state()->mutable_newbie_id()->set_version(1);
    store.write();
    struct stat after {};
    ASSERT_EQ(::stat(store_path().c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_TRUE(lines_with("Writing").empty());

    // Read back at a restart, the same State is no change either.
    auto again = open_manager();
    again->store().write();
    ASSERT_EQ(::stat(store_path().c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);

    store.state()->mutable_newbie_id()->set_id("changed");
    store.write();
    ASSERT_EQ(::stat(store_path().c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino);
}

TEST_F(cache_fixture, FixedIvFileIsReadAndRewrittenWithItsOwnIv)
{
    ASSERT_EQ(::mkdir(owner.dir().c_str(), 0755), 0);
    const std::string plain = protoc_encode("State", "version: 1 credentials_cache { version: 1 }");
    seal_store(store_path(), "\x08\x01", plain);
    ASSERT_EQ(::chmod(store_path().c_str(), 0644), 0);
    ASSERT_EQ(open_store(store_path()), "metadata_version: 1 iv_size: 0\nversion: 1 credentials_cache { version: 1 }\n");

    auto manager = open_manager();
    EXPECT_TRUE(manager->store().state()->has_credentials_cache());
    manager->store().state()->mutable_newbie_id()->set_version(1);
    manager->store().write();
    EXPECT_EQ(mode_of(store_path()), 0600u);
    const std::string state = "version: 1 newbie_id { version: 1 } credentials_cache { version: 1 }";
    EXPECT_EQ(open_store(store_path()), "metadata_version: 1 iv_size: 12\n" + state + "\n");
    // Two writes of equal bytes never share an IV.
    const std::string first = get_file(store_path());
    manager->store().state()->clear_newbie_id();
    manager->store().write();
    manager->store().state()->mutable_newbie_id()->set_version(1);
    manager->store().write();
    EXPECT_EQ(open_store(store_path()), "metadata_version: 1 iv_size: 12\n" + state + "\n");
    EXPECT_NE(get_file(store_path()), first);
}

TEST_F(cache_fixture, RefusedFilesAreKeptAsBad)
{
    const std::string good = protoc_encode("State", "version: 1 newbie_id { version: 1 id: \"n\" }");
    const std::string container_line = "Cannot read container: corrupted data";
    const std::string metadata_line = "Cannot read container metadata: corrupted data";
    const std::string payload_line = "Cannot read container payload: corrupted data";
    const std::string state_line = "Cannot read cache file: \"store\": Data file corrupted";
    const struct {
        const char* name;
        std::function<void(const std::string& path)> make;
        std::string line;  // empty: the decrypted State is refused
    } cases[] = {
        {"changed metadata byte",
         [&](const std::string& path) {
             seal_store(path, protoc_encode("Metadata", "version: 1 iv: \"abcdefghijkl\""), good);
             std::string bytes = get_file(path);
             bytes[bytes.find("abcdefghijkl")] ^= 1;
             put_file(path, bytes);
         },
         payload_line},
        {"15-byte payload",
         [&](const std::string& path) {
             put_file(path, protoc_encode("Container", "version: 1 metadata: \"\\010\\001\" payload: \"0123456789abcde\""));
         },
         payload_line},
        {"container version 2",
         [&](const std::string& path) {
             put_file(path, protoc_encode("Container", "version: 2 metadata: \"\\010\\001\" payload: \"0123456789abcdef\""));
         },
         container_line},
        {"no payload",
         [&](const std::string& path) { put_file(path, protoc_encode("Container", "version: 1 metadata: \"\\010\\001\"")); },
         container_line},
        {"metadata version 2", [&](const std::string& path) { seal_store(path, "\x08\x02", good); }, metadata_line},
        {"11-byte IV",
         [&](const std::string& path) { seal_store(path, protoc_encode("Metadata", "version: 1 iv: \"abcdefghijk\""), good); },
         metadata_line},
        {"half a file",
         [&](const std::string& path) {
             seal_store(path, "\x08\x01", good);
             const std::string bytes = get_file(path);
             put_file(path, bytes.substr(0, bytes.size() / 2));
         },
         container_line},
        {"tag of an empty State", [&](const std::string& path) { seal_store(path, "\x08\x01", ""); }, ""},
        {"State version 2", [&](const std::string& path) { seal_store(path, "\x08\x01", "\x08\x02"); }, ""},
        {"my_info without version",
         [&](const std::string& path) { seal_store(path, "\x08\x01", std::string("\x08\x01\x12\x00", 4)); }, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir_t dir;
        owner.set_dir(dir.path());
        put_file(store_path() + ".bad", "older evidence");
        c.make(store_path());
        const std::string refused = get_file(store_path());
        sink->lines.clear();
        auto manager = open_manager();

        // The older file set aside stays: the new one takes the next name.
        const std::string kept = "Error: Refused cache file kept as \"" + store_path() + ".bad.1\"";
        if (c.line.empty()) {
            EXPECT_EQ(sink->lines, (std::vector<std::string>{"Debug: Using cache directory: \"" + owner.dir() + "\"",
                                                             "Debug: Reading cache file: \"store\"",
                                                             "Debug: " + state_line, kept}));
        } else {
            EXPECT_EQ(sink->lines, (std::vector<std::string>{
                                       "Debug: Using cache directory: \"" + owner.dir() + "\"",
                                       "Debug: Reading cache file: \"store\"", "Error: " + c.line,
                                       "Error: Cannot read cache store: Data file corrupted", kept,
                                       "Error: Starting in standalone mode"}));
        }
        EXPECT_FALSE(exists(store_path()));
        EXPECT_EQ(get_file(store_path() + ".bad"), "older evidence");
        EXPECT_EQ(get_file(store_path() + ".bad.1"), refused);
        EXPECT_FALSE(manager->store().state()->has_newbie_id());
        EXPECT_EQ(open_store(store_path()), "metadata_version: 1 iv_size: 12\nversion: 1\n");
    }
}

// Only a regular file reached without a link is a cache file, and nothing at
// the path holds the open: neither what is there when the store looks, nor
// what the file's own open meets (as one swapped in after a look would be).
TEST_F(cache_fixture, WhatIsNoRegularFileAtTheNameIsNoCacheFile)
{
    const std::string elsewhere = scratch / "elsewhere";
    seal_store(elsewhere, "\x08\x01", protoc_encode("State", "version: 1 newbie_id { version: 1 id: \"x\" }"));
    const std::string before = get_file(elsewhere);
    const struct {
        const char* name;
        std::function<int(const std::string& path)> make;
        bool replaced;  // the first write puts the file in its place
    } cases[] = {
        {"FIFO", [](const std::string& path) { return ::mkfifo(path.c_str(), 0600); }, false},
        {"link to a cache file", [&](const std::string& path) { return ::symlink(elsewhere.c_str(), path.c_str()); },
         true},
        {"directory", [](const std::string& path) { return ::mkdir(path.c_str(), 0700); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir_t dir;
        owner.set_dir(dir.path());
        ASSERT_EQ(c.make(store_path()), 0);
        sink->lines.clear();
        qe::cache::file_t file;
        file.set_path(store_path());
        auto opening = std::async(std::launch::async, [&] { return file.open().get(); });
        ASSERT_FALSE(held_by_fifo(opening, {store_path()}));
        EXPECT_LT(opening.get(), 0);
        auto starting = std::async(std::launch::async, [&] { return open_manager(); });
        ASSERT_FALSE(held_by_fifo(starting, {store_path()}));
        auto manager = starting.get();
        EXPECT_TRUE(lines_with("Reading cache file").empty());
        if (!c.replaced)
            continue;
        EXPECT_FALSE(manager->store().state()->has_newbie_id());
        struct stat st {};
        ASSERT_EQ(::lstat(store_path().c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(get_file(elsewhere), before);
    }
}

TEST_F(cache_fixture, ResetKeepsOnlyTheStationsOwnFields)
{
    {
        auto manager = open_manager();
        manager->store().reset_server_state();
        EXPECT_FALSE(exists(store_path()));
    }
    const std::string everything =
        "version: 1 my_info { version: 1 state: ACCEPTED } scheduler { version: 1 } message_queue { version: 1 } "
        "data_bank { version: 1 } newbie_id { version: 1 id: \"n\" } credentials_cache { version: 1 } "
        "connection_settings { version: 1 } repository_state { version: 2 } rights { version: 1 } "
        "enterprise_agent { server: \"a\" } enterprise_network { server: \"b\" } unix_agent { stat_interval: \"1\" } "
        "conf_stash { version: 1 } overlay_state { server: \"s\" } server_traits { merged_unix_apps: true } "
        "env_storage { storage { key: \"c\" value { } } }";
    ASSERT_EQ(::mkdir(owner.dir().c_str(), 0700), 0);
    seal_store(store_path(), "\x08\x01", protoc_encode("State", everything));
    auto manager = open_manager();
    manager->store().reset_server_state();
    const std::string kept = "version: 1 newbie_id { version: 1 id: \"n\" } credentials_cache { version: 1 } "
                             "env_storage { storage { key: \"c\" value { } } }";
    EXPECT_EQ(open_store(store_path()), "metadata_version: 1 iv_size: 12\n" + kept + "\n");
    EXPECT_EQ(manager->store().state()->SerializeAsString(), protoc_encode("State", kept));
}

TEST_F(cache_fixture, FailedWritesLeaveTheFile)
{
    auto manager = open_manager();
    qe::cache::State* state = manager->store().state();
    const std::string before = get_file(store_path());

    // An incomplete State is never written.
    state->mutable_rights();
    try {
        manager->store().write();
        ADD_FAILURE() << "wrote an incomplete State";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(zv_code(e), zv::EC_INVALID_STATE);
        EXPECT_EQ(std::string(e.what()).rfind("state: ", 0), 0u) << e.what();
    }
    state->clear_rights();

    // A write that fails half-way: the file stays as it was and the cause is
    // logged; the change stays in memory, unsaved, and the next write saves it.
    state->mutable_newbie_id()->set_version(1);
    sink->lines.clear();
    runtime::file::test_hooks::after_chunk_hook = [](size_t) { throw std::runtime_error("disk gone"); };
    EXPECT_NO_THROW(manager->store().write());
    runtime::file::test_hooks::after_chunk_hook = nullptr;
    EXPECT_EQ(lines_with("Error"), (std::vector<std::string>{"Error: Cannot write cache store: disk gone"}));
    EXPECT_EQ(get_file(store_path()), before);
    EXPECT_TRUE(state->has_newbie_id());
    EXPECT_TRUE(manager->store().unsaved());
    for (const auto& entry : boost::filesystem::directory_iterator(owner.dir()))
        EXPECT_EQ(entry.path().filename(), "store");
    manager->store().write();
    EXPECT_FALSE(manager->store().unsaved());
    EXPECT_NE(open_store(store_path()).find("newbie_id { version: 1 }"), std::string::npos);

    // "store" as a directory: nothing read, every write refused.
    temp_dir_t odd;
    ASSERT_EQ(::mkdir((odd / "store").c_str(), 0700), 0);
    owner.set_dir(odd.path());
    auto second = open_manager();
    try {
        second->store().state();
        ADD_FAILURE() << "wrote over a directory";
    } catch (const boost::filesystem::filesystem_error& e) {
        EXPECT_EQ(zv_code(e), zv::EC_NOT_A_REGULAR_FILE);
    }

    // Only the cache directory itself is created, not its parents.
    owner.set_dir(scratch / "missing/cache");
    auto third = open_manager();
    EXPECT_THROW(third->store().state(), boost::filesystem::filesystem_error);
    EXPECT_FALSE(exists(scratch / "missing"));
}

// A State that could not be written is written again every minute on the
// test clock, until a write succeeds; then no retry is left. A failure with
// the cause already logged is not an Error again.
TEST_F(cache_fixture, AnUnsavedStateIsWrittenAgainEveryMinute)
{
    network::timers::manual_time time;
    boost::asio::io_context io;
    qe::cache::manager_t manager(owner, io.get_executor());
    manager.set_cache_directory();
    qe::cache::State* state = manager.store().state();
    const std::string before = get_file(store_path());
    const auto writes = [&] { return lines_with("Debug: Writing cache file: ").size(); };
    const auto minute = [&](std::int64_t ticks) {
        time.advance(ticks);
        network::timers::run_until(io, [] { return false; }, std::chrono::milliseconds(20));
    };

    state->mutable_newbie_id()->set_version(1);
    sink->lines.clear();
    runtime::file::test_hooks::after_chunk_hook = [](size_t) { throw std::runtime_error("disk gone"); };
    manager.store().write();
    minute(qe::cache::manager_t::save_retry_delay - 1);
    EXPECT_EQ(writes(), 1u) << "a retry before its minute";
    minute(1);
    EXPECT_EQ(writes(), 2u);
    EXPECT_EQ(lines_with("Error: Cannot write cache store: disk gone").size(), 1u);
    EXPECT_EQ(lines_with("Debug: Cannot write cache store: disk gone").size(), 1u);
    EXPECT_EQ(get_file(store_path()), before);
    // Above Debug the repeated cause is not logged at all.
    cf_log_level = cf_log_t::Notice;
    minute(qe::cache::manager_t::save_retry_delay);
    cf_log_level = cf_log_t::Debug;
    EXPECT_EQ(lines_with("Cannot write cache store: disk gone").size(), 2u);

    runtime::file::test_hooks::after_chunk_hook = nullptr;
    minute(qe::cache::manager_t::save_retry_delay);
    EXPECT_EQ(writes(), 3u);
    EXPECT_FALSE(manager.store().unsaved());
    EXPECT_NE(open_store(store_path()).find("newbie_id { version: 1 }"), std::string::npos);
    minute(10 * qe::cache::manager_t::save_retry_delay);
    EXPECT_EQ(writes(), 3u);
    EXPECT_EQ(lines_with("Error").size(), 1u);
}

// A full disk: a write that does not fit names the cause and leaves the file
// as it was, the change kept in memory; an unchanged State needs no space.
TEST_F(cache_fixture, FullDiskKeepsFileAndState)
{
    const cache_test::small_disk_t disk(owner.dir());
    if (!disk.ready)
        GTEST_SKIP() << "no tmpfs here";
    auto manager = open_manager();
    qe::cache::State* state = manager->store().state();
    state->mutable_message_queue()->set_version(1);
    state->mutable_message_queue()->set_queue(std::string(5000, 'q'));
    manager->store().write();
    const std::string before = get_file(store_path());
    disk.fill_leaving(1);

    sink->lines.clear();
    state->mutable_message_queue()->set_queue(std::string(7000, 'r'));
    EXPECT_NO_THROW(manager->store().write());
    const auto errors = lines_with("Error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("Error: Cannot write cache store: ", 0), 0u) << errors[0];
    EXPECT_NE(errors[0].find("no space left on device"), std::string::npos) << errors[0];
    EXPECT_EQ(state->message_queue().queue(), std::string(7000, 'r'));
    EXPECT_TRUE(manager->store().unsaved());
    EXPECT_EQ(get_file(store_path()), before);
    for (const auto& entry : boost::filesystem::directory_iterator(owner.dir()))
        EXPECT_TRUE(entry.path().filename() == "store" || entry.path().filename() == ".filler") << entry.path();
    // Back to what the file holds: nothing left to save, no space needed.
    state->mutable_message_queue()->set_queue(std::string(5000, 'q'));
    EXPECT_NO_THROW(manager->store().write());
    EXPECT_FALSE(manager->store().unsaved());
    EXPECT_EQ(lines_with("Error").size(), 1u);
}

TEST_F(cache_fixture, LeftoversOfKilledWritersGoAtOpen)
{
    ASSERT_EQ(::mkdir(owner.dir().c_str(), 0700), 0);
    const std::string dir = owner.dir() + "/";
    for (const char* name : {"store.tmp-Ab3dE6gH", "store.tmp-short", "other.tmp-Ab3dE6gH", "store.tmp-Ab3dE6gHx"})
        put_file(dir + name, "partial");
    ASSERT_EQ(::mkdir((dir + "store.tmp-12345678").c_str(), 0700), 0);
    ASSERT_EQ(::symlink("/nonexistent", (dir + "store.tmp-linklink").c_str()), 0);
    auto manager = open_manager();
    EXPECT_FALSE(exists(dir + "store.tmp-Ab3dE6gH"));
    for (const char* name :
         {"store.tmp-short", "other.tmp-Ab3dE6gH", "store.tmp-Ab3dE6gHx", "store.tmp-12345678", "store.tmp-linklink"})
    {
        struct stat st {};
        EXPECT_EQ(::lstat((dir + name).c_str(), &st), 0) << name;
    }
    EXPECT_EQ(lines_with("Removed unfinished cache file: ").size(), 1u);
}

// Set-aside files are evidence: none is ever replaced. When every name is
// taken the refused file goes; when it cannot be moved (a read-only disk)
// the store works without its file rather than write over it.
TEST_F(cache_fixture, RefusedFilesAreNeverReplaced)
{
    ASSERT_EQ(::mkdir(owner.dir().c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((store_path() + ".bad").c_str(), 0700), 0);
    const std::vector<std::string> names = {".bad.1", ".bad.2", ".bad.3", ".bad.4"};
    for (size_t i = 0; i < names.size(); ++i) {
        put_file(store_path(), "refused " + std::to_string(i));
        open_manager();
        EXPECT_EQ(get_file(store_path() + names[i]), "refused " + std::to_string(i));
    }
    put_file(store_path(), "one more");
    sink->lines.clear();
    auto manager = open_manager();
    EXPECT_EQ(lines_with("Error: Refused cache file removed: ").size(), 1u);
    EXPECT_FALSE(exists(store_path()));
    for (size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(get_file(store_path() + names[i]), "refused " + std::to_string(i));

    temp_dir_t other;
    owner.set_dir(other / "cache");
    const cache_test::small_disk_t disk(owner.dir());
    if (!disk.ready)
        GTEST_SKIP() << "no tmpfs here";
    put_file(store_path(), "refused on a read-only disk");
    ASSERT_EQ(::mount("tmpfs", owner.dir().c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr), 0);
    sink->lines.clear();
    auto detached = open_manager();
    const auto errors = lines_with("Error: Cannot set the refused cache file ");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("read-only file system"), std::string::npos) << errors[0];
    detached->store().state()->mutable_newbie_id()->set_version(1);
    EXPECT_NO_THROW(detached->store().write());
    EXPECT_TRUE(detached->store().state()->has_newbie_id());
    EXPECT_EQ(get_file(store_path()), "refused on a read-only disk");
}

// A child writes numbered States until it is killed at a random point of its
// writing; it reports each number before and after its write. What is on disk
// then is always readable and is the last completed write or the one under way.
TEST_F(cache_fixture, KilledWriterLeavesTheLastOrPreviousState)
{
    std::mt19937 random(std::random_device{}());
    constexpr int rounds = 100;
    int next = 0, killed_writing = 0;
    for (int round = 1; round <= rounds; ++round) {
        int pipe_fds[2];
        ASSERT_EQ(::pipe(pipe_fds), 0);
        const pid_t pid = ::fork();
        ASSERT_NE(pid, -1);
        if (pid == 0) {
            ::close(pipe_fds[0]);
            cf_log_level = cf_log_t::Error;
            auto manager = open_manager();
            for (int i = next;; ++i) {
                manager->store().state()->mutable_my_info()->set_version(1);
                manager->store().state()->mutable_my_info()->set_server(std::to_string(i));
                const char begin[2] = {'b', 0}, end[2] = {'e', 0};
                if (::write(pipe_fds[1], begin, 1) != 1)
                    _exit(2);
                manager->store().write();
                if (::write(pipe_fds[1], end, 1) != 1)
                    _exit(2);
            }
        }
        ::close(pipe_fds[1]);
        // The kill falls up to 30 ms into the writing, after the first write began.
        char buffer[4096];
        ssize_t n = ::read(pipe_fds[0], buffer, 1);
        ::usleep(std::uniform_int_distribution<int>(0, 30000)(random));
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_EQ(n, 1) << "round " << round << ": the writer ended before its first write";
        std::string reports(buffer, 1);
        while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0)
            reports.append(buffer, size_t(n));
        ::close(pipe_fds[0]);
        const int begun = int(std::count(reports.begin(), reports.end(), 'b'));
        const int done = int(std::count(reports.begin(), reports.end(), 'e'));
        killed_writing += begun > done;

        qe::cache::store_t store;
        sink->lines.clear();
        store.set_cache_directory(owner.dir());
        ASSERT_TRUE(lines_with("Error").empty()) << "round " << round;
        if (!store.state()->has_my_info()) {
            // Killed in the very first write: the State from before it.
            EXPECT_EQ(next, 0) << "round " << round;
            EXPECT_EQ(done, 0) << "round " << round;
            continue;
        }
        const int stored = std::stoi(store.state()->my_info().server());
        const int last_done = next + done - 1, under_way = next + begun - 1;
        EXPECT_TRUE(stored == last_done || stored == under_way)
            << "round " << round << ": " << stored << " not " << last_done << " or " << under_way;
        next = stored + 1;
    }
    // The kills fell inside writes, not only between them.
    EXPECT_GT(killed_writing, rounds / 2);
}

}  // namespace
