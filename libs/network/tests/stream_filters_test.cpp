// The zlib and GOST stream filters, checked against independent tools: the
// deflate output of a connection equals Python's zlib with the same settings
// and sync flushes at the batch ends; Python's streams inflate whatever the
// cuts; damaged streams and bombs are refused, long streams are not; the GOST filters equal
// `openssl enc -engine gost` (CryptoPro-A table) and decrypt each other.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "fake_lower_layer.hpp"
#include "network/layers/gost_filters.hpp"
#include "network/layers/zlib_filters.hpp"
#include "network/queue/requests.hpp"
#include "runtime/compress/zstream.hpp"
#include "runtime/crypto/gost_engine.hpp"
#include "runtime/errors/exceptions.hpp"
#include "temp_dir.hpp"
#include "test_bytes.hpp"

namespace {

using strings = std::vector<std::string>;

// Runs a command; its standard output.
std::string run_output(const std::string& command)
{
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p)
        return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0)
        out.append(buffer, n);
    EXPECT_EQ(pclose(p), 0) << command;
    return out;
}

std::string python(const temp_dir_t& dir, const std::string& script)
{
    put_file(dir / "script.py", script);
    return run_output("/usr/bin/python3 " + dir / "script.py");
}

// Cuts `bytes` into requests at random boundaries (1 to `most` bytes each).
network::request_queue cut(const std::string& bytes, std::mt19937& gen, size_t most)
{
    network::request_queue q;
    for (size_t at = 0; at < bytes.size();) {
        const size_t n = std::min<size_t>(bytes.size() - at, 1 + gen() % most);
        q.append(network::impl::make_request_from_cloned_data(bytes.data() + at, n));
        at += n;
    }
    return q;
}

std::string inflate_all(network::incoming_filter& filter, const std::string& stream, unsigned seed, size_t most)
{
    std::mt19937 gen(seed);
    std::string out;
    for (size_t at = 0; at < stream.size();) {
        // One delivery of a few requests.
        const size_t n = std::min<size_t>(stream.size() - at, 1 + gen() % (4 * most));
        network::request_queue in = cut(stream.substr(at, n), gen, most);
        out += bytes_of(filter.transform(in));
        at += n;
    }
    return out;
}

}  // namespace

// ---- deflate ----

// A deflate filter of level 8 on a connection with block size 8192: the wire
// bytes equal Python's compressobj(8, DEFLATED, 15, 7) fed the same data
// with a sync flush at the end of every batch.
TEST(ZlibFilters, DeflatedConnectionEqualsPython)
{
    boost::asio::io_context io;
    network::layer_settings_t settings(1024);
    settings.block_size = 8192;
    auto lower = std::make_shared<fake_lower_t>(io);
    auto upper = std::make_shared<upper_t>();
    auto layer = network::transformation_layer::create(
        io.get_executor(), settings, [lower](boost::asio::executor&&, const network::layer_settings_t&) {
            return lower;
        });
    layer->set_events(upper);
    layer->add_outcoming_filter(network::make_zlib_deflate_filter(8));

    std::mt19937 gen(7);
    std::string data;
    for (int i = 0; i < 40; ++i) {
        const size_t n = i % 7 == 3 ? 30000 : 1 + gen() % 3000;
        std::string piece = i % 5 == 4 ? random_bytes(n, i) : text_bytes(n, i);
        data += piece;
        layer->async_send(cut(piece, gen, 5000));
        if (i % 3 == 0)
            while (lower->complete_next())
                for (int k = 0; k < 3; ++k) {
                    io.restart();
                    io.poll();
                }
    }
    while (lower->complete_next())
        for (int k = 0; k < 3; ++k) {
            io.restart();
            io.poll();
        }

    // The data bytes of each batch, from the send statistics.
    std::string ends, wire;
    size_t total = 0;
    for (const auto& e : upper->events)
        if (e.rfind("send_stat ", 0) == 0) {
            const size_t n = std::stoul(e.substr(10));
            total += n;
            ends += std::to_string(n) + "\n";
        }
    for (const auto& b : lower->batches)
        wire += b.bytes;
    ASSERT_EQ(total, data.size());
    ASSERT_GT(lower->batches.size(), 10u);

    temp_dir_t dir;
    put_file(dir / "data", data);
    put_file(dir / "ends", ends);
    const std::string expected = python(dir, "import sys, zlib\n"
                                             "data = open('" + dir / "data" + "', 'rb').read()\n"
                                             "c = zlib.compressobj(8, zlib.DEFLATED, 15, 7)\n"
                                             "out, at = b'', 0\n"
                                             "for line in open('" + dir / "ends" + "'):\n"
                                             "    n = int(line)\n"
                                             "    out += c.compress(data[at:at + n]) + c.flush(zlib.Z_SYNC_FLUSH)\n"
                                             "    at += n\n"
                                             "sys.stdout.buffer.write(out)\n");
    EXPECT_EQ(wire.size(), expected.size());
    EXPECT_TRUE(wire == expected);
}

