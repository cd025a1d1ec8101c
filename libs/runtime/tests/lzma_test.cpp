#include "runtime/compress/lzma.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "runtime/crypto/hash.hpp"
#include "tool_support.hpp"

using exceptions_namespace::compress_exception;
using testing_support::quoted;
using testing_support::read_bytes;
using testing_support::run_tool;
using testing_support::sample_bytes;
using testing_support::write_bytes;

namespace {

// lzma_alone with the properties of our encoder (level 5 defaults).
const std::string lzma_alone_encode = "lzma_alone e -d24 -lc3 -lp0 -pb2 -fb32 -mfbt4 -mc32 -a1 ";

std::string compressed(const std::string& data)
{
    std::string out;
    runtime::lzma::compress(data.data(), data.size(), out);
    return out;
}

std::string expanded(const std::string& image)
{
    std::string out;
    runtime::lzma::expand(image.data(), image.size(), out);
    return out;
}

std::string header(uint64_t size)
{
    std::string h("\x5d\x00\x00\x00\x01", 5);
    for (int i = 0; i < 8; ++i)
        h += static_cast<char>(size >> (8 * i));
    return h;
}

// The text of the compress_exception raised by `f` ("" when none), and its
// reason's text when it has one.
struct raised_t {
    std::string text, reason;
};
raised_t raised(const std::function<void()>& f)
{
    try {
        f();
    } catch (const compress_exception::shell& e) {
        return {e.what(), e.impl->reason ? e.impl->reason->what() : ""};
    }
    return {};
}

class LzmaFiles : public ::testing::Test {
protected:
    testing_support::scratch_dir_t dir;
    std::string file(const std::string& name) const { return dir.file(name); }
    std::string file_with(const std::string& name, const std::string& content) const
    {
        write_bytes(file(name), content);
        return file(name);
    }
};

}  // namespace

TEST(Lzma, HeaderIsFixedPropertiesAndSize)
{
    EXPECT_EQ(compressed("").substr(0, 13), header(0));
    const std::string data = sample_bytes(70000);
    EXPECT_EQ(compressed(data).substr(0, 13), header(70000));
    EXPECT_STREQ(runtime::lzma::version(), "9.22");

    std::string out("\x01", 1);
    const size_t total = runtime::lzma::compress("abcd", 4, out);
    EXPECT_EQ(total, out.size());
    EXPECT_EQ(out.substr(1), compressed("abcd"));
}

TEST(Lzma, UnpackedSize)
{
    const std::string h = header(12345);
    EXPECT_EQ(runtime::lzma::unpacked_size(h.data(), 13), 12345u);
    EXPECT_EQ(raised([&] { runtime::lzma::unpacked_size(h.data(), 12); }).text,
              "unable to get decompressed data size, not enough data for header (12)");
}

TEST(Lzma, RoundTrips)
{
    for (size_t size : {0, 1, 4095, 4096, 4097, 65536, 300001}) {
        const std::string data = sample_bytes(size, static_cast<uint32_t>(size));
        const std::string image = compressed(data);
        EXPECT_EQ(expanded(image), data) << size;
        std::string out = "kept";
        runtime::lzma::expand(image.data(), image.size(), out);
        EXPECT_EQ(out, "kept" + data);
        // Bytes after the stream are ignored.
        EXPECT_EQ(expanded(image + "trailing garbage"), data);
    }
}

TEST(Lzma, InPlaceForms)
{
    const std::string data = sample_bytes(5000);
    std::string text = data;
    runtime::lzma::compress(text);
    EXPECT_EQ(text, compressed(data));
    std::string marked = std::string(1, '\0') + text;
    runtime::lzma::expand(text);
    runtime::lzma::expand(marked);
    EXPECT_EQ(text, data);
    EXPECT_EQ(marked, data);

    std::string empty;
    const raised_t r = raised([&] { runtime::lzma::expand(empty); });
    EXPECT_EQ(r.text, "unable to decompress data because of unable to get decompressed data size, not enough data for header (0)");
    EXPECT_EQ(r.reason, "unable to get decompressed data size, not enough data for header (0)");
}

