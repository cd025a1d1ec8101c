#include "runtime/debug/mbuf.hpp"

#include <gtest/gtest.h>

#include <typeinfo>
#include <utility>

namespace {
struct sample_type {};
}  // namespace

TEST(Mbuf, DemangleCopyAndMove)
{
    runtime::mbuf_t b;
    EXPECT_EQ(b.text(), nullptr);
    b.demangle(nullptr);
    EXPECT_EQ(b.text(), nullptr);

    b.demangle(typeid(sample_type).name());
    EXPECT_STREQ(b.text(), "(anonymous namespace)::sample_type");

    const char* raw = "not a mangled name";
    runtime::mbuf_t r;
    r.demangle(raw);
    EXPECT_EQ(r.text(), raw);  // the raw name itself, not a copy

    runtime::mbuf_t copy;
    copy = b;
    EXPECT_STREQ(copy.text(), b.text());
    EXPECT_NE(copy.text(), b.text());  // owns its own block
    runtime::mbuf_t shared;
    shared = r;
    EXPECT_EQ(shared.text(), raw);  // nothing owned: the pointer is shared

    runtime::mbuf_t taken;
    const char* before = b.text();
    taken = std::move(b);
    EXPECT_EQ(taken.text(), before);
    EXPECT_EQ(b.text(), nullptr);

    taken.demangle(typeid(int).name());
    EXPECT_STREQ(taken.text(), "int");
}
