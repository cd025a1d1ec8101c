// Failures that are logged, not raised, under an allocation failure injected
// by this test executable's own operator new: the mount enumeration and the
// registry of thread objects.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>

#include "log_capture.hpp"
#include "runtime/system/sysinfo.hpp"
#include "runtime/threads/lwp.hpp"

namespace {

// Allocations left before one fails; negative: none fails.
thread_local long allocations_left = -1;

void* allocate(size_t size)
{
    if (allocations_left >= 0 && allocations_left-- == 0)
        throw std::bad_alloc();
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}

void* allocate_nothrow(size_t size) noexcept
{
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}

}  // namespace

void* operator new(size_t size) { return allocate(size); }
void* operator new[](size_t size) { return allocate(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return allocate_nothrow(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return allocate_nothrow(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

TEST(MountsUnderAllocationFailure, LoggedThroughTheExceptionLoggerWithTheEntriesSoFar)
{
    const size_t all = runtime::sysinfo::mounts_t().count();
    if (all == 0)
        GTEST_SKIP() << "no file system mounted from a /dev/ device here";
    // Fail the first, second, ... allocation until one fails inside the
    // enumeration itself (earlier ones fail the reading of the table).
    for (long n = 0; n < 100000; ++n) {
        log_capture capture("ALL:ERROR");
        size_t kept = 0;
        bool completed = false;
        allocations_left = n;
        try {
            kept = runtime::sysinfo::mounts_t().count();
            completed = true;
        } catch (const std::bad_alloc&) {
        }
        const bool injected = allocations_left < 0;
        allocations_left = -1;
        if (!injected)
            FAIL() << "the enumeration never failed";
        if (!completed)
            continue;
        const auto texts = capture.texts();
        ASSERT_GE(texts.size(), 2u) << n;
        EXPECT_EQ(texts[0], "Unable to enumerate filesystems/volumes because of ");
        EXPECT_EQ(texts[1].rfind("\\ no enough memory (", 0), 0u) << texts[1];
        EXPECT_NE(texts[1].find("KB RSS used)"), std::string::npos) << texts[1];
        EXPECT_EQ(capture.records()[0].subsystem, "FileSys");
        EXPECT_LT(kept, all);
        return;
    }
    FAIL() << "no allocation of the enumeration found";
}

TEST(RegistryUnderAllocationFailure, AddingSelfFailureIsLogged)
{
    struct object_t : runtime::runnable_t {
        std::string kind() const override { return "probe"; }
    };
    // Built in place, so that only the registration itself allocates; the
    // registry's list grows now and then, and that growth is made to fail.
    constexpr int count = 64;
    alignas(object_t) static unsigned char storage[count][sizeof(object_t)];
    log_capture capture("ALL:ERROR");
    int built = 0;
    bool logged = false;
    for (; built < count && !logged; ++built) {
        allocations_left = 0;
        new (storage[built]) object_t;
        allocations_left = -1;
        logged = !capture.records().empty();
    }
    for (int i = 0; i < built; ++i)
        reinterpret_cast<object_t*>(storage[i])->~object_t();
    ASSERT_TRUE(logged);
    const auto texts = capture.texts();
    ASSERT_GE(texts.size(), 2u);
    EXPECT_NE(texts[0].find(": Adding self failed because of "), std::string::npos) << texts[0];
    EXPECT_EQ(texts[1].rfind("\\ no enough memory (", 0), 0u) << texts[1];
    EXPECT_EQ(capture.records()[0].subsystem, "Process");
}