TEST(Lzma, BrokenImagesRaise)
{
    const std::string data = sample_bytes(100000);
    const std::string image = compressed(data);

    const raised_t truncated = raised([&] { expanded(image.substr(0, image.size() / 2)); });
    EXPECT_TRUE(truncated.text.rfind("no data decompressed though some compressed data left (", 0) == 0 ||
                truncated.text.rfind("unable to decompress buffer (lzma error: ", 0) == 0)
        << truncated.text;

    std::string bad_props = image;
    bad_props[0] = static_cast<char>(0xE1);
    EXPECT_EQ(raised([&] { expanded(bad_props); }).text, "unable to set LZMA decompression properties");

    std::string corrupt = image;
    for (size_t i = 20; i < corrupt.size(); i += 97)
        corrupt[i] = static_cast<char>(~corrupt[i]);
    EXPECT_FALSE(raised([&] { expanded(corrupt); }).text.empty());

    EXPECT_EQ(raised([&] { expanded(header(4)); }).text, "no data decompressed though some compressed data left (4 bytes)");
}

TEST(Lzma, SizesOfFourGibOrMoreAreRefused)
{
    EXPECT_EQ(raised([&] { expanded(header(1ull << 32) + "xxxx"); }).text,
              "unable to decompress 4294967296 bytes: sizes of 4 GiB or more are not supported");
    EXPECT_EQ(raised([&] { expanded(header(~0ull) + "xxxx"); }).text, "unable to decompress data of unknown size");
    // Below the limit memory is reserved only as far as the input can hold.
    EXPECT_EQ(raised([&] { expanded(header(0xFFFFFFFFull) + "xxxx"); }).text.rfind("no data decompressed", 0), 0u);
}

TEST(Lzma, DictionaryLargerThanTheOutputIsNotNeeded)
{
    // A header may announce a dictionary far beyond the data; decoding needs
    // only as much as the output, so the same stream still expands.
    const std::string data = sample_bytes(50000);
    std::string image = compressed(data);
    image.replace(1, 4, "\xff\xff\xff\x7f", 4);
    EXPECT_EQ(expanded(image), data);
}

TEST_F(LzmaFiles, OurOutputDecodesWithIndependentTools)
{
    const std::string data = sample_bytes(200000);
    const std::string ours = file_with("ours.lzma", compressed(data));
    run_tool("lzma_alone d " + quoted(ours) + " " + quoted(file("by_lzma_alone")) + " 2>/dev/null");
    EXPECT_EQ(read_bytes(file("by_lzma_alone")), data);
    EXPECT_EQ(run_tool("xz --format=lzma -dc " + quoted(ours)), data);
}

TEST_F(LzmaFiles, LzmaAloneOutputDecodesWithOurs)
{
    const std::string data = sample_bytes(150000, 7);
    const std::string plain = file_with("plain", data);
    run_tool(lzma_alone_encode + quoted(plain) + " " + quoted(file("theirs.lzma")) + " 2>/dev/null");
    const std::string theirs = read_bytes(file("theirs.lzma"));
    ASSERT_GE(theirs.size(), 13u);
    EXPECT_EQ(theirs.substr(0, 13), header(data.size()));
    EXPECT_EQ(expanded(theirs), data);
    std::string out;
    runtime::lzma::expand_file(file("theirs.lzma").c_str(), out);
    EXPECT_EQ(out, data);
}

