#include "runtime/archive/zrvar.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <openssl/sha.h>

#include "runtime/errors/errno_text.hpp"

#include "raised.hpp"
#include "temp_dir.hpp"

using runtime::zrvar::ar_t;
using zar_error = runtime::zrvar::error_t;

namespace {

std::string sha1_of(const std::string& data)
{
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
    return std::string(reinterpret_cast<char*>(digest), sizeof digest);
}

std::string hex_bytes(const std::string& hex)
{
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

struct record_t {
    uint8_t type;
    uint64_t offset;  // of the payload
    uint64_t length;
};

// The records of an archive image, from behind the magic to the end record.
std::vector<record_t> records_of(const std::string& image)
{
    std::vector<record_t> out;
    size_t at = runtime::zrvar::magic_size;
    while (at < image.size()) {
        uint64_t length = 0;
        const size_t n =
            runtime::zrvar::decode_number(length, reinterpret_cast<const uint8_t*>(image.data() + at), image.size() - at);
        if (!n)
            break;
        const auto type = static_cast<uint8_t>(image[at + n]);
        out.push_back({type, at + n + 1, length});
        if (type == runtime::zrvar::rec_eof)
            break;
        at += n + 1 + length;
    }
    return out;
}

// Offset of the record's length number.
uint64_t start(const record_t& r)
{
    uint8_t buffer[runtime::zrvar::max_number_size];
    return r.offset - 1 - runtime::zrvar::encode_number(r.length, buffer);
}

std::string types_of(const std::vector<record_t>& records)
{
    std::string out;
    for (const auto& r : records)
        out += static_cast<char>('0' + r.type);
    return out;
}

// An error_t's code and text, or -1 and "<nothing thrown>".
std::pair<int, std::string> thrown(const std::function<void()>& f)
{
    try {
        f();
    } catch (const zar_error& e) {
        return {e.code, e.text};
    }
    return {-1, "<nothing thrown>"};
}

struct entry_t {
    std::string name;
    uint32_t flags;
    uint64_t stored, size;
    std::string digest;
    uint64_t position;
    uint32_t mode;
};

struct walk_t {
    std::vector<entry_t> entries;
    std::vector<std::string> data;
    std::string signature;
    bool result = false;
};

walk_t walk(ar_t& ar, bool check, bool with_data = true)
{
    walk_t w;
    w.result = ar.read(
        [&](const std::string& name, const uint32_t& flags, const uint64_t& stored, const uint64_t& size,
            const uint8_t* const& digest, const uint32_t& digest_len, const uint64_t& position, const uint32_t& mode) {
            w.entries.push_back({name, flags, stored, size, std::string(reinterpret_cast<const char*>(digest), digest_len),
                                 position, mode});
        },
        check,
        with_data ? ar_t::data_func([&](const void* p, size_t n) { w.data.emplace_back(static_cast<const char*>(p), n); })
                  : ar_t::data_func(),
        [&](const void* p, size_t n) { w.signature.assign(static_cast<const char*>(p), n); });
    return w;
}

class Zrvar : public ::testing::Test {
protected:
    temp_dir_t dir;
    std::string archive = dir / "a.zar";

    std::string file(const std::string& name, const std::string& content)
    {
        const std::string path = dir / name;
        put_file(path, content);
        return path;
    }
    // Adds the file uncompressed; the result code (1 for a back reference).
    static unsigned add_stored(ar_t& ar, const std::string& path)
    {
        unsigned result = 99;
        ar.add_file(path, std::filesystem::file_size(path), 9, false, true, false, false, false, &result);
        return result;
    }
    void create_with(const std::string& source)
    {
        ar_t ar(archive, false);
        ASSERT_TRUE(ar.create());
        add_stored(ar, source);
    }
};

}  // namespace

TEST(ZrvarFormat, NamesAndLzmaProperties)
{
    const char* types[] = {"eof", "header", "data", "hash", "backref", "compression", "unknown"};
    for (uint8_t t = 0; t < 7; ++t)
        EXPECT_STREQ(runtime::zrvar::record_type_name(t), types[t]);
    EXPECT_STREQ(runtime::zrvar::record_type_name(200), "unknown");
    EXPECT_STREQ(runtime::zrvar::reader_state_name(0), "hdr_eof");
    EXPECT_STREQ(runtime::zrvar::reader_state_name(1), "data_hash");
    EXPECT_STREQ(runtime::zrvar::reader_state_name(2), "ref_data_hash");
    EXPECT_STREQ(runtime::zrvar::reader_state_name(3), "unknown");
    std::string header;
    runtime::zrvar::make_lzma_header(header, 0x0102030405060708ull);
    EXPECT_EQ(header, hex_bytes("5d000000010807060504030201"));
    EXPECT_STREQ(ar_t::hash_name(), "SHA1");
}

TEST_F(Zrvar, EmptyArchiveIsTheFixed126Bytes)
{
    {
        ar_t ar(dir / "empty", false);
        EXPECT_EQ(ar.path(), dir / "empty.zar");
        ASSERT_TRUE(ar.create());
        ar.close();
        EXPECT_TRUE(ar.exists());
        EXPECT_EQ(ar.ratio(), 0u);
    }
    const std::string magic(reinterpret_cast<const char*>(runtime::zrvar::magic), 20);
    const std::string expected = magic + hex_bytes("5400") + sha1_of("") + std::string(64, '\0') +
                                 std::string(magic.rbegin(), magic.rend());
    EXPECT_EQ(get_file(dir / "empty.zar"), expected);
    EXPECT_EQ(ar_t(dir / "x.bin", false).path(), dir / "x.bin");
}

TEST_F(Zrvar, DuplicateContentBecomesABackReference)
{
    // Short names keep the first copy within the bytes the new archive had on
    // disk; long ones leave it in what the stream still buffers.
    for (const std::string& prefix : {std::string(), std::string(200, 'n')}) {
        SCOPED_TRACE(prefix.size());
        const std::string one = file(prefix + "one", "12345"), two = file(prefix + "two", "12345");
        for (const bool no_dedup : {false, true}) {
            ar_t ar(archive, no_dedup);
            ASSERT_TRUE(ar.create());
            unsigned result = 99;
            ar.add_file(one, 5, 9, false, true, false, false, false, &result);
            EXPECT_EQ(result, 0u);
            const unsigned percent = ar.add_file(two, 5, 9, false, true, false, false, false, &result);
            ar.close();
            const std::string image = get_file(archive);
            const auto records = records_of(image);
            if (no_dedup) {
                EXPECT_EQ(types_of(records), "15231523" "0");
                continue;
            }
            EXPECT_EQ(result, 1u);
            EXPECT_EQ(percent, 0u);
            ASSERT_EQ(types_of(records), "1523" "14" "0");
            // The number names the position right after the first header record.
            const uint64_t first_content = records[1].offset - 2;
            uint64_t target = 0;
            runtime::zrvar::decode_number(target, reinterpret_cast<const uint8_t*>(image.data() + records[5].offset),
                                          records[5].length);
            EXPECT_EQ(target, first_content);
            EXPECT_EQ(target, records[0].offset + records[0].length);
        }
    }
}

TEST_F(Zrvar, CompressionChoice)
{
    std::string big((5u << 20) / 2, '\0');
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 7 + i / 4096);
    std::string words;
    for (int i = 0; i < 200; ++i)
        words += "the quick brown fox jumps over the lazy dog ";
    struct {
        std::string content;
        bool text, lzma, brotli;
        unsigned mode;
        const char* records;
    } cases[] = {
        {"0123456789", true, false, true, 0, "1523"},   // brotli output is not smaller
        {words, true, true, true, 2, "123"},             // text prefers brotli, no compression record
        {words, false, true, true, 3, "1523"},           // binary prefers LZMA
        {words, false, false, true, 2, "123"},
        {words, true, false, false, 0, "1523"},
        {big, false, false, false, 0, "152223"},         // cut into 1 MiB blocks
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.records) + " mode " + std::to_string(c.mode));
        const std::string src = file("src", c.content);
        ar_t ar(archive, false);
        ASSERT_TRUE(ar.create());
        unsigned result = 99;
        const unsigned percent = ar.add_file(src, c.content.size(), 9, c.text, true, false, c.lzma, c.brotli, &result);
        EXPECT_EQ(result, c.mode);
        const uint64_t ratio = ar.ratio();
        ar.close();
        const std::string image = get_file(archive);
        auto records = records_of(image);
        ASSERT_EQ(types_of(records), std::string(c.records) + "0");
        uint64_t stored = 0;
        for (const auto& r : records)
            if (r.type == runtime::zrvar::rec_data) {
                EXPECT_LE(r.length, runtime::zrvar::block_size);
                stored += r.length;
            }
        if (c.mode == 0) {
            EXPECT_EQ(stored, c.content.size());
        } else {
            EXPECT_LT(stored, c.content.size());
        }
        if (c.content.size() > runtime::zrvar::block_size) {
            EXPECT_EQ(records[2].length, runtime::zrvar::block_size);
        }
        EXPECT_EQ(percent, stored * 100 / c.content.size());
        EXPECT_EQ(ratio, stored * 100 / c.content.size());
        if (c.mode == 3) {  // stored without the 13-byte LZMA header
            std::string packed = image.substr(records[2].offset, records[2].length);
            EXPECT_NE(packed.substr(0, 5), runtime::zrvar::lzma_props());
        }
        ar_t in(archive, false);
        ASSERT_TRUE(in.open(true));
        const walk_t w = walk(in, true);
        EXPECT_TRUE(w.result);
        ASSERT_EQ(w.data.size(), 1u);
        EXPECT_TRUE(w.data[0] == c.content);
        EXPECT_EQ(w.entries.at(0).flags, 1u);
        EXPECT_EQ(w.entries[0].mode, c.mode);
        EXPECT_EQ(w.entries[0].stored, stored);
    }
}

