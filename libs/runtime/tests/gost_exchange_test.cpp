#include <gtest/gtest.h>

#include <cstring>

#include "openssl_tool.hpp"

#include "runtime/errors/exceptions.hpp"
#include "runtime/crypto/gost_engine.hpp"
#include "runtime/crypto/gost_exchange.hpp"
#include "runtime/crypto/gost_signature.hpp"

using runtime::security::gost_signature_t;
using exceptions_namespace::gost_key_exception;
namespace gost = runtime::security::gost;
namespace exchange = runtime::security::exchange;

namespace {

class GostExchange : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        runtime::gost::engine::create();
        server_key = new gost_signature_t;
        server_key->generate();
        std::string text;
        server_key->public_text(text);
        server_pub = new gost_signature_t;
        server_pub->parse_public(text);
    }
    static void TearDownTestSuite()
    {
        delete server_key;
        delete server_pub;
    }
    static std::shared_ptr<runtime::if_hmac_t> mac() { return std::make_shared<runtime::hmac_md5_t>("k", 1); }

    std::string block(bool with_mac, uint8_t* key)
    {
        size_t length = 0;
        auto m = mac();
        auto data = gost::encrypt_key(*server_pub, key, &length, with_mac ? m.get() : nullptr);
        return std::string(reinterpret_cast<char*>(data.get()), length);
    }

    static std::string open_error(const std::string& data, bool with_mac)
    {
        uint8_t key[32];
        auto m = mac();
        try {
            gost::decrypt_key(*server_key, data.data(), data.size(), key, with_mac ? m.get() : nullptr);
        } catch (const gost_key_exception::shell& e) {
            return e.what();
        }
        return "opened";
    }

    static gost_signature_t* server_key;
    static gost_signature_t* server_pub;
};
gost_signature_t* GostExchange::server_key;
gost_signature_t* GostExchange::server_pub;

std::string str(const exchange::plain_t& p) { return std::string(reinterpret_cast<char*>(p.data.get()), p.length); }

}  // namespace

TEST_F(GostExchange, KeyBlockLayoutAndRoundTrip)
{
    for (bool with_mac : {false, true}) {
        uint8_t key[32], opened[32];
        std::string data = block(with_mac, key);
        size_t m = with_mac ? 16 : 0;
        ASSERT_GT(data.size(), 16 + m);
        EXPECT_EQ(data.substr(0, 4), "gr4\x10");
        EXPECT_EQ(data.substr(4, 4), with_mac ? std::string("\1\1\1\2") : std::string("\1\1\1\1"));
        size_t n = (uint8_t(data[8]) << 24) | (uint8_t(data[9]) << 16) | (uint8_t(data[10]) << 8) | uint8_t(data[11]);
        EXPECT_EQ(data.size(), 16 + n + m);
        EXPECT_EQ(data.substr(data.size() - 4), "\x10" "4rg");
        auto mac_object = mac();
        gost::decrypt_key(*server_key, data.data(), data.size(), opened, with_mac ? mac_object.get() : nullptr);
        EXPECT_EQ(std::memcmp(key, opened, 32), 0);
    }
}

