#include "runtime/exceptions.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace exceptions_namespace;

TEST(Exceptions, RaiseThrowsShellCaughtAsAnyAncestor)
{
    try {
        creat_io_error_exception::raise("cannot create %s", "x");
        FAIL();
    } catch (const io_error_exception::shell& s) {
        EXPECT_STREQ(s.what(), "cannot create x");
        ASSERT_TRUE(s.impl);
        EXPECT_NE(dynamic_cast<creat_io_error_exception*>(s.impl.get()), nullptr);
        EXPECT_STREQ(s.impl->name(), "exceptions_namespace::creat_io_error_exception");
        ASSERT_TRUE(s.impl->stack);
        EXPECT_EQ(s.impl->stack->depth(), 0);
    }
    EXPECT_THROW(BUG_exception::raise("x"), exceptions::impl::exception::shell);
    EXPECT_THROW(BUG_exception::raise("x"), std::exception);
    EXPECT_THROW(invalid_time_unit_exception::raise("x"), BUG_exception::shell);
}

TEST(Exceptions, WhatFallsBackToReasonThenNoReason)
{
    try {
        try {
            number_format_exception::raise("inner");
        } catch (const exceptions::impl::exception::shell& inner) {
            BUG_exception::raise_because(inner, "%s", "");
        }
    } catch (const BUG_exception::shell& outer) {
        EXPECT_STREQ(outer.what(), "inner");
        ASSERT_TRUE(outer.impl->reason);
        EXPECT_STREQ(outer.impl->reason->what(), "inner");
    }
    try {
        BUG_exception::raise("%s", "");
    } catch (const BUG_exception::shell& s) {
        EXPECT_STREQ(s.what(), "NO REASON");
        BUG_exception::shell taken(std::move(const_cast<BUG_exception::shell&>(s)));
        EXPECT_STREQ(s.what(), "NOTHING: I am cloned shell.");
        EXPECT_STREQ(taken.what(), "NO REASON");
    }
}

TEST(Exceptions, StdExceptionText)
{
    struct custom_bad_alloc : std::bad_alloc {
        const char* what() const noexcept override { return "arena full"; }
    };
    const std::string plain = exceptions::std_exception_text(std::bad_alloc());
    EXPECT_EQ(plain.rfind("no enough memory (", 0), 0u) << plain;
    EXPECT_EQ(plain.find(", "), std::string::npos) << plain;
    EXPECT_NE(plain.find("KB VM and "), std::string::npos);
    EXPECT_EQ(plain.substr(plain.size() - 12), "KB RSS used)");
    const std::string custom = exceptions::std_exception_text(custom_bad_alloc());
    EXPECT_EQ(custom.rfind("no enough memory (arena full, ", 0), 0u) << custom;
    EXPECT_EQ(exceptions::std_exception_text(std::runtime_error("got bad_weak_ptr here")),
              "bad weak pointer (used in constructor?)");
    EXPECT_EQ(exceptions::std_exception_text(std::runtime_error("plain")), "plain");
}
