// Built with a key file path that cannot be created: the program still reaches
// main, and the failure is raised where the key material is asked for.

#include "frame/app/cache_keys.hpp"

#include <gtest/gtest.h>

#include "runtime/errors/exceptions.hpp"

namespace {

TEST(CacheKeys, UnavailableFileFailsAtUseNotBeforeMain)
{
    EXPECT_THROW(cache_keys(), exceptions::impl::exception::shell);
    try {
        cache_keys();
    } catch (const exceptions::impl::exception::shell& e) {
        EXPECT_NE(std::string(e.what()).find(ZV_CACHE_KEY_FILE), std::string::npos) << e.what();
    }
}

}  // namespace