TEST_F(Zrvar, EntriesWithoutContent)
{
    ar_t ar(archive, false);
    ASSERT_TRUE(ar.create());
    unsigned result = 99;
    EXPECT_EQ(ar.add_file(dir / "missing", 0, 9, false, true, false, true, true, &result), 0u);
    EXPECT_EQ(result, 0u);
    EXPECT_EQ(ar.add_file("some/Dir", 0, 9, false, false, true, true, true, &result), 0u);
    ar.close();
    EXPECT_EQ(types_of(records_of(get_file(archive))), "110");
    ASSERT_TRUE(ar.open(true));
    const walk_t w = walk(ar, true);
    EXPECT_TRUE(w.result);
    ASSERT_EQ(w.entries.size(), 2u);
    EXPECT_EQ(w.entries[0].flags, 1u);
    EXPECT_EQ(w.entries[1].name, "some/dir");  // stored lower-cased
    EXPECT_EQ(w.entries[1].flags, 0u);
    EXPECT_EQ(w.entries[1].digest, std::string(20, '\0'));
    EXPECT_EQ(w.entries[1].mode, 2u);
    EXPECT_TRUE(w.data.empty());
}

TEST_F(Zrvar, UnreadableSourceFails)
{
    ar_t ar(archive, false);
    ASSERT_TRUE(ar.create());
    const auto [code, text] = thrown([&] { ar.add_file(dir / "missing", 3, 9, false, true, false, true, true, nullptr); });
    EXPECT_EQ(code, 7);
    EXPECT_NE(text.find("missing"), std::string::npos) << text;
}