TEST_F(GostExchange, KeyBlockRejections)
{
    uint8_t key[32];
    std::string plain = block(false, key), with_mac = block(true, key);
    std::string shorter = with_mac;
    shorter.erase(20, 1);
    std::string forged = with_mac;
    forged[forged.size() - 5] ^= 1;  // last MAC byte
    std::string unknown = plain;
    unknown[7] = 9;
    std::string unmarked = plain;
    unmarked[0] = 'G';
    struct {
        std::string data;
        bool mac;
        std::string error;
    } cases[] = {
        {with_mac, false, "key encrypt version 0x1010102 requires MAC but not present"},
        {plain, true, "key encrypt version 0x1010101 does not support MAC but present"},
        {shorter, true, "corrupted encrypted key"},
        {forged, true, "encrypted key is not authentic"},
        {unknown, false, "unknown key encrypt version 0x1010109"},
        {unmarked, false, "missed key encryption marker"},
        {plain.substr(0, 20), true, "invalid encrypted key: 20 bytes only, 32 bytes at least expected"},
        {"", false, "invalid encrypted key: 0 bytes only, 16 bytes at least expected"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(open_error(c.data, c.mac), c.error);

    gost_signature_t stranger;
    stranger.generate();
    uint8_t out[32];
    try {
        gost::decrypt_key(stranger, plain.data(), plain.size(), out, nullptr);
        FAIL();
    } catch (const gost_key_exception::shell& e) {
        EXPECT_EQ(std::string(e.what()).rfind("unable to decrypt key because of ", 0), 0u) << e.what();
    }
}

TEST_F(GostExchange, MessagesDecryptInAnyOrder)
{
    auto client_mac = mac();
    exchange::client client(*server_pub, client_mac);
    exchange::server server(*server_key, runtime::lstr_t(reinterpret_cast<const char*>(client.key_block()),
                                                         client.key_block_length()),
                            mac());
    std::string first = server.encrypt("credentials of the station");
    std::string second = server.encrypt(std::string(3000, 'x'));
    ASSERT_EQ(first.size(), 8 + 26 + 16u);
    runtime::lstr_t view2(second);
    EXPECT_EQ(str(client.decrypt(view2)), std::string(3000, 'x'));
    EXPECT_EQ(view2.len, 0u);
    runtime::lstr_t view1(first);
    EXPECT_EQ(str(client.decrypt(view1)), "credentials of the station");
    runtime::lstr_t again(first);
    EXPECT_EQ(str(client.decrypt(again)), "credentials of the station");
    // and the other way round
    std::string up_text = client.encrypt("hello");
    runtime::lstr_t up_view(up_text);
    EXPECT_EQ(str(server.decrypt(up_view)), "hello");

    std::string empty = server.encrypt("");
    ASSERT_EQ(empty.size(), 8 + 16u);
    runtime::lstr_t empty_view(empty);
    auto nothing = client.decrypt(empty_view);
    EXPECT_EQ(nothing.length, 0u);
}

TEST_F(GostExchange, MessageRejections)
{
    exchange::client client(*server_pub, mac());
    exchange::server server(*server_key, runtime::lstr_t(reinterpret_cast<const char*>(client.key_block()),
                                                         client.key_block_length()),
                            mac());
    std::string message = server.encrypt("secret");
    std::string tampered = message;
    tampered[9] ^= 1;
    struct {
        std::string data;
        std::string error;
    } cases[] = {
        {message.substr(0, 7), "corrupted IV"},
        {message.substr(0, 3), "corrupted IV"},
        {message.substr(0, 8 + 15), "full exchange data is shorter than only MD5"},
        {tampered, "exchange message is not authentic"},
    };
    for (const auto& c : cases) {
        runtime::lstr_t view(c.data);
        try {
            client.decrypt(view);
            ADD_FAILURE() << c.error;
        } catch (const gost_key_exception::shell& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
    }
    runtime::lstr_t view(message);
    EXPECT_EQ(str(client.decrypt(view)), "secret");  // still usable

    // Without MAC objects on both ends every byte after the IV is ciphertext.
    exchange::client bare(*server_pub, nullptr);
    exchange::server bare_server(*server_key, runtime::lstr_t(reinterpret_cast<const char*>(bare.key_block()),
                                                              bare.key_block_length()),
                                 nullptr);
    std::string m = bare_server.encrypt("abc");
    EXPECT_EQ(m.size(), 11u);
    runtime::lstr_t bare_view(m);
    EXPECT_EQ(str(bare.decrypt(bare_view)), "abc");
}

TEST_F(GostExchange, EncryptedContainer)
{
    std::string sealed = gost::encrypt_message(*server_pub, "message to the key holder");
    EXPECT_EQ(sealed.substr(0, 4), "GR4\x10");
    EXPECT_EQ(sealed.substr(sealed.size() - 4), "\x10" "4RG");
    EXPECT_EQ(gost::decrypt_message(*server_key, sealed), "message to the key holder");
    EXPECT_EQ(gost::decrypt_message(*server_key, gost::encrypt_message(*server_pub, "")), "");

    std::string changed = sealed, version = sealed, length = sealed;
    changed[sealed.size() - 6] ^= 1;
    version[7] = 2;
    length[8] = 0x7f;
    struct {
        std::string data;
        std::string error;
    } cases[] = {
        {sealed.substr(0, 55), "invalid encrypted data: 55 bytes only"},
        {"x" + sealed.substr(1), "missed encryption marker"},
        {version, "unknown encrypt version 0x1010102"},
        {length, "corrupted encrypted message"},
        {changed, "corrupted encrypted message content"},
    };
    for (const auto& c : cases) {
        try {
            gost::decrypt_message(*server_key, c.data);
            ADD_FAILURE() << c.error;
        } catch (const gost_key_exception::shell& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
    }
}

namespace {
// A channel end with a stream key of the test's choosing.
struct fixed_channel_t : exchange::channel_t {
    fixed_channel_t(const std::string& key, std::shared_ptr<runtime::if_hmac_t> mac)
        : channel_t(std::make_shared<runtime::security::signature::stream_key_t>(), std::move(mac))
    {
        std::memcpy(key_->bytes, key.data(), 32);
    }
};
}  // namespace

// The message format built with the command line alone: cipher key = GOST
// R 34.11-94 of the stream key; IV words big-endian in the message, each laid
// out little-endian for the cipher and encrypted once; CFB ciphertext; the
// HMAC-MD5 of the plaintext.
TEST_F(GostExchange, MessageFormatMatchesTheCommandLine)
{
    using namespace gost_test;
    const std::string dir = scratch_dir("gost_exchange");
    const std::string stream_key = "0123456789abcdef0123456789ABCDEF", plain = "station credentials";
    write_file(dir + "/key", stream_key);
    std::string cipher_key = run("openssl dgst -engine gost -md_gost94 -r " + dir + "/key 2>/dev/null").substr(0, 64);
    const std::string iv_bytes("\x11\x22\x33\x44\x55\x66\x77\x88", 8);
    const std::string enc = "CRYPT_PARAMS=id-Gost28147-89-CryptoPro-A-ParamSet openssl enc -engine gost -gost89 -K " +
                            cipher_key + " -iv ";
    write_file(dir + "/zeros", std::string(8, '\0'));
    run(enc + to_hex(iv_bytes.data(), 8) + " -in " + dir + "/zeros -out " + dir + "/iv 2>/dev/null");
    std::string encrypted_iv = read_file(dir + "/iv");
    ASSERT_EQ(encrypted_iv.size(), 8u);
    write_file(dir + "/plain", plain);
    run(enc + to_hex(encrypted_iv.data(), 8) + " -in " + dir + "/plain -out " + dir + "/cipher 2>/dev/null");
    run("openssl dgst -md5 -hmac mac-key -binary -out " + dir + "/mac " + dir + "/plain 2>/dev/null");
    std::string message = {iv_bytes[3], iv_bytes[2], iv_bytes[1], iv_bytes[0],
                           iv_bytes[7], iv_bytes[6], iv_bytes[5], iv_bytes[4]};
    message += read_file(dir + "/cipher") + read_file(dir + "/mac");
    ASSERT_EQ(message.size(), 8 + plain.size() + 16);

    fixed_channel_t channel(stream_key, std::make_shared<runtime::hmac_md5_t>("mac-key", 7));
    runtime::lstr_t view(message);
    EXPECT_EQ(str(channel.decrypt(view)), plain);
}

// The encrypted key inside a key block is the engine's key transport
// structure: the command line opens ours, and we open the command line's.
TEST_F(GostExchange, KeyTransportInteroperatesWithTheCommandLine)
{
    using namespace gost_test;
    const std::string dir = scratch_dir("gost_transport");
    openssl_key_t openssl = openssl_gost_key(dir);
    gost_signature_t key;
    key.parse_private(private_key_text(openssl, "01234567-89ab-cdef-0123-456789abcdef"));

    uint8_t sent[32];
    size_t length = 0;
    auto block = gost::encrypt_key(key, sent, &length, nullptr);
    write_file(dir + "/transport", std::string(reinterpret_cast<char*>(block.get()) + 12, length - 16));
    run("openssl pkeyutl -engine gost -decrypt -inkey " + openssl.pem + " -in " + dir + "/transport -out " + dir +
        "/opened 2>/dev/null");
    EXPECT_EQ(read_file(dir + "/opened"), std::string(reinterpret_cast<char*>(sent), 32));

    const std::string secret = "0123456789abcdef0123456789abcdef";
    write_file(dir + "/secret", secret);
    run("openssl pkeyutl -engine gost -encrypt -inkey " + openssl.pem + " -in " + dir + "/secret -out " + dir +
        "/theirs 2>/dev/null");
    std::string theirs = read_file(dir + "/theirs");
    ASSERT_FALSE(theirs.empty());
    uint32_t n = static_cast<uint32_t>(theirs.size());
    std::string wrapped = std::string("gr4\x10\1\1\1\1", 8) +
                          std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)} + theirs + "\x10" "4rg";
    uint8_t opened[32];
    gost::decrypt_key(key, wrapped.data(), wrapped.size(), opened, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(opened), 32), secret);
}
