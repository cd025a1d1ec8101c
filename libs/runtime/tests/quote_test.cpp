#include "runtime/threads/atomic.hpp"
#include "runtime/debug/monitoring.hpp"
#include "runtime/text/quote.hpp"

#include <gtest/gtest.h>

#include <random>

using exceptions_namespace::quoted_format_exception;
using runtime::lstr_t;

namespace {

std::string quote_text(const std::string& s)
{
    std::string out;
    runtime::quote(s.data(), s.size(), out);
    return out;
}

std::string dequote_text(const std::string& s)
{
    std::string out;
    runtime::quote::dequote(lstr_t(s), out);
    return out;
}

}  // namespace

TEST(Quote, Vectors)
{
    const struct {
        std::string plain;
        const char* form;
    } cases[] = {
        {"a\r\n", "a%L"},
        {"\r", "%0D"},
        {", x", "%Mx"},
        {",", ","},
        {"", "%Z"},
        {" %", "%S%P"},
        {std::string("\0\x1f\x7f\xff", 4), "%00%1F%7F%FF"},
        {"\n\r\r\n,, ", "%0A%0D%L,%M"},
        {"~!\"#", "~!\"#"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quote_text(c.plain), c.form) << c.form;
        EXPECT_EQ(dequote_text(c.form), c.plain) << c.form;
        char buffer[64];
        const size_t n = runtime::quote_to(c.plain.data(), c.plain.size(), buffer);
        EXPECT_EQ(std::string(buffer, n), c.form);
    }
    std::string appended = "x ";
    runtime::quote("y z", 3, appended);
    EXPECT_EQ(appended, "x y%Sz");
}

TEST(Quote, DequoteAcceptsCodesEncodingNeverWrites)
{
    EXPECT_EQ(dequote_text("%R%N%T"), "\r\n\t");
    EXPECT_EQ(dequote_text("%4a"), "\x4a");
    EXPECT_EQ(dequote_text("a b\xe9"), "a b\xe9");
}

TEST(Quote, DequoteErrorsCarryTheTextAndPosition)
{
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        {"ab%", "single % at end: \"ab%\""},
        {"%4", "single char after %: \"%4\""},
        {"%4G", "invalid quoted string \"%4G\" at 3"},
        {"ab%S%x1", "invalid quoted string \"ab%S%x1\" at 7"},
        {"a%Z", "single char after %: \"a%Z\""},
        {"a%Zb", "invalid quoted string \"a%Zb\" at 4"},
    };
    for (const auto& c : cases) {
        std::string out = "stale";
        try {
            runtime::quote::dequote(lstr_t(c.text), out);
            ADD_FAILURE() << c.text;
        } catch (const quoted_format_exception::shell& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    std::string partial;
    EXPECT_THROW(runtime::quote::dequote(lstr_t("ok%S%"), partial), quoted_format_exception::shell);
    EXPECT_EQ(partial, "ok ");
}

TEST(Quote, ArbitraryBytesRoundTrip)
{
    std::mt19937 gen(20261221);
    // Bytes biased towards the pair starters and the escape byte.
    const char special[] = {'\r', '\n', ',', ' ', '%', 'Z'};
    for (int round = 0; round < 2000; ++round) {
        std::string plain(gen() % 40, '\0');
        for (char& c : plain)
            c = gen() % 3 ? static_cast<char>(gen()) : special[gen() % sizeof special];
        const std::string form = quote_text(plain);
        for (char c : form)
            ASSERT_TRUE(c > ' ' && c <= '~') << form;
        ASSERT_EQ(dequote_text(form), plain) << form;
    }
    // Pairs across the encoder's internal chunks.
    std::string long_text;
    for (int i = 0; i < 20000; ++i)
        long_text += i % 3 ? "\r\n" : ", ";
    long_text += '\r';
    EXPECT_EQ(dequote_text(quote_text(long_text)), long_text);
    EXPECT_EQ(quote_text(long_text).size(), long_text.size() + 2);
}

TEST(Quote, SizesAndLightForm)
{
    EXPECT_EQ(runtime::quoted_size(""), 2u);
    EXPECT_EQ(runtime::quoted_size("a \r\n"), 1u + 2 + 3 + 3);
    EXPECT_TRUE(runtime::needs_quoting(""));
    EXPECT_TRUE(runtime::needs_quoting("a b"));
    EXPECT_FALSE(runtime::needs_quoting("a,b"));

    EXPECT_EQ(runtime::quotes::encode(lstr_t("")), "%Z");
    EXPECT_EQ(runtime::quotes::encode(lstr_t("a b%\n")), "a%Sb%P\n");
    EXPECT_EQ(runtime::quotes::decode(lstr_t("%Z")), "");
    EXPECT_EQ(runtime::quotes::decode(lstr_t("a%Sb%P\n")), "a b%\n");
    EXPECT_EQ(runtime::quotes::decode(lstr_t("%x")), "%x");
    EXPECT_EQ(runtime::quotes::decode(lstr_t("a%")), "a%");
}

TEST(Quote, StatisticsCountOnlyWhileEnabled)
{
    using runtime::atomic_load64;
    namespace qs = runtime;
    const uint64_t calls = atomic_load64(&qs::quote::stat::quote::calls);
    quote_text("abc");
    EXPECT_EQ(atomic_load64(&qs::quote::stat::quote::calls), calls);

    runtime::monitoring::stat::enabled_s_ = true;
    const uint64_t size = atomic_load64(&qs::quote::stat::quote::size);
    const uint64_t dcalls = atomic_load64(&qs::quote::stat::dequote::calls);
    const uint64_t dsize = atomic_load64(&qs::quote::stat::dequote::size);
    quote_text("abc");
    char buffer[8];
    runtime::quote_to("xy", 2, buffer);
    EXPECT_THROW(dequote_text("%"), quoted_format_exception::shell);
    runtime::monitoring::stat::enabled_s_ = false;

    EXPECT_EQ(atomic_load64(&qs::quote::stat::quote::calls), calls + 2);
    EXPECT_EQ(atomic_load64(&qs::quote::stat::quote::size), size + 5);
    EXPECT_EQ(atomic_load64(&qs::quote::stat::dequote::calls), dcalls + 1);
    EXPECT_EQ(atomic_load64(&qs::quote::stat::dequote::size), dsize + 1);
}

TEST(Monitoring, ScopeAddsCpuTicksOnce)
{
    uint64_t counter = 0;
    {
        runtime::monitoring::scope_t idle(&counter, false);
        EXPECT_FALSE(idle.active);
        EXPECT_EQ(idle.start, 0u);
    }
    runtime::monitoring::scope_t forced(&counter, true);
    ASSERT_TRUE(forced.active);
    volatile uint64_t spin = 0;
    while (runtime::monitoring::thread_cpu_ticks() <= forced.start + 10)
        spin = spin + 1;
    forced.stop();
    const uint64_t once = counter;
    EXPECT_GT(once, 0u);
    forced.stop();
    EXPECT_EQ(counter, once);
    EXPECT_EQ(runtime::atomic_add64(&counter, 5), once + 5);
    EXPECT_EQ(runtime::atomic_inc64(&counter), once + 6);
}