TEST_F(Zrvar, SignatureArea)
{
    const std::string src = file("src", "signed content");
    ar_t ar(archive, false);
    ASSERT_TRUE(ar.create());
    ar.add_file(src, 14, 9, false, true, false, false, false, nullptr);
    ar.close();
    const std::string before = get_file(archive);
    EXPECT_EQ(before.substr(before.size() - 84, 64), std::string(64, '\0'));
    const std::string sig(64, 'S');
    ASSERT_TRUE(ar.open(false));
    EXPECT_EQ(thrown([&] { ar.write_signature(sig.data(), 63); }),
              std::make_pair(12, std::string("invalid signature length 63, must be 64")));
    ar.close();
    EXPECT_EQ(get_file(archive), before);

    ASSERT_TRUE(ar.open(false));
    ar.write_signature(sig.data(), sig.size());
    ar.close();
    const std::string after = get_file(archive);
    EXPECT_EQ(after.size(), before.size());
    EXPECT_EQ(after.substr(after.size() - 84, 64), sig);
    ASSERT_TRUE(ar.open(true));
    const walk_t w = walk(ar, true);
    EXPECT_TRUE(w.result);
    EXPECT_EQ(w.signature, sig);
}

TEST_F(Zrvar, ReadsAnIndependentlyBuiltArchive)
{
    const std::string fixture = dir / "fixture.zar";
    ASSERT_EQ(run("python3 " TEST_SOURCE_ROOT "/libs/runtime/tests/zar_fixture.py " + fixture), 0);
    ar_t ar(fixture, false);
    ASSERT_TRUE(ar.open(true));
    testing::internal::CaptureStderr();
    const walk_t w = walk(ar, true);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(w.result);
    EXPECT_NE(log.find(fixture + ": skip dot parts in \"docs//a/./b/../c.txt\" path, use \"docs/a/b/c.txt\" instead"),
              std::string::npos)
        << log;
    ASSERT_EQ(w.entries.size(), 4u);
    const entry_t& first = w.entries[0];
    EXPECT_EQ(first.name, "docs/a/b/c.txt");
    EXPECT_EQ(first.flags, 1u);
    EXPECT_EQ(first.size, 5u);
    EXPECT_EQ(first.stored, 5u);
    EXPECT_EQ(first.mode, 0u);
    EXPECT_EQ(first.digest, sha1_of("hello"));
    const entry_t& copy = w.entries[1];
    EXPECT_EQ(copy.name, "copy");
    EXPECT_EQ(copy.flags, 3u);
    EXPECT_EQ(copy.position, first.position);
    EXPECT_EQ(copy.digest, first.digest);
    EXPECT_EQ(copy.stored, 1u);  // the back reference's number
    EXPECT_EQ(w.entries[2].name, "dir");
    EXPECT_EQ(w.entries[2].flags, 0u);
    EXPECT_EQ(w.entries[3].mode, 2u);
    ASSERT_EQ(w.data.size(), 3u);
    EXPECT_EQ(w.data[0], "hello");
    EXPECT_EQ(w.data[1], "hello");
    EXPECT_EQ(w.data[2].substr(0, 12), "brotli text ");

    std::string out(5, '\0'), digest;
    ar.extract(out.data(), 5, copy.position, &digest);
    EXPECT_EQ(out, "hello");
    EXPECT_EQ(digest, sha1_of("hello"));
    std::string text(w.entries[3].size, '\0');
    ar.extract(text.data(), text.size(), w.entries[3].position, nullptr);
    EXPECT_EQ(text, w.data[2]);
    EXPECT_EQ(thrown([&] { ar.extract(out.data(), 4, first.position, nullptr); }),
              std::make_pair(7, fixture + ": extracted too much data"));
    EXPECT_EQ(thrown([&] { ar.extract(text.data(), text.size() - 1, w.entries[3].position, nullptr); }),
              std::make_pair(7, fixture + ": file hash mismatch"));

}

