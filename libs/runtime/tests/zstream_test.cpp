#include "runtime/compress/zstream.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include "test_regex.hpp"
#include <type_traits>

#include "runtime/compress/brotli.hpp"
#include "runtime/errors/errno_text.hpp"
#include "runtime/errors/exceptions.hpp"
#include "log_capture.hpp"
#include "raised.hpp"
#include "temp_dir.hpp"

using runtime::z_stream_t;
using namespace exceptions_namespace;

namespace {


std::string sample_text()
{
    std::string text;
    for (int i = 0; i < 20000; ++i)
        text += "line " + std::to_string(i * 7919 % 1000) + " of the sample\n";
    return text;
}

std::string unpack(const std::string& data, size_t cap = runtime::zstream::default_unpack_cap, bool partial = false)
{
    z_stream_t z;
    return z.unpack(runtime::lstr_t(data), cap, partial);
}

}  // namespace

TEST(ZlibCheck, CodeTable)
{
    EXPECT_NO_THROW(z_stream_t::check(Z_OK, "inflate", nullptr, 0, 0));
    struct row_t {
        int code;
        const char* context;
        int64_t total, remaining;
        std::string text;
    } rows[] = {
        {Z_STREAM_END, nullptr, 10, 4, "inflate stream end (position #6)"},
        {Z_NEED_DICT, "msg", -1, 0, "inflate stream needs dictionary (msg)"},
        {Z_STREAM_ERROR, "msg", 5, 0, "inflate stream state is inconsistent (msg, position #5)"},
        {Z_DATA_ERROR, nullptr, -1, 0, "inflate data stream error"},
        {Z_MEM_ERROR, nullptr, -1, 0, "no enough memory for inflate init"},
        {Z_BUF_ERROR, nullptr, 0, 0, "no inflate progress is possible (position #0)"},
        {Z_VERSION_ERROR, nullptr, -1, 0, "inflate invalid library version"},
        {42, nullptr, -1, 0, "unknown inflate init return code 42"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(raised<exceptions::impl::exception::shell>(
                      [&] { z_stream_t::check(r.code, "inflate", r.context, r.total, r.remaining); }),
                  r.text);
    EXPECT_EQ(raised<zstream_error_exception::shell>([] { z_stream_t::check(Z_DATA_ERROR, "x", nullptr, -1, 0); }),
              "x data stream error");
    EXPECT_EQ(raised<compress_exception::shell>([] { z_stream_t::check(Z_MEM_ERROR, "deflate", nullptr, -1, 0); }),
              "no enough memory for deflate init");
    EXPECT_EQ(raised<BUG_exception::shell>([] { z_stream_t::check(Z_VERSION_ERROR, "x", nullptr, -1, 0); }),
              "x invalid library version");
    errno = ENOSPC;
    const std::string fs = raised<compress_exception::shell>([] { z_stream_t::check(Z_ERRNO, "x", nullptr, -1, 0); });
    EXPECT_EQ(fs, "x filesystem error, " + runtime::errno_text(ENOSPC));
}

TEST(ZlibCheck, ErrorTexts)
{
    EXPECT_EQ(z_stream_t::error_text(0), "No error (zlib error code 0)");
    EXPECT_EQ(z_stream_t::error_text(1), "Data stream end (zlib error code 1)");
    EXPECT_EQ(z_stream_t::error_text(-3), "Corrupted data stream (zlib error code -3)");
    EXPECT_EQ(z_stream_t::error_text(-5), "No buffer to do any output (zlib error code -5)");
    EXPECT_EQ(z_stream_t::error_text(42), "unknown error (zlib error code 42)");
    errno = EACCES;
    EXPECT_EQ(z_stream_t::error_text(-1), "System error (" + runtime::errno_text(EACCES) + ") (zlib error code -1)");
    EXPECT_EQ(errno, EACCES);
}

TEST(ZlibSwitches, WindowAndMemoryLevelAreCapped)
{
    setenv("ZRVCSD_ZLIB_WINDOW_SIZE", "20", 1);
    setenv("ZRVCSD_ZLIB_MEMORY_LEVEL", "12", 1);
    runtime::zstream::read_switches();
    EXPECT_EQ(runtime::zstream::window_bits, 15);
    EXPECT_EQ(runtime::zstream::memory_level, 9);
    unsetenv("ZRVCSD_ZLIB_WINDOW_SIZE");
    unsetenv("ZRVCSD_ZLIB_MEMORY_LEVEL");
    runtime::zstream::read_switches();
    EXPECT_EQ(runtime::zstream::window_bits, 15);
    EXPECT_EQ(runtime::zstream::memory_level, 7);
}

class ZlibFixtures : public ::testing::Test {
protected:
    void SetUp() override
    {
        text = sample_text();
        put_file(dir / "plain", text);
        ASSERT_EQ(run("/usr/bin/python3 -c 'import sys,zlib; sys.stdout.buffer.write(zlib.compress(open(sys.argv[1],\"rb\").read(), 9))' " +
                      (dir / "plain") + " > " + (dir / "py.z")),
                  0);
        ASSERT_EQ(run("pigz -z -c " + (dir / "plain") + " > " + (dir / "pigz.z")), 0);
        python = get_file(dir / "py.z");
        pigz = get_file(dir / "pigz.z");
    }
    temp_dir_t dir;
    std::string text, python, pigz;
};

TEST_F(ZlibFixtures, UnpackOfIndependentEncoders)
{
    EXPECT_EQ(unpack(python), text);
    EXPECT_EQ(unpack(pigz), text);
    EXPECT_EQ(unpack(""), "");
}

TEST_F(ZlibFixtures, CorruptTruncatedAndOversizedInputRaise)
{
    std::string corrupt = python;
    corrupt[2] = '\xff';  // first block header: reserved block type
    const std::string c = raised<zstream_error_exception::shell>([&] { unpack(corrupt); });
    EXPECT_EQ(c.rfind("inflate data stream error (", 0), 0u) << c;
    EXPECT_NE(c.find(", position #"), std::string::npos) << c;

    const std::string cut = python.substr(0, python.size() / 2);
    const std::string t = raised<compress_exception::shell>([&] { unpack(cut); });
    EXPECT_EQ(t, "no inflate progress is possible (unexpected end of stream, position #" +
                     std::to_string(cut.size()) + ")");
    const std::string prefix = unpack(cut, runtime::zstream::default_unpack_cap, true);
    EXPECT_FALSE(prefix.empty());
    EXPECT_EQ(text.compare(0, prefix.size(), prefix), 0);

    const std::string over = raised<zstream_error_exception::shell>([&] { unpack(python, 1000); });
    EXPECT_EQ(over.rfind("inflate output exceeds the limit of 1000 bytes", 0), 0u) << over;
}

TEST_F(ZlibFixtures, BrotliInteropWithTheCommand)
{
    runtime::brotli_t brotli(9, 0);
    std::string packed;
    ASSERT_TRUE(brotli.compress(text, packed));
    put_file(dir / "ours.br", packed);
    ASSERT_EQ(run("brotli -d -c " + (dir / "ours.br") + " > " + (dir / "ours.out")), 0);
    EXPECT_EQ(get_file(dir / "ours.out"), text);

    ASSERT_EQ(run("brotli -q 9 -w 22 -c " + (dir / "plain") + " > " + (dir / "cli.br")), 0);
    const std::string cli = get_file(dir / "cli.br");
    std::string out;
    EXPECT_TRUE(brotli.decompress(cli, text.size(), out));
    EXPECT_EQ(out, text);
    EXPECT_FALSE(brotli.decompress(cli, text.size() + 1, out)) << "expected size larger than the content";
    EXPECT_FALSE(brotli.decompress(cli, text.size() - 1, out));
    EXPECT_FALSE(brotli.decompress(cli, runtime::brotli_t::max_expand + 1, out));
    EXPECT_FALSE(brotli.decompress("garbage", 10, out));
    const std::string garbage = "\xff\xff\xff\xff garbage";
    size_t avail_in = garbage.size(), avail_out = 64;
    const uint8_t* next_in = reinterpret_cast<const uint8_t*>(garbage.data());
    uint8_t buffer[64];
    uint8_t* next_out = buffer;
    EXPECT_FALSE(brotli.decompress_stream(&avail_in, &next_in, &avail_out, &next_out));
    EXPECT_NE(brotli.decoder_error(), 0);
    EXPECT_STRNE(runtime::brotli_t::error_text(brotli.decoder_error()), "No error");
    EXPECT_STREQ(runtime::brotli_t::error_text(0), "No error");
}

TEST(Brotli, StreamFlushAndFinish)
{
    runtime::brotli_t brotli(5, 0);
    const std::string text = sample_text();
    std::string packed(text.size() + 1024, '\0');
    size_t avail_in = text.size(), avail_out = packed.size();
    const uint8_t* next_in = reinterpret_cast<const uint8_t*>(text.data());
    uint8_t* next_out = reinterpret_cast<uint8_t*>(packed.data());
    ASSERT_TRUE(brotli.compress_stream(2, &avail_in, &next_in, &avail_out, &next_out));
    ASSERT_TRUE(brotli.compress_stream(0, &avail_in, &next_in, &avail_out, &next_out));
    EXPECT_EQ(avail_in, 0u);
    EXPECT_FALSE(brotli.is_finished());
    const size_t flushed = packed.size() - avail_out;
    EXPECT_GT(flushed, 0u) << "a flush emits what was processed";
    ASSERT_TRUE(brotli.compress_stream(1, &avail_in, &next_in, &avail_out, &next_out));
    EXPECT_TRUE(brotli.is_finished());
    packed.resize(packed.size() - avail_out);

    std::string out(text.size(), '\0');
    avail_in = packed.size();
    next_in = reinterpret_cast<const uint8_t*>(packed.data());
    avail_out = out.size();
    next_out = reinterpret_cast<uint8_t*>(out.data());
    ASSERT_TRUE(brotli.decompress_stream(&avail_in, &next_in, &avail_out, &next_out));
    EXPECT_EQ(avail_out, 0u);
    EXPECT_EQ(out, text);
    EXPECT_NE(runtime::brotli_t::version(), 0u);
}

TEST_F(ZlibFixtures, DebugSwitchesKeepResults)
{
    runtime::zstream::debug_memory = true;
    runtime::zstream::debug_zstream = true;
    {
        log_capture capture("ALL:DEBUG");
        EXPECT_EQ(unpack(python), text);
        const std::string address = "0x[0-9A-F]{16}";
        const std::regex allocation(address + " allc " + address + " +[1-9][0-9']*B");
        const std::regex before("z_stream_t::unpack: next_in=" + address + " avail_in=[0-9]{11} next_out=" + address +
                                " avail_out=[0-9]{11} IN");
        const std::regex after("z_stream_t::unpack: next_in=" + address + " avail_in=[0-9]{11} next_out=" + address +
                               " avail_out=[0-9]{11} RC=-?[0-9]+");
        int allocations = 0, befores = 0, afters = 0;
        for (const auto& line : capture.texts()) {
            allocations += std::regex_match(line, allocation);
            befores += std::regex_match(line, before);
            afters += std::regex_match(line, after);
        }
        EXPECT_GT(allocations, 0) << "full-width addresses and the allocator's usable size";
        EXPECT_GT(befores, 0);
        EXPECT_EQ(afters, befores) << "every inflate call logs its result code";
    }
    EXPECT_THROW(unpack(python.substr(0, 20)), compress_exception::shell);
    runtime::zstream::debug_memory = false;
    runtime::zstream::debug_zstream = false;

    // A stream the caller owns, through the static forms.
    z_stream raw{};
    z_stream_t::set_allocator(&raw);
    ASSERT_EQ(inflateInit(&raw), Z_OK);
    std::string out(text.size(), '\0');
    raw.next_in = reinterpret_cast<Bytef*>(pigz.data());
    raw.avail_in = static_cast<uInt>(pigz.size());
    raw.next_out = reinterpret_cast<Bytef*>(out.data());
    raw.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(z_stream_t::inflate(&raw, Z_FINISH), Z_STREAM_END);
    inflateEnd(&raw);
    z_stream_t::release_allocator(&raw);
    EXPECT_EQ(out, text);
}
