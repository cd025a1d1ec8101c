// The SFTP packet writer and field parsers: wire bytes of packets, strings and
// ATTRS, resumption across pieces, and refusal of fields past the packet's
// end or longer than the string cap before their bytes are waited for.
#include <gtest/gtest.h>

#include <string>

#include "proto/sftp/errors.hpp"
#include "proto/sftp/field_parser.hpp"
#include "proto/sftp/packet_writer.hpp"
#include "raised.hpp"

using namespace network::proto::sftp;
using commands::attributes_parser_t;
using commands::parser_t;
namespace field = commands::field;
using runtime::lstr_t;

namespace {

std::string bytes(network::request_queue&& q)
{
    std::string out;
    q.copy_to(out);
    return out;
}

std::string be32(uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }
std::string be64(uint64_t v) { return be32(uint32_t(v >> 32)) + be32(uint32_t(v)); }
std::string str(const std::string& s) { return be32(uint32_t(s.size())) + s; }

}  // namespace

TEST(SftpWriter, PacketForms)
{
    {
        packet_writer_t w(packet::version);
        EXPECT_EQ(bytes(w.finish()), std::string("\0\0\0\1\2", 5)) << "no fields: length 1 and the type";
    }
    {
        packet_writer_t w(packet::handle);
        w.begin(4 + packet_writer_t::string_size(""));
        w.add_uint32(7);
        w.add_string("");
        EXPECT_EQ(bytes(w.finish()), be32(9) + "\x66" + be32(7) + be32(0)) << "an empty string is four zero bytes";
    }
    {
        // The client's form: the id is filled in after the fields.
        packet_writer_t w(packet::close, true);
        w.begin(packet_writer_t::string_size("3"));
        w.add_string("3");
        w.set_id(0x01020304);
        EXPECT_EQ(bytes(w.finish()), be32(10) + "\x04" + be32(0x01020304) + str("3"));
    }
    {
        packet_writer_t w(packet::close, true);
        w.begin(0);
        EXPECT_NE(raised([&] { w.finish(); }).find("id must be set before serializing"), std::string::npos);
    }
    {
        packet_writer_t w(packet::status);
        w.begin(2);
        EXPECT_NE(raised([&] { w.add_uint32(1); }), "<nothing raised>") << "a field beyond its reserved room";
    }
}

TEST(SftpWriter, AttributesAndNameEntries)
{
    struct row_t {
        const char* what;
        attributes_t attrs;
        std::string wire;
    };
    attributes_t uid_only;
    uid_only.uid = 5, uid_only.has_uid = true;
    attributes_t mtime_only;
    mtime_only.mtime = 5, mtime_only.has_mtime = true;
    attributes_t all;
    all.set_size(0x0102030405060708ull);
    all.uid = 1, all.gid = 2, all.has_uid = all.has_gid = true;
    all.set_permissions(0100644);
    all.set_times(10, 20);
    all.extensions = {{"a", "bc"}};
    const row_t rows[] = {
        {"nothing", {}, be32(0)},
        {"uid without gid", uid_only, be32(0)},
        {"mtime without atime", mtime_only, be32(0)},
        {"every field", all,
         be32(0x8000000f) + be64(0x0102030405060708ull) + be32(1) + be32(2) + be32(0100644) + be32(10) + be32(20) +
             be32(1) + str("a") + str("bc")},
    };
    for (const auto& row : rows) {
        packet_writer_t w(packet::attrs);
        EXPECT_EQ(packet_writer_t::attributes_size(row.attrs), row.wire.size()) << row.what;
        w.begin(packet_writer_t::attributes_size(row.attrs));
        w.add_attributes(row.attrs);
        EXPECT_EQ(bytes(w.finish()).substr(5), row.wire) << row.what;
    }
    name_t entry{all, "f", "-rw- f"};
    packet_writer_t w(packet::name);
    w.begin(4);
    w.add_uint32(1);
    w.reserve(packet_writer_t::name_size(entry));
    w.add_name_entry(entry);
    const std::string wire = bytes(w.finish());
    EXPECT_EQ(wire.substr(9), str("f") + str("-rw- f") + rows[3].wire);
    EXPECT_EQ(wire.substr(0, 4), be32(uint32_t(wire.size() - 4)));
}

