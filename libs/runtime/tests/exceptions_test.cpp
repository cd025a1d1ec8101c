#include "runtime/errors/exceptions.hpp"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <stdexcept>

#include "runtime/text/format.hpp"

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
        EXPECT_EQ(s.impl->stack->depth(), 0u);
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

namespace {

// Runs `dump` against a temporary stream and returns what it wrote.
template <class F>
std::string dumped(F dump)
{
    std::FILE* f = std::tmpfile();
    dump(f);
    std::string text(static_cast<size_t>(std::ftell(f)), '\0');
    std::rewind(f);
    const size_t got = std::fread(text.data(), 1, text.size(), f);
    std::fclose(f);
    text.resize(got);
    return text;
}

std::string address(const void* p) { return runtime::format("0x%016" PRIXPTR, reinterpret_cast<uintptr_t>(p)); }

}  // namespace

TEST(Exceptions, DebugDumps)
{
    try {
        try {
            number_format_exception::raise("inner");
        } catch (const exceptions::impl::exception::shell& inner) {
            BUG_exception::raise_because(inner, "outer");
        }
    } catch (const BUG_exception::shell& s) {
        const exceptions::impl::exception* outer = s.impl.get();
        const exceptions::impl::exception* inner = outer->reason.get();
        const std::string outer_line = "> exceptions_namespace::BUG_exception@" + address(outer) +
                                       " \"outer\" -> " + address(inner) + " [0]\n";
        EXPECT_EQ(dumped([&](std::FILE* f) { outer->dump("> ", 0, f); }), outer_line);
        EXPECT_EQ(dumped([&](std::FILE* f) { s.dump("> ", true, f); }),
                  "> exceptions_namespace::BUG_exception::shell@" + address(&s) + " -> " + address(outer) + "\n" +
                      "  2. " + outer_line + "  3. > exceptions_namespace::number_format_exception@" +
                      address(inner) + " \"inner\" -> " + address(nullptr) + " [0]\n");
        BUG_exception::shell moved(std::move(const_cast<BUG_exception::shell&>(s)));
        EXPECT_EQ(dumped([&](std::FILE* f) { s.dump(nullptr, true, f); }),
                  "exceptions_namespace::BUG_exception::shell@" + address(&s) + " -> " + address(nullptr) +
                      "\n  2. No impl\n");
    }
}
