#include "runtime/errors/exception_log.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>

#include "log_capture.hpp"
#include "runtime/debug/callstack.hpp"

using namespace runtime::logging;
using exceptions::log_exception;
using exceptions::pretty_print_exception;
using strings = std::vector<std::string>;

namespace {

class exception_log_test : public ::testing::Test {
protected:
    void SetUp() override { clear(); }
    void TearDown() override { clear(); }

    handle_t handle() const { return is_logged(SS_RUNTIME, LL_ERROR); }
};

// Throws inner <- middle <- outer and returns the outer shell.
exceptions_namespace::BUG_exception::shell chain_of_three()
{
    try {
        try {
            try {
                exceptions_namespace::number_format_exception::raise("inner");
            } catch (const exceptions::impl::exception::shell& e) {
                exceptions_namespace::api_exception::raise_because(e, "%s", "");
            }
        } catch (const exceptions::impl::exception::shell& e) {
            exceptions_namespace::BUG_exception::raise_because(e, "outer because of %s", e.what());
        }
    } catch (const exceptions_namespace::BUG_exception::shell& e) {
        return e;
    }
    throw std::logic_error("unreachable");
}

const void* site_return = nullptr;

// The function that logs, and its caller, where the printed stack begins.
__attribute__((noinline)) void logging_site(const std::exception* e)
{
    site_return = __builtin_return_address(0);
    log_exception(0, SS_RUNTIME, "Failed: %s", e);
    asm volatile("" ::: "memory");
}

__attribute__((noinline)) void caller_of_site(const std::exception* e)
{
    logging_site(e);
    asm volatile("" ::: "memory");
}

std::string address_text(const void* address)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%016llX", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(address)));
    return text;
}

}  // namespace

TEST_F(exception_log_test, SiteStackBeginsAtTheCallerOfTheLoggingFunction)
{
    auto& switches = runtime::symbols::stack_switches();
    const auto saved = switches;
    switches = {true, false, true};
    const std::runtime_error error("disk full");
    for (const std::exception* e : {static_cast<const std::exception*>(nullptr), static_cast<const std::exception*>(&error)}) {
        log_capture capture;
        caller_of_site(e);
        const auto texts = capture.texts();
        ASSERT_GE(texts.size(), 2u);
        EXPECT_EQ(texts[0], e ? "Failed: disk full" : "Failed: general error");
        EXPECT_EQ(texts[1].rfind("\\ at ", 0), 0u) << texts[1];
        EXPECT_NE(texts[1].find(address_text(site_return)), std::string::npos) << texts[1];
    }
    switches = saved;
}

TEST_F(exception_log_test, TextIsSplitAtEachCause)
{
    struct {
        const char* format;
        const char* argument;
        strings expected;
    } cases[] = {
        {"a because of b because of c", nullptr, {"a because of ", "\\ b because of ", "\\ c"}},
        {"x because of y because of ", nullptr, {"x because of ", "\\ y"}},
        {"value %s", "v because of w", {"value v because of ", "\\ w"}},
        {nullptr, "plain 100%", {"plain 100%"}},
        {nullptr, nullptr, {"BUG! pretty_print_exception() without any message"}},
        {"", nullptr, {}},
    };
    for (const auto& c : cases) {
        log_capture capture;
        pretty_print_exception(nullptr, 0, 0, handle(), c.format, c.argument, nullptr);
        EXPECT_EQ(capture.texts(), c.expected) << (c.format ? c.format : "(null)");
    }
}

TEST_F(exception_log_test, StandardExceptionWithoutText)
{
    log_capture capture;
    const std::runtime_error error("disk full");
    pretty_print_exception(nullptr, 0, 0, handle(), nullptr, nullptr, &error);
    EXPECT_EQ(capture.texts(), strings{"General error \"disk full\" detected"});
}

TEST_F(exception_log_test, ChainLinesAreIndentedPerLevel)
{
    log_capture capture;
    const auto outer = chain_of_three();
    pretty_print_exception(nullptr, 0, 5, handle(), "failed", nullptr, &outer);
    const strings expected = {
        "failed",
        "exceptions_namespace::BUG_exception: outer because of inner",
        " exceptions_namespace::api_exception: (no reason)",
        "  exceptions_namespace::number_format_exception: inner",
    };
    EXPECT_EQ(capture.texts(), expected);
    for (const auto& r : capture.records())
        EXPECT_EQ(r.number, 5u);
}

TEST_F(exception_log_test, LogExceptionFormatsTheCauseLast)
{
    log_capture capture;
    const auto outer = chain_of_three();
    log_exception(0, SS_FILESYS, "Cannot read %s: %s", "data.bin", &outer);
    const strings expected = {
        "Cannot read data.bin: outer because of ",
        "\\ inner",
        "exceptions_namespace::BUG_exception: outer because of inner",
        " exceptions_namespace::api_exception: (no reason)",
        "  exceptions_namespace::number_format_exception: inner",
    };
    EXPECT_EQ(capture.texts(), expected);
    EXPECT_EQ(capture.records()[0].subsystem, "FileSys");
    EXPECT_EQ(capture.records()[0].tag, "ERR");
}

TEST_F(exception_log_test, LogExceptionVariants)
{
    log_capture capture;
    log_exception(0, SS_RUNTIME, "Nothing to show: %s", nullptr);
    log_exception(0, SS_RUNTIME, "Code %ld: %s", 42L, nullptr);
    const std::bad_weak_ptr weak;
    log_exception(0, SS_RUNTIME, "Weak: %s", &weak);
    EXPECT_EQ(capture.texts(), (strings{"Nothing to show: general error", "Code 42: general error",
                                        "Weak: bad weak pointer (used in constructor?)"}));
}

TEST_F(exception_log_test, NothingWhenErrorIsNotShown)
{
    log_capture capture("ALL:CRIT");
    const std::runtime_error error("x");
    log_exception(0, SS_RUNTIME, "Failed: %s", &error);
    EXPECT_TRUE(capture.texts().empty());
}
