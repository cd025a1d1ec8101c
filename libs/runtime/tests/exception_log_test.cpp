#include "runtime/errors/exception_log.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "log_capture.hpp"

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

}  // namespace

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