// One call's output comes in requests of 8192 bytes and a shorter last one;
// a request with a callback ends in a sync flush that carries its callback.
TEST(ZlibFilters, DeflateOutputShape)
{
    network::zlib_deflate_filter filter(8);
    bool called = false;
    const std::string noise = random_bytes(40000, 3);
    network::request_queue in =
        network::impl::make_request_from_cloned_data(noise.data(), noise.size(), [&](bool) { called = true; });
    network::request_queue out = filter.transform(in);
    std::vector<size_t> sizes;
    for (auto* r = out.head(); r; r = r->next)
        sizes.push_back(r->size());
    ASSERT_GE(sizes.size(), 5u);
    for (size_t i = 0; i + 1 < sizes.size(); ++i)
        EXPECT_EQ(sizes[i], 8192u) << i;
    EXPECT_LT(sizes.back(), 8192u);
    EXPECT_FALSE(in.head()->has_callback());
    EXPECT_TRUE(out.tail()->has_callback());
    in.clear();
    EXPECT_FALSE(called);
    // The sync flush leaves the peer able to read everything.
    const std::string stream = bytes_of(out);
    EXPECT_EQ(stream.substr(stream.size() - 4), std::string("\0\0\xff\xff", 4));
    network::zlib_inflate_filter inflate;
    EXPECT_TRUE(inflate_all(inflate, stream, 1, 3000) == noise);
    out.clear();
    EXPECT_TRUE(called);
}

// Settings zlib refuses make creation fail.
TEST(ZlibFilters, CreationFailures)
{
    const int level = runtime::zstream::memory_level, bits = runtime::zstream::window_bits;
    runtime::zstream::memory_level = 0;
    try {
        network::zlib_deflate_filter filter(8);
        ADD_FAILURE() << "created";
    } catch (const exceptions_namespace::zstream_error_exception::shell& e) {
        EXPECT_STREQ(e.what(), "unable to create deflate filter");
    }
    runtime::zstream::memory_level = level;
    runtime::zstream::window_bits = 7;
    try {
        network::zlib_inflate_filter filter;
        ADD_FAILURE() << "created";
    } catch (const exceptions_namespace::zstream_error_exception::shell& e) {
        EXPECT_STREQ(e.what(), "unable to create inflate filter");
    }
    runtime::zstream::window_bits = bits;
    EXPECT_THROW(network::zlib_deflate_filter(12), exceptions_namespace::zstream_error_exception::shell);
}

// The window setting as the start-up reads it; the stream header shows it.
CHILD_TEST(ZlibWindow, FromSwitch)
{
    const int expected = std::atoi(std::getenv("ZV_TEST_WINDOW_BITS"));
    EXPECT_EQ(runtime::zstream::window_bits, expected);
    network::zlib_deflate_filter filter(8);
    network::request_queue in = network::impl::make_request_from_cloned_data("hello");
    network::request_queue out = filter.transform(in);
    out.append(filter.flush());
    const std::string stream = bytes_of(out);
    ASSERT_FALSE(stream.empty());
    EXPECT_EQ(static_cast<unsigned char>(stream[0]), ((expected - 8) << 4) | 8);
    if (::testing::Test::HasFailure())
        std::exit(1);
}