TEST_F(Zrvar, NameCleaning)
{
    file("src", "x");
    struct {
        std::string stored;  // also the local file's path
        std::string reported;
        bool warning;
    } cases[] = {
        {dir.path() + "//src", dir.path() + "/src", false},
        {dir.path() + "/./x/../src", (dir.path() + "/x/src").substr(1), true},
    };
    for (const auto& c : cases) {
        if (c.warning)
            std::filesystem::create_directory(dir / "x");
        ar_t ar(archive, false);
        ASSERT_TRUE(ar.create());
        ar.add_file(c.stored, 1, 9, false, true, false, false, false, nullptr);
        ar.close();
        ASSERT_TRUE(ar.open(true));
        testing::internal::CaptureStderr();
        const walk_t w = walk(ar, false, false);
        const std::string log = testing::internal::GetCapturedStderr();
        ASSERT_EQ(w.entries.size(), 1u);
        EXPECT_EQ(w.entries[0].name, c.reported);
        EXPECT_EQ(log.find("skip dot parts") != std::string::npos, c.warning) << log;
        ar.close();
    }
}

TEST_F(Zrvar, VerificationFlagsAndFailures)
{
    const std::string a = file("a", std::string(300, 'a')), b = file("b", "bbbbbbbbbb");
    ar_t ar(archive, false);
    ASSERT_TRUE(ar.create());
    ar.add_file(a, 300, 9, false, true, false, false, false, nullptr);
    ar.add_file(b, 10, 9, false, true, false, false, false, nullptr);
    ar.close();
    const std::string image = get_file(archive);
    const auto records = records_of(image);
    ASSERT_EQ(types_of(records), "152315230");

    auto with = [&](const std::function<void(std::string&)>& change) {
        std::string copy = image;
        change(copy);
        put_file(archive, copy);
    };
    // A flipped content byte: flag bit 31 for that entry only, the walk goes on.
    with([&](std::string& s) { s[records[6].offset + 3] ^= 1; });
    ASSERT_TRUE(ar.open(true));
    walk_t w = walk(ar, true);
    EXPECT_TRUE(w.result);
    ASSERT_EQ(w.entries.size(), 2u);
    EXPECT_EQ(w.entries[0].flags, 1u);
    EXPECT_EQ(w.entries[1].flags, 0x80000001u);
    std::string out(10, '\0');
    EXPECT_EQ(thrown([&] { ar.extract(out.data(), 10, w.entries[1].position, nullptr); }),
              std::make_pair(7, archive + ": file hash mismatch"));
    ar.close();

    // Reader-only flag bits in a stored header are not taken for the reader's.
    with([&](std::string& s) { s[records[4].offset] = 0x13; });
    ASSERT_TRUE(ar.open(true));
    w = walk(ar, false);
    EXPECT_TRUE(w.result);
    ASSERT_EQ(w.entries.size(), 2u);
    EXPECT_EQ(w.entries[1].flags, 0x11u);
    ar.close();

    // A changed header: the header digest fails at the end record.
    with([&](std::string& s) { s[records[4].offset] = 0; });
    ASSERT_TRUE(ar.open(true));
    EXPECT_FALSE(walk(ar, true).result);
    ar.close();
    ASSERT_TRUE(ar.open(true));
    EXPECT_TRUE(walk(ar, false).result);  // without check the walk accepts it
    ar.close();

    struct {
        const char* what;
        std::function<void(std::string&)> change;
        std::string error;
    } cases[] = {
        {"header after a header with size", [&](std::string& s) { s.erase(start(records[1]), start(records[4]) - start(records[1])); },
         ": unexpected record 'header' (type=1)"},
        {"data between entries", [&](std::string& s) { s.erase(start(records[0]), start(records[2]) - start(records[0])); },
         ": unexpected record 'data' (type=2)"},
        // A payload longer than the rest of the file fails as a short read.
        {"forged header length", [&](std::string& s) { s.replace(start(records[0]), 1, hex_bytes("8fffffff7f")); },
         ": read error: " + runtime::errno_text(0)},
        {"forged data length", [&](std::string& s) { s.replace(start(records[6]), 1, hex_bytes("8fffffff7f")); },
         ": read error: " + runtime::errno_text(0)},
        // The file ends where the next record's length number should begin.
        {"header running to the end of the file",
         [&](std::string& s) {
             uint8_t number[runtime::zrvar::max_number_size];
             const size_t n = runtime::zrvar::encode_number(s.size() - records[0].offset, number);
             s.replace(start(records[0]), records[0].offset - 1 - start(records[0]),
                       std::string(reinterpret_cast<const char*>(number), n));
         },
         ": read error: premature end-of-file"},
        {"overlong number", [&](std::string& s) { s.replace(start(records[0]), 1, std::string(10, '\xff')); },
         ": read error: too long number"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        with(c.change);
        ASSERT_TRUE(ar.open(true));
        EXPECT_EQ(thrown([&] { walk(ar, true); }), std::make_pair(7, archive + c.error));
        ar.close();
    }

    // Compression record with an unknown mode: raised when the content is verified.
    with([&](std::string& s) { s[records[1].offset] = 1; });
    ASSERT_TRUE(ar.open(true));
    EXPECT_EQ(raised<exceptions_namespace::zrvar_exception::shell>([&] { walk(ar, true); }), "unknown compression 1");
    ar.close();
    ASSERT_TRUE(ar.open(true));
    EXPECT_TRUE(ar.read({}, false, {}, {}));  // nothing expanded, nothing checked
}

TEST_F(Zrvar, OpenChecksMagicAndTail)
{
    ar_t empty(archive, false);
    ASSERT_TRUE(empty.create());
    empty.close();
    const std::string image = get_file(archive);
    ar_t ar(archive, false);

    put_file(archive, image.substr(0, 19));
    EXPECT_FALSE(ar.open(true));
    ar.close();
    put_file(archive, image.substr(0, 20));
    EXPECT_FALSE(ar.open(true));
    ar.close();
    struct {
        size_t at;
        const char* error;
    } cases[] = {{0, ": invalid structure"}, {20, ": invalid structure, error 1"}, {21, ": invalid structure, error 2"},
                 {125, ": invalid structure, error 3"}};
    for (const auto& c : cases) {
        std::string copy = image;
        copy[c.at] ^= 0x40;
        put_file(archive, copy);
        EXPECT_EQ(thrown([&] { ar.open(true); }), std::make_pair(1, archive + c.error));
        ar.close();
    }
    put_file(archive, image);
    ASSERT_TRUE(ar.open(true));
    const walk_t w = walk(ar, true);
    EXPECT_TRUE(w.result);
    EXPECT_TRUE(w.entries.empty());
    EXPECT_EQ(w.signature, std::string(64, '\0'));
    std::string empty_out;
    ar.extract(empty_out.data(), 0, 12345, nullptr);  // size 0: nothing read
}

TEST_F(Zrvar, AppendingKeepsTheIndexAndTheHeaderDigest)
{
    create_with(file("a", "first content"));
    ar_t ar(archive, false);
    ASSERT_TRUE(ar.open(false));
    ar.load_index();
    EXPECT_EQ(add_stored(ar, file("b", "first content")), 1u);
    EXPECT_EQ(add_stored(ar, file("c", "other")), 0u);
    ar.close();
    ASSERT_TRUE(ar.open(true));
    const walk_t w = walk(ar, true);
    EXPECT_TRUE(w.result);
    ASSERT_EQ(w.entries.size(), 3u);
    EXPECT_EQ(w.entries[1].flags, 3u);
    EXPECT_EQ(w.data, (std::vector<std::string>{"first content", "first content", "other"}));
}

TEST_F(Zrvar, EqualDigestOverOtherBytesIsStoredInFull)
{
    // The stored entry claims the digest of "BBBBB" over the bytes "AAAAA".
    create_with(file("a", "AAAAA"));
    std::string image = get_file(archive);
    const auto records = records_of(image);
    image.replace(records[3].offset, 20, sha1_of("BBBBB"));
    put_file(archive, image);

    ar_t ar(archive, false);
    ASSERT_TRUE(ar.open(false));
    ar.load_index();
    EXPECT_EQ(add_stored(ar, file("b", "BBBBB")), 0u);
    ar.close();
    ASSERT_TRUE(ar.open(true));
    const walk_t w = walk(ar, false);
    ASSERT_EQ(w.data.size(), 2u);
    EXPECT_EQ(w.data[1], "BBBBB");
}

TEST_F(Zrvar, DebugLinesOnlyWhenSwitchedOn)
{
    const std::string src = file("src", "debug me");
    testing::internal::CaptureStderr();
    runtime::zrvar::debug = true;
    {
        ar_t ar(archive, false);
        ASSERT_TRUE(ar.create());
        ar.add_file(src, 8, 9, false, true, false, true, false, nullptr);
    }
    runtime::zrvar::debug = false;
    {
        ar_t ar(archive, false);
        ASSERT_TRUE(ar.open(true));
        walk(ar, true);
    }
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("zar: ctor"), std::string::npos);
    EXPECT_NE(log.find("zar: lzma   pack "), std::string::npos);
    EXPECT_NE(log.find("zar: closed"), std::string::npos);
    EXPECT_EQ(log.find("zar: opening"), std::string::npos);
}