TEST_F(LzmaFiles, ExpandFileGivesDigestAndSize)
{
    const std::string data = sample_bytes(300000, 3);  // several input and output blocks
    const std::string source = file_with("in.lzma", compressed(data));
    std::string md5;
    uint32_t size = 0;
    runtime::lzma::expand_file(source.c_str(), file("out").c_str(), &md5, &size, 0640);
    EXPECT_EQ(read_bytes(file("out")), data);
    EXPECT_EQ(size, data.size());
    EXPECT_EQ(md5, run_tool("md5sum " + quoted(file("out"))).substr(0, 32));
    struct stat st{};
    ASSERT_EQ(stat(file("out").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    // Declared size 0, and no digest or size wanted.
    runtime::lzma::expand_file(file_with("empty.lzma", compressed("") + "x").c_str(), file("empty").c_str(), nullptr,
                               nullptr, 0644);
    EXPECT_EQ(read_bytes(file("empty")), "");
}

TEST_F(LzmaFiles, ExpandFileFailures)
{
    const auto to_file = [&](const std::string& source) {
        return raised([&] { runtime::lzma::expand_file(source.c_str(), file("dest").c_str(), nullptr, nullptr, 0644); });
    };
    const auto to_string = [&](const std::string& source) {
        std::string out;
        return raised([&] { runtime::lzma::expand_file(source.c_str(), out); });
    };
    const auto wrapped = [](const std::string& path, const std::string& why) {
        const std::string inner = "unable to decompress file \"" + path + "\" because of " + why;
        return "unable to decompress file \"" + path + "\" because of " + inner;
    };
    const std::string missing = file("missing");
    const std::string folder = dir.path().string();
    const std::string tiny = file_with("tiny", header(5));
    const std::string empty = file_with("empty", "");
    const std::string image = compressed(sample_bytes(200000));
    const std::string truncated = file_with("truncated", image.substr(0, image.size() - 100));
    const std::string huge = file_with("huge", header(1ull << 32) + "xxxx");
    // A good image behind a link is never read; a FIFO is never waited on.
    const std::string link = file("link");
    ASSERT_EQ(::symlink(file_with("good", image).c_str(), link.c_str()), 0);
    const std::string fifo = file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const auto& expand : {std::function<raised_t(const std::string&)>(to_file), std::function<raised_t(const std::string&)>(to_string)}) {
        EXPECT_EQ(expand(missing).text, wrapped(missing, "file open error"));
        EXPECT_EQ(expand(missing).reason, "unable to decompress file \"" + missing + "\" because of file open error");
        EXPECT_EQ(expand(folder).text, wrapped(folder, "file open error"));
        EXPECT_EQ(expand(link).text, wrapped(link, "file open error"));
        EXPECT_EQ(expand(fifo).text, wrapped(fifo, "file open error"));
        EXPECT_EQ(expand(tiny).text, wrapped(tiny, "file corrupt"));
        EXPECT_EQ(expand(empty).text, wrapped(empty, "file corrupt"));
        EXPECT_EQ(expand(truncated).text, wrapped(truncated, "no more data to feed stream"));
        EXPECT_EQ(expand(huge).text, "unable to decompress file \"" + huge +
                                         "\" because of unable to decompress 4294967296 bytes: sizes of 4 GiB or more are not supported");
    }
    // A failed expansion leaves no destination behind; the size is still told.
    uint32_t size = 0;
    EXPECT_FALSE(raised([&] { runtime::lzma::expand_file(truncated.c_str(), file("dest").c_str(), nullptr, &size, 0644); }).text.empty());
    EXPECT_EQ(size, 200000u);
    EXPECT_FALSE(std::filesystem::exists(file("dest")));
    size_t entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        entries += e.path().filename().string().rfind("dest", 0) == 0;
    EXPECT_EQ(entries, 0u);
}

// An abandoned expansion stops at the block where it is told, leaves the
// destination as it was and no temporary file beside it.
TEST_F(LzmaFiles, AbandonedExpansionLeavesNothing)
{
    const std::string source = file_with("in.lzma", compressed(sample_bytes(300000, 4)));
    const std::string dest = file_with("dest", "before");
    int asked = 0;
    const raised_t failure = raised([&] {
        runtime::lzma::expand_file(source.c_str(), dest.c_str(), nullptr, nullptr, 0644, UINT64_MAX,
                                   [&] { return ++asked == 2; });
    });
    EXPECT_EQ(failure.text, "unable to decompress file \"" + source +
                                "\" because of unable to decompress data: abandoned");
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(read_bytes(dest), "before");
    const auto listed = std::filesystem::directory_iterator(dir.path());
    EXPECT_EQ(std::distance(begin(listed), end(listed)), 2);  // in.lzma and dest
}

TEST_F(LzmaFiles, EndMarkerBeforeDeclaredSizeFails)
{
    // lzma_alone's stream with an end marker, under a header that claims more.
    const std::string data = sample_bytes(1000);
    const std::string plain = file_with("plain", data);
    run_tool(lzma_alone_encode + "-eos " + quoted(plain) + " " + quoted(file("eos.lzma")) + " 2>/dev/null");
    std::string image = read_bytes(file("eos.lzma"));
    ASSERT_GE(image.size(), 13u);
    image.replace(5, 8, header(5000).substr(5));
    const std::string source = file_with("claims_more.lzma", image);
    std::string out;
    EXPECT_EQ(raised([&] { runtime::lzma::expand_file(source.c_str(), out); }).text,
              "unable to decompress file \"" + source + "\" because of unable to decompress file \"" + source +
                  "\" because of file corrupt");
    EXPECT_EQ(raised([&] { expanded(image); }).text, "no data decompressed though some compressed data left (4000 bytes)");
}

TEST_F(LzmaFiles, UnknownSizeStreamsOfTheLzmaTool)
{
    // The lzma tool writes the size field as all ones and ends the stream
    // with its end marker; the file forms expand to the marker.
    const std::string data = sample_bytes(300000, 5);
    const std::string plain = file_with("plain", data);
    const std::string image = run_tool("lzma -9 -c " + quoted(plain));
    ASSERT_GE(image.size(), 13u);
    ASSERT_EQ(image.substr(5, 8), std::string(8, '\xff'));
    const std::string nothing = run_tool("lzma -9 -c < /dev/null");
    ASSERT_EQ(nothing.substr(5, 8), std::string(8, '\xff'));
    std::string damaged = image;
    damaged[damaged.size() / 2] ^= 0x55;
    const auto failed = [&](const std::string& why) { return "because of " + why; };
    const struct {
        const char* what;
        std::string image, data, failure;
    } cases[] = {
        {"lzma -9", image, data, ""},
        {"empty", nothing, "", ""},
        {"bytes after the end marker", image + "trailing", data, ""},
        {"truncated in the end marker", image.substr(0, image.size() - 3), "", failed("no more data to feed stream")},
        {"damaged", damaged, "", failed("unable to decompress buffer (lzma error: 1)")},
    };
    for (const auto& c : cases) {
        const std::string source = file_with("in.lzma", c.image);
        std::string out, md5;
        uint32_t size = 1;
        const raised_t to_string = raised([&] { runtime::lzma::expand_file(source.c_str(), out); });
        const raised_t to_file = raised(
            [&] { runtime::lzma::expand_file(source.c_str(), file("out").c_str(), &md5, &size, 0644); });
        if (!c.failure.empty()) {
            EXPECT_NE(to_string.text.find(c.failure), std::string::npos) << c.what << ": " << to_string.text;
            EXPECT_NE(to_file.text.find(c.failure), std::string::npos) << c.what << ": " << to_file.text;
            EXPECT_FALSE(std::filesystem::exists(file("out"))) << c.what;
            continue;
        }
        EXPECT_EQ(to_string.text + to_file.text, "") << c.what;
        EXPECT_EQ(out, c.data) << c.what;
        EXPECT_EQ(read_bytes(file("out")), c.data) << c.what;
        EXPECT_EQ(size, c.data.size()) << c.what;
        EXPECT_EQ(md5, run_tool("md5sum " + quoted(file("out"))).substr(0, 32)) << c.what;
        std::filesystem::remove(file("out"));
    }
    // The buffer forms keep refusing it.
    EXPECT_EQ(raised([&] { expanded(image); }).text, "unable to decompress data of unknown size");
}

TEST_F(LzmaFiles, CompressFileForms)
{
    const std::string data = sample_bytes(100000, 9);
    const std::string source = file_with("source", data);
    runtime::lzma::compress_file(source.c_str(), file("packed").c_str());
    EXPECT_EQ(run_tool("xz --format=lzma -dc " + quoted(file("packed"))), data);
    runtime::lzma::compress_to_file(data.data(), data.size(), file("packed2").c_str());
    EXPECT_EQ(read_bytes(file("packed2")), read_bytes(file("packed")));

    const std::string folder = dir.path().string();
    EXPECT_EQ(raised([&] { runtime::lzma::compress_file(folder.c_str(), file("x").c_str()); }).text,
              "unable to compress file \"" + folder + "\" because of unable to compress file \"" + folder +
                  "\" because of its a directory");
    const std::string missing = file("missing");
    EXPECT_EQ(raised([&] { runtime::lzma::compress_file(missing.c_str(), file("x").c_str()); }).reason,
              "unable to compress file \"" + missing + "\" because of file not exists");
}
