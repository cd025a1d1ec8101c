// The outgoing-command builder: wire forms with and without a descriptor,
// both parameter encodings, body forms, the completion and the largest body
// length the reserved room holds.
#include "proto/cmd/builder.hpp"

#include <gtest/gtest.h>

#include "network/queue/requests.hpp"
#include "raised.hpp"

using network::proto::cmd::builder_t;
using runtime::lstr_t;

namespace {

std::string wire(network::request_queue&& q)
{
    std::string out;
    q.copy_to(out);
    return out;
}

std::string with_params(const char* name, bool has_body, std::initializer_list<std::pair<const char*, bool>> params,
                        const char* body = nullptr)
{
    builder_t b{lstr_t(name), has_body};
    for (const auto& [p, quoted] : params) {
        const lstr_t text(p);
        b.reserve((quoted ? builder_t::quoted_length(text) : 3 * text.len) + 1);
        b.add_blank();
        b.add_param(text, quoted);
    }
    if (body)
        b.set_body(std::string(body));
    return wire(b.finish());
}

}  // namespace

TEST(Builder, WireForms)
{
    EXPECT_EQ(with_params("PING", false, {}), "PING\r\n");
    EXPECT_EQ(with_params("NOOP", false, {{"a b", true}, {"", true}, {"\r\n", true}, {", x", true}}),
              "NOOP a%Sb %Z %L %Mx\r\n");
    EXPECT_EQ(with_params("X", false, {{"\x01%\x7f\xff", true}}), "X %01%P%7F%FF\r\n");
    EXPECT_EQ(with_params("X", false, {{"a b%", false}, {"", false}, {"\x01\xff", false}}), "X a b%  %01%FF\r\n");
    EXPECT_EQ(with_params("CONFIG", true, {{"1", true}}), "CONFIG N 1\r\n");
    EXPECT_EQ(with_params("CONFIG", true, {}), "CONFIG N\r\n");
    EXPECT_EQ(with_params("SAVECONFIG", true, {{"p", true}}, ""), "SAVECONFIG N p\r\n");
    const std::string body(12345, 'b');
    EXPECT_EQ(with_params("SAVECONFIG", true, {{"p", true}}, body.c_str()), "SAVECONFIG T12345 p\r\n" + body + "\r\n");
}

TEST(Builder, QuotedLength)
{
    EXPECT_EQ(builder_t::quoted_length(lstr_t("")), 2u);
    EXPECT_EQ(builder_t::quoted_length(lstr_t("ab")), 2u);
    EXPECT_EQ(builder_t::quoted_length(lstr_t("a b%")), 6u);
    EXPECT_EQ(builder_t::quoted_length(lstr_t("\x01")), 3u);
}

TEST(Builder, BodiesAndCompletion)
{
    std::vector<bool> done;
    {
        builder_t b{lstr_t("DATA"), true, [&](bool sent) { done.push_back(sent); }};
        b.set_body(network::impl::make_request_from_cloned_data("ab"));
        b.set_body(std::make_shared<const std::string>("cd"));
        EXPECT_EQ(b.body_size(), 4u);
        network::request_queue q = b.finish();
        EXPECT_FALSE(q.head()->has_callback());
        EXPECT_TRUE(q.tail()->has_callback());
        EXPECT_EQ(std::string(q.tail()->data(), q.tail()->size()), "\r\n");
        q.tail()->mark_sent();
        EXPECT_EQ(wire(std::move(q)), "DATA T4\r\nabcd\r\n");
    }
    EXPECT_EQ(done, std::vector<bool>{true});

    builder_t plain{lstr_t("PING"), false, [&](bool sent) { done.push_back(sent); }};
    network::request_queue q = plain.finish();
    EXPECT_TRUE(q.tail()->has_callback());
    q.clear();
    EXPECT_EQ(done, (std::vector<bool>{true, false}));

    builder_t no_body{lstr_t("PING"), false};
    EXPECT_EQ(raised([&] { no_body.set_body(std::string("x")); }), "assertion failed: has_a_body_");
    builder_t unreserved{lstr_t("PING"), false};
    EXPECT_EQ(raised([&] { unreserved.add_blank(); }), "assertion failed: !header.empty()");
}

TEST(Builder, NineDigitBodyLengthFits)
{
    static const char byte = 'x';
    builder_t b{lstr_t("BIG"), true};
    b.set_body(network::impl::make_request_from_const_data(&byte, 999999999));
    network::request_queue q = b.finish();
    EXPECT_EQ(std::string(q.head()->data(), q.head()->size()), "BIG T999999999\r\n");
    builder_t over{lstr_t("BIG"), true};
    over.set_body(network::impl::make_request_from_const_data(&byte, 1000000000));
    EXPECT_EQ(raised([&] { over.finish(); }), "assertion failed: body size below 10^9 bytes");
}