TEST(SftpParser, ReadsFieldsWholeOrOneByteAtATime)
{
    const std::string attrs = be32(0x8000000f) + be64(77) + be32(1) + be32(2) + be32(0755) + be32(10) + be32(20) +
                              be32(2) + str("n1") + str("d1") + str("n2") + str("");
    const std::string body = be32(9) + str("/a/b") + be64(1ull << 40) + attrs;
    for (const size_t step : {body.size(), size_t(1), size_t(3)}) {
        packet_context_t context{packet::open, uint32_t(body.size())};
        parser_t fields(context, {field::u32, field::string, field::u64});
        attributes_parser_t attributes(context);
        std::string pending;
        bool done = false;
        for (size_t at = 0; at < body.size() && !done; at += step) {
            pending += body.substr(at, step);
            lstr_t data(pending);
            done = fields.parse(data) && attributes.parse(data);
            pending.erase(0, pending.size() - data.size());
        }
        ASSERT_TRUE(done) << "pieces of " << step;
        EXPECT_TRUE(pending.empty());
        EXPECT_EQ(context.remaining, 0u);
        EXPECT_EQ(fields.u32(0), 9u);
        EXPECT_EQ(fields.string(1), "/a/b");
        EXPECT_EQ(fields.u64(2), 1ull << 40);
        const attributes_t& a = attributes.attributes();
        EXPECT_TRUE(a.has_size && a.has_uid && a.has_gid && a.has_permissions && a.has_atime && a.has_mtime);
        EXPECT_EQ(a.size, 77u);
        EXPECT_EQ(a.gid, 2u);
        EXPECT_EQ(a.mtime, 20u);
        ASSERT_EQ(a.extensions.size(), 2u);
        EXPECT_EQ(a.extensions[1], attributes_t::extension_t("n2", ""));
    }
}

TEST(SftpParser, FlagsZeroAndUnknownBitsCompleteAtOnce)
{
    const std::string wire = be32(0x00000070) + "rest";
    packet_context_t context{packet::mkdir, 8};
    attributes_parser_t parser(context);
    lstr_t data(wire);
    EXPECT_TRUE(parser.parse(data));
    EXPECT_EQ(data.size(), 4u);
    EXPECT_EQ(parser.attributes().flags(), 0u);
}

TEST(SftpParser, RefusesFieldsPastThePacketOrTheCap)
{
    struct row_t {
        const char* what;
        uint32_t remaining;
        std::vector<uint8_t> meta;
        std::string wire;
        bool attrs;
    };
    const row_t rows[] = {
        {"number with the packet used up", 0, {field::u32}, "", false},
        {"number longer than the packet", 6, {field::u32, field::u64}, be32(1) + be32(0), false},
        {"string past the packet's end, bytes not there yet", 20, {field::string}, be32(17), false},
        {"string of 4 GiB", 0xFFFFFFFF, {field::string}, be32(0xFFFFFFFF), false},
        {"string one past the cap", 0xFFFFFFFF, {field::string}, be32(max_string_length + 1), false},
        {"ATTRS fields past the end", 8, {}, be32(attributes_t::f_size), true},
        {"ATTRS with more extension pairs than bytes",
         100,
         {},
         be32(attributes_t::f_extended) + be32(0x10000000),
         true},
    };
    for (const auto& row : rows) {
        packet_context_t context{packet::write, row.remaining};
        lstr_t data(row.wire);
        const std::string text = raised<network::proto::sftp::exceptions_namespace::bad_message::shell>([&] {
            if (row.attrs) {
                attributes_parser_t(context).parse(data);
            } else {
                parser_t(context, row.meta).parse(data);
            }
        });
        EXPECT_EQ(text, "unexpected end of packet #6") << row.what;
    }
    // The cap itself is accepted.
    const std::string longest = str(std::string(max_string_length, 'x'));
    packet_context_t context{packet::write, uint32_t(longest.size())};
    parser_t parser(context, {field::string});
    lstr_t data(longest);
    EXPECT_TRUE(parser.parse(data));
    EXPECT_EQ(parser.string(0).size(), max_string_length);
}

TEST(SftpParser, AccessChecksAndClear)
{
    packet_context_t context{packet::close, 8};
    parser_t parser(context, {field::u32, field::u32});
    const std::string wire = be32(1) + be32(2);
    lstr_t data(wire);
    ASSERT_TRUE(parser.parse(data));
    EXPECT_NE(raised([&] { parser.u64(0); }).find("meta type mismatch"), std::string::npos);
    EXPECT_NE(raised([&] { parser.u32(2); }).find("index out of meta"), std::string::npos);
    EXPECT_NE(raised([&] { parser_t(context, {}); }).find("parser cannot be empty"), std::string::npos);
    EXPECT_NE(raised([&] { parser_t(context, {7}).parse(data); }), "<nothing raised>");
    parser.clear();
    EXPECT_FALSE(parser.complete());
}
