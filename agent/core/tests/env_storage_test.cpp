// Confirmed environment digests in the cache, across servers, resets and restarts.

#include "agent/core/env_storage.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "agent/cache/manager.hpp"
#include "agent/cache/store.hpp"
#include "agent/cache/tests/cache_fakes.hpp"
#include "schemas/qeagent_config.pb.h"
#include "temp_dir.hpp"

namespace {

class env_storage_fixture : public ::testing::Test {
protected:
    std::unique_ptr<qe::cache::manager_t> open_manager()
    {
        owner.config.set_var_lib_dir(scratch.path());
        auto manager = std::make_unique<qe::cache::manager_t>(owner);
        manager->set_cache_directory();
        return manager;
    }
    static std::string lookup(network::proto::a2s::if_env_storage& storage, int category, const std::string& server)
    {
        std::string digest = "stale";
        storage.load(category, server, digest);
        return digest;
    }

    temp_dir_t scratch;
    fake_cache_owner_t owner;
};

TEST_F(env_storage_fixture, DigestsStayPerServerAndCategoryAcrossResetsAndRestarts)
{
    {
        auto manager = open_manager();
        env_storage_t storage(manager->store());
        EXPECT_EQ(lookup(storage, 1, "a:2193"), "");

        storage.save(1, "a:2193", "hw-a");
        storage.save(2, "a:2193", "sw-a");
        storage.save(1, "b:2193", "hw-b");
        storage.save(1, "a:2193", "hw-a2");
        EXPECT_EQ(lookup(storage, 1, "a:2193"), "hw-a2");
        EXPECT_EQ(lookup(storage, 2, "a:2193"), "sw-a");
        EXPECT_EQ(lookup(storage, 1, "b:2193"), "hw-b");
        EXPECT_EQ(lookup(storage, 2, "b:2193"), "");
        EXPECT_EQ(lookup(storage, 3, "c:2193"), "");

        manager->store().reset_server_state();
    }
    // A new storage over a new manager (a restart) reads the same file.
    auto manager = open_manager();
    env_storage_t storage(manager->store());
    EXPECT_EQ(lookup(storage, 1, "a:2193"), "hw-a2");
    EXPECT_EQ(lookup(storage, 2, "a:2193"), "sw-a");
    EXPECT_EQ(lookup(storage, 1, "b:2193"), "hw-b");
}

TEST_F(env_storage_fixture, AWriteFailureReachesTheCaller)
{
    auto manager = open_manager();
    env_storage_t storage(manager->store());
    storage.save(1, "a", "x");
    // A directory in place of the file makes the rewrite fail.
    ::rename((scratch / "store").c_str(), (scratch / "held").c_str());
    ASSERT_EQ(::mkdir((scratch / "store").c_str(), 0700), 0);
    put_file(scratch / "store/x", "");
    EXPECT_ANY_THROW(storage.save(1, "a", "y"));
}

}  // namespace