TEST(ZlibWindow, SwitchValues)
{
    struct case_t {
        const char* value;
        const char* bits;
    } cases[] = {{"20", "15"}, {"1K", "15"}, {"bogus", "15"}, {"10", "10"}, {"15", "15"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const auto result = run_child("ZlibWindow.FromSwitch", {std::string("ZRVCSD_ZLIB_WINDOW_SIZE=") + c.value,
                                                                std::string("ZV_TEST_WINDOW_BITS=") + c.bits});
        EXPECT_EQ(result.status, 0) << result.errors;
    }
}

// ---- inflate ----

// A sync-flushed stream made by Python, cut at random byte boundaries and
// delivered a few requests at a time, inflates to the original.
TEST(ZlibFilters, InflatesPythonStreamAtAnyCut)
{
    temp_dir_t dir;
    std::string data;
    for (int i = 0; i < 12; ++i)
        data += i % 4 == 3 ? random_bytes(5000, i) : text_bytes(1 + i * 4000, i);
    put_file(dir / "data", data);
    const std::string stream = python(dir, "import sys, zlib\n"
                                           "data = open('" + dir / "data" + "', 'rb').read()\n"
                                           "c = zlib.compressobj(8, zlib.DEFLATED, 15, 7)\n"
                                           "out = b''\n"
                                           "for at in range(0, len(data), 7000):\n"
                                           "    out += c.compress(data[at:at + 7000]) + c.flush(zlib.Z_SYNC_FLUSH)\n"
                                           "sys.stdout.buffer.write(out)\n");
    ASSERT_FALSE(stream.empty());
    for (unsigned seed : {1u, 2u, 3u})
        for (size_t most : {1u, 13u, 9000u}) {
            SCOPED_TRACE(std::to_string(seed) + "/" + std::to_string(most));
            network::zlib_inflate_filter filter;
            EXPECT_TRUE(inflate_all(filter, stream, seed, most) == data);
        }
    // A piece that completes no unit gives nothing yet.
    network::zlib_inflate_filter filter;
    network::request_queue two = network::impl::make_request_from_cloned_data(stream.data(), 2);
    EXPECT_TRUE(filter.transform(two).empty());
}

// Damaged input, data past the stream's end and output past a cap are
// refused; a finished stream alone is accepted.
TEST(ZlibFilters, InflateRefusesBadInput)
{
    temp_dir_t dir;
    const std::string finished = python(dir, "import sys, zlib\n"
                                             "sys.stdout.buffer.write(zlib.compress(b'finished stream', 6))\n");
    const std::string bomb = python(dir, "import sys, zlib\n"
                                         "sys.stdout.buffer.write(zlib.compress(b'\\0' * (65 << 20), 9))\n");
    const std::string quarter = python(dir, "import sys, zlib\n"
                                            "c = zlib.compressobj(8, zlib.DEFLATED, 15, 7)\n"
                                            "for i in range(4):\n"
                                            "    sys.stdout.buffer.write(c.compress(b'\\1' * (256 << 10)) +\n"
                                            "                            c.flush(zlib.Z_SYNC_FLUSH))\n");
    ASSERT_LT(bomb.size(), 200000u);
    struct case_t {
        const char* name;
        std::string stream;
        size_t delivery_cap;
        const char* error;  // null: accepted
        size_t out = 0;     // the bytes inflated when accepted
    } cases[] = {
        {"finished stream", finished, 1 << 20, nullptr, 15},
        {"bad header", std::string("\x78\x9d\x01\x02\x03", 5), 1 << 20,
         "unable to inflate received data because of Corrupted data stream (zlib error code -3): incorrect header "
         "check"},
        {"reserved block type", std::string("\x78\x9c\x07\x00\x00", 5), 1 << 20,
         "unable to inflate received data because of Corrupted data stream (zlib error code -3): invalid block type"},
        {"data after the end", finished + "more", 1 << 20,
         "unable to inflate received data because of data after the end of the compressed stream"},
        {"bomb in one delivery", bomb, network::zlib_inflate_filter::default_delivery_cap,
         "unable to inflate received data because of more than 67108864 bytes in one delivery"},
        // The cap holds per delivery: four deliveries of a quarter each pass.
        {"deliveries under the cap", quarter, 3 << 18, nullptr, 1 << 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        network::zlib_inflate_filter filter(c.delivery_cap);
        std::string error;
        size_t out = 0;
        try {
            const size_t step = std::string(c.name) == "deliveries under the cap" ? c.stream.size() / 4 + 1
                                                                                   : c.stream.size();
            for (size_t at = 0; at < c.stream.size(); at += step) {
                network::request_queue in = network::impl::make_request_from_cloned_data(
                    c.stream.data() + at, std::min(step, c.stream.size() - at));
                out += filter.transform(in).total_size();
            }
        } catch (const network::incoming_filter_error& e) {
            error = e.what();
        }
        EXPECT_EQ(error, c.error ? c.error : "");
        if (!c.error) {
            EXPECT_EQ(out, c.out);
        }
    }
}

// A connection lives for weeks: more than 4 GiB pass through one filter in
// deliveries under the cap. The stream comes from zlib itself, deflated as
// it is fed, so memory stays at one delivery.
TEST(ZlibFilters, InflateHasNoLifetimeCap)
{
    const size_t piece = size_t(32) << 20;
    const uint64_t total = (uint64_t(4) << 30) + piece;
    const std::string zeros(piece, '\0');
    z_stream deflater{};
    ASSERT_EQ(deflateInit(&deflater, 1), Z_OK);
    network::zlib_inflate_filter filter;
    uint64_t out = 0;
    std::string compressed(deflateBound(&deflater, piece) + 64, '\0');
    for (uint64_t sent = 0; sent < total; sent += piece) {
        deflater.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
        deflater.avail_in = static_cast<uInt>(piece);
        deflater.next_out = reinterpret_cast<Bytef*>(compressed.data());
        deflater.avail_out = static_cast<uInt>(compressed.size());
        ASSERT_EQ(deflate(&deflater, Z_SYNC_FLUSH), Z_OK);
        ASSERT_EQ(deflater.avail_in, 0u);
        network::request_queue in = network::impl::make_request_from_cloned_data(
            compressed.data(), compressed.size() - deflater.avail_out);
        try {
            out += filter.transform(in).total_size();
        } catch (const network::incoming_filter_error& e) {
            ADD_FAILURE() << e.what() << " after " << out << " bytes";
            break;
        }
    }
    deflateEnd(&deflater);
    EXPECT_EQ(out, total);
}

// ---- GOST ----

namespace {

class GostFilters : public ::testing::Test {
protected:
    static void SetUpTestSuite() { runtime::gost::engine::create(); }

    void SetUp() override
    {
        put_file(dir / "key", material);
        key_hex = run_output("openssl dgst -engine gost -md_gost94 -r " + dir / "key" + " 2>/dev/null").substr(0, 64);
        ASSERT_EQ(key_hex.size(), 64u);
    }

    // openssl enc with the CryptoPro-A table on `data`; `mode` is gost89 (CFB)
    // or gost89-cbc without padding.
    std::string openssl(const std::string& mode, const std::string& iv, const std::string& data, bool decrypt = false)
    {
        put_file(dir / "in", data);
        run_output("CRYPT_PARAMS=id-Gost28147-89-CryptoPro-A-ParamSet openssl enc -engine gost -" + mode +
                   (mode == "gost89-cbc" ? " -nopad" : "") + (decrypt ? " -d" : "") + " -K " + key_hex + " -iv " +
                   hex(iv) + " -in " + dir / "in" + " -out " + dir / "out" + " 2>/dev/null");
        return get_file(dir / "out");
    }
    // The command line meshes its key every 1024 bytes and the filters do not:
    // CFB goes on from the last cipher block, so the stream is encrypted in
    // 1024-byte pieces, each starting from the previous piece's last block.
    std::string openssl_stream(std::string iv, const std::string& data)
    {
        std::string out;
        for (size_t at = 0; at < data.size(); at += 1024) {
            const std::string piece = openssl("gost89", iv, data.substr(at, 1024));
            out += piece;
            if (piece.size() == 1024)
                iv = piece.substr(1016);
        }
        return out;
    }
    static void to_words(const std::string& bytes, uint32_t words[2])
    {
        for (int w = 0; w < 2; ++w) {
            words[w] = 0;
            for (int i = 0; i < 4; ++i)
                words[w] |= uint32_t(static_cast<unsigned char>(bytes[4 * w + i])) << (8 * i);
        }
    }
    static std::string to_bytes(const uint32_t words[2])
    {
        std::string s(8, '\0');
        for (int w = 0; w < 2; ++w)
            for (int i = 0; i < 4; ++i)
                s[4 * w + i] = static_cast<char>(words[w] >> (8 * i));
        return s;
    }

    temp_dir_t dir;
    const std::string material = "agreed connection key 0123456789";
    std::string key_hex;
};

// Encrypts `data` cut into random requests over several calls.
std::string encrypt_all(network::outcoming_filter& filter, const std::string& data, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string out;
    for (size_t at = 0; at < data.size();) {
        const size_t n = std::min<size_t>(data.size() - at, 1 + gen() % 700);
        network::request_queue in = cut(data.substr(at, n), gen, 100);
        out += bytes_of(filter.transform(in));
        at += n;
    }
    return out;
}

}  // namespace

// Both filters from one received block (generate false): the stream equals
// the command line's CFB from the IV inside the block, and the decryption
// filter restores the data whatever the cuts.
TEST_F(GostFilters, ReceivedBlockMatchesCommandLine)
{
    const std::string iv("\x01\x23\x45\x67\x89\xab\xcd\xef", 8);
    const std::string block_bytes = openssl("gost89-cbc", std::string(8, '\0'), iv);
    ASSERT_EQ(block_bytes.size(), 8u);
    uint32_t block[2];
    to_words(block_bytes, block);
    network::gost_encrypt_filter encrypt(material.data(), material.size(), block, false);
    network::gost_decrypt_filter decrypt(material.data(), material.size(), block, false);
    EXPECT_EQ(to_bytes(block), block_bytes);  // left as received

    const std::string data = random_bytes(3000, 5) + text_bytes(700, 5);
    const std::string cipher = encrypt_all(encrypt, data, 1);
    EXPECT_EQ(hex(cipher), hex(openssl_stream(iv, data)));
    std::string plain;
    std::mt19937 gen(9);
    for (size_t at = 0; at < cipher.size(); at += 333) {
        network::request_queue in = cut(cipher.substr(at, 333), gen, 50);
        plain += bytes_of(decrypt.transform(in));
    }
    EXPECT_TRUE(plain == data);
}

// generate true: the block carries the random IV encrypted with the key; the
// filter's stream starts from that IV, and a peer's filter made from the
// block reads it.
TEST_F(GostFilters, GeneratedBlockCarriesTheIv)
{
    uint32_t block[2] = {0, 0};
    network::gost_encrypt_filter encrypt(material.data(), material.size(), block, true);
    const std::string iv = openssl("gost89-cbc", std::string(8, '\0'), to_bytes(block), true);
    ASSERT_EQ(iv.size(), 8u);
    const std::string data = text_bytes(900, 2);
    // The source is constant data: the filter encrypts a copy.
    network::request_queue in = network::impl::make_request_from_const_data(data.data(), data.size());
    network::request_queue out = encrypt.transform(in);
    EXPECT_TRUE(bytes_of(in) == data);
    const std::string cipher = bytes_of(out);
    EXPECT_EQ(hex(cipher), hex(openssl("gost89", iv, data)));
    EXPECT_TRUE(encrypt.flush().empty());

    network::gost_decrypt_filter peer(material.data(), material.size(), block, false);
    network::request_queue received = network::impl::make_request_from_cloned_data(cipher.data(), cipher.size());
    EXPECT_TRUE(bytes_of(peer.transform(received)) == data);

    // A decryption filter can make the block too, and starts from its IV.
    uint32_t other[2] = {0, 0};
    network::gost_decrypt_filter reader(material.data(), material.size(), other, true);
    network::gost_encrypt_filter writer(material.data(), material.size(), other, false);
    const std::string second = encrypt_all(writer, data, 4);
    network::request_queue back = network::impl::make_request_from_cloned_data(second.data(), second.size());
    EXPECT_TRUE(bytes_of(reader.transform(back)) == data);
}

TEST(StreamFilters, Names)
{
    uint32_t block[2] = {1, 2};
    runtime::gost::engine::create();
    EXPECT_STREQ(network::make_zlib_deflate_filter(8)->name(), "ZLIB deflation filter");
    EXPECT_STREQ(network::make_zlib_inflate_filter()->name(), "ZLIB inflation filter");
    EXPECT_STREQ(network::make_gost_encrypt_filter("k", 1, block, false)->name(), "GOST encryption filter");
    EXPECT_STREQ(network::make_gost_decrypt_filter("k", 1, block, false)->name(), "GOST decryption filter");
}
