#include "runtime/crypto/gost_exchange.hpp"

#include <openssl/asn1.h>
#include <openssl/crypto.h>
#include <openssl/err.h>

#include <cstring>

#include "runtime/process/switches.hpp"
#include "runtime/errors/errno_guard.hpp"
#include "runtime/errors/exceptions.hpp"
#include "runtime/crypto/gost_cipher.hpp"
#include "runtime/crypto/gost_engine.hpp"
#include "runtime/crypto/gost_signature.hpp"
#include "runtime/crypto/hash_gost.hpp"
#include "runtime/log/logging.hpp"
#include "runtime/system/random.hpp"
#include "runtime/crypto/ssl-utils.hpp"

using exceptions_namespace::gost_key_exception;

namespace runtime::security {

namespace {

const uint8_t block_head[4] = {0x67, 0x72, 0x34, 0x10};
const uint8_t block_tail[4] = {0x10, 0x34, 0x72, 0x67};
const uint8_t message_head[4] = {0x47, 0x52, 0x34, 0x10};
const uint8_t message_tail[4] = {0x10, 0x34, 0x52, 0x47};
const uint32_t version_plain = 0x01010101, version_mac = 0x01010102;
const size_t message_overhead = 56;  // markers, version, n, IV, digest
// Room for the engine's key transport structure of a 2001 key (about 170 bytes).
const size_t transport_room = 512;

logging::handle_t debug_handle(bool on, logging::subsystem_t subsystem)
{
    runtime::errno_guard_t guard;
    return on ? logging::is_logged(subsystem, logging::LL_DEBUG) : 0;
}

void put_be(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

uint32_t get_be(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

std::string hex_of(const uint8_t* p, size_t n)
{
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

// The MAC length, learnt by finalizing once (the next computation restarts).
size_t mac_length(if_hmac_t* mac)
{
    if (!mac)
        return 0;
    mac->finalize();
    return mac->digest_length();
}

// The recipient's key and a public-key context for it, for one direction.
class pkey_context_t {
public:
    pkey_context_t(const gost_signature_t& key, bool encrypt)
    {
        ctx_ = EVP_PKEY_CTX_new(key.evp_pkey(), runtime::gost::engine::instance().engine());
        if (!ctx_ || (encrypt ? EVP_PKEY_encrypt_init(ctx_) : EVP_PKEY_decrypt_init(ctx_)) <= 0) {
            EVP_PKEY_CTX_free(ctx_);
            gost_key_exception::raise("unable to create pkey context because of %s", runtime::ssl::errors_text().c_str());
        }
    }
    ~pkey_context_t() { EVP_PKEY_CTX_free(ctx_); }
    pkey_context_t(const pkey_context_t&) = delete;
    pkey_context_t& operator=(const pkey_context_t&) = delete;

    // The encrypted key (its DER length is the transport structure's own).
    std::string encrypt(const uint8_t* key)
    {
        uint8_t out[transport_room];
        size_t length = sizeof out;
        if (EVP_PKEY_encrypt(ctx_, out, &length, key, 32) <= 0)
            gost_key_exception::raise("unable to encrypt key because of %s", runtime::ssl::errors_text().c_str());
        const unsigned char* p = out;
        long body = 0;
        int tag = 0, cls = 0;
        int rc = ASN1_get_object(&p, &body, &tag, &cls, static_cast<long>(sizeof out));
        size_t total = static_cast<size_t>(p - out) + static_cast<size_t>(body);
        if ((rc & 0x80) || body <= 0 || total > sizeof out || total > length)
            gost_key_exception::raise("unable to determine encrypted key length because of %s",
                                      runtime::ssl::errors_text().c_str());
        return std::string(reinterpret_cast<const char*>(out), total);
    }

    void decrypt(const uint8_t* in, size_t length, uint8_t* key)
    {
        uint8_t out[32];
        const runtime::ssl::cleanse_guard_t cleanse(out, sizeof out);
        size_t out_length = sizeof out;
        if (EVP_PKEY_decrypt(ctx_, out, &out_length, in, length) <= 0)
            gost_key_exception::raise("unable to decrypt key because of %s", runtime::ssl::errors_text().c_str());
        if (out_length != 32)
            gost_key_exception::raise("unexpected decrypted key size %lu", static_cast<unsigned long>(out_length));
        std::memcpy(key, out, 32);
    }

private:
    EVP_PKEY_CTX* ctx_ = nullptr;
};

void random_key(uint8_t* key)
{
    for (int i = 0; i < 32; ++i)
        key[i] = runtime::random::next_u8();
}

// A cipher from the key with the IV words, the IV encrypted once as the
// protocol wants.
void start_cipher(runtime::gost::cipher_t& cipher, const uint8_t* key, uint32_t iv0, uint32_t iv1,
                  logging::handle_t log)
{
    runtime::errno_guard_t guard;
    cipher.init(key, 32, iv0, iv1);
    if (log)
        logging::message(log, "Decrypted IV=%08x:%08x", iv0, iv1);
    uint32_t iv[2] = {iv0, iv1}, encrypted[2];
    cipher.encrypt_block(iv, encrypted);
    cipher.set_iv(encrypted);
    if (log)
        logging::message(log, "Encrypted IV=%08x:%08x", encrypted[0], encrypted[1]);
}

void log_macs(logging::handle_t log, const if_hmac_t& mac, const uint8_t* remote, size_t m)
{
    if (!log)
        return;
    runtime::errno_guard_t guard;
    logging::message(log, "HMAC-%s (lcl): %s", mac.name(), mac.hex_digest());
    logging::message(log, "HMAC-%s (rmt): %s", mac.name(), hex_of(remote, m).c_str());
}

}  // namespace

namespace gost {

bool debug_signature = false;
bool debug_exchange = false;

void read_switches()
{
    debug_signature = runtime::switches::read_flag("ZRVCSD_DEBUG_GOST_SIGNATURE");
    debug_exchange = runtime::switches::read_flag("ZRVCSD_DEBUG_GOST_EXCHANGE");
}

std::shared_ptr<uint8_t[]> encrypt_key(const gost_signature_t& recipient, uint8_t* key, size_t* length,
                                       if_hmac_t* mac)
{
    random_key(key);
    pkey_context_t ctx(recipient, true);
    std::string encrypted = ctx.encrypt(key);
    size_t n = encrypted.size(), m = mac_length(mac);
    size_t total = 16 + n + m;
    std::shared_ptr<uint8_t[]> block(new uint8_t[total]);
    uint8_t* p = block.get();
    std::memcpy(p, block_head, 4);
    put_be(p + 4, mac ? version_mac : version_plain);
    put_be(p + 8, static_cast<uint32_t>(n));
    std::memcpy(p + 12, encrypted.data(), n);
    if (mac) {
        mac->compute(key, 32);
        std::memcpy(p + 12 + n, mac->raw_digest(), m);
        if (auto log = debug_handle(gost::debug_signature, logging::SS_GOST_PK)) {
            runtime::errno_guard_t guard;
            logging::message(log, "HMAC-%s: %s", mac->name(), mac->hex_digest());
        }
    }
    std::memcpy(p + 12 + n + m, block_tail, 4);
    *length = total;
    return block;
}

void decrypt_key(const gost_signature_t& own, const void* data, size_t length, uint8_t* key, if_hmac_t* mac)
{
    auto* p = static_cast<const uint8_t*>(data);
    size_t m = mac_length(mac);
    if (length < m + 16)
        gost_key_exception::raise("invalid encrypted key: %lu bytes only, %lu bytes at least expected",
                                  static_cast<unsigned long>(length), static_cast<unsigned long>(m + 16));
    if (std::memcmp(p + length - 4, block_tail, 4) != 0 || std::memcmp(p, block_head, 4) != 0)
        gost_key_exception::raise("missed key encryption marker");
    uint32_t version = get_be(p + 4);
    if (version == version_plain && mac)
        gost_key_exception::raise("key encrypt version 0x%x does not support MAC but present", version);
    if (version == version_mac && !mac)
        gost_key_exception::raise("key encrypt version 0x%x requires MAC but not present", version);
    if (version != version_plain && version != version_mac)
        gost_key_exception::raise("unknown key encrypt version 0x%x", version);
    size_t n = get_be(p + 8);
    if (16 + n + m != length)
        gost_key_exception::raise("corrupted encrypted key");
    pkey_context_t ctx(own, false);
    ctx.decrypt(p + 12, n, key);
    if (mac) {
        mac->compute(key, 32);
        const uint8_t* remote = p + 12 + n;
        log_macs(debug_handle(gost::debug_signature, logging::SS_GOST_PK), *mac, remote, m);
        if (CRYPTO_memcmp(mac->raw_digest(), remote, m) != 0) {
            OPENSSL_cleanse(key, 32);
            gost_key_exception::raise("encrypted key is not authentic");
        }
    }
}

std::string encrypt_message(const gost_signature_t& recipient, const lstr_t& plain)
{
    std::string encrypted;
    uint32_t iv0 = 0, iv1 = 0;
    runtime::gost::cipher_t cipher;
    uint8_t key[32];
    {
        const runtime::ssl::cleanse_guard_t cleanse(key, sizeof key);
        random_key(key);
        pkey_context_t ctx(recipient, true);
        encrypted = ctx.encrypt(key);
        iv0 = runtime::random::next_u32();
        iv1 = runtime::random::next_u32();
        start_cipher(cipher, key, iv0, iv1, 0);
    }

    std::string out(message_overhead + encrypted.size() + plain.len, '\0');
    auto* p = reinterpret_cast<uint8_t*>(out.data());
    std::memcpy(p, message_head, 4);
    put_be(p + 4, version_plain);
    put_be(p + 8, static_cast<uint32_t>(encrypted.size()));
    put_be(p + 12, iv0);
    put_be(p + 16, iv1);
    runtime::hash::gost_t::compute(plain.ptr, plain.len, p + 20);
    std::memcpy(p + 52, encrypted.data(), encrypted.size());
    cipher.encrypt(plain.ptr, p + 52 + encrypted.size(), plain.len);
    std::memcpy(p + out.size() - 4, message_tail, 4);
    return out;
}

std::string decrypt_message(const gost_signature_t& own, const lstr_t& data)
{
    auto* p = reinterpret_cast<const uint8_t*>(data.ptr);
    size_t length = data.len;
    if (length < message_overhead)
        gost_key_exception::raise("invalid encrypted data: %lu bytes only", static_cast<unsigned long>(length));
    if (std::memcmp(p, message_head, 4) != 0 || std::memcmp(p + length - 4, message_tail, 4) != 0)
        gost_key_exception::raise("missed encryption marker");
    uint32_t version = get_be(p + 4);
    if (version != version_plain)
        gost_key_exception::raise("unknown encrypt version 0x%x", version);
    size_t n = get_be(p + 8);
    if (n + message_overhead > length)
        gost_key_exception::raise("corrupted encrypted message");
    runtime::gost::cipher_t cipher;
    {
        uint8_t key[32];
        const runtime::ssl::cleanse_guard_t cleanse(key, sizeof key);
        pkey_context_t ctx(own, false);
        ctx.decrypt(p + 52, n, key);
        start_cipher(cipher, key, get_be(p + 12), get_be(p + 16), 0);
    }
    size_t k = length - message_overhead - n;
    std::string plain(k, '\0');
    cipher.decrypt(p + 52 + n, plain.data(), k);
    uint8_t digest[32];
    runtime::hash::gost_t::compute(plain.data(), k, digest);
    if (CRYPTO_memcmp(digest, p + 20, 32) != 0)
        gost_key_exception::raise("corrupted encrypted message content");
    return plain;
}

}  // namespace gost

signature::stream_key_t::~stream_key_t() { OPENSSL_cleanse(bytes, sizeof bytes); }

namespace exchange {

channel_t::channel_t(std::shared_ptr<signature::stream_key_t> key, std::shared_ptr<if_hmac_t> mac)
    : key_(std::move(key)), mac_(std::move(mac))
{
}

plain_t channel_t::decrypt(lstr_t& data)
{
    auto* p = reinterpret_cast<const uint8_t*>(data.ptr);
    size_t left = data.len;
    uint32_t iv[2];
    for (uint32_t& word : iv) {
        if (left < 4)
            gost_key_exception::raise("corrupted IV");
        word = get_be(p);
        p += 4;
        left -= 4;
    }
    size_t m = mac_length(mac_.get());
    if (left < m)
        gost_key_exception::raise("full exchange data is shorter than only %s", mac_->name());
    size_t k = left - m;
    auto log = debug_handle(gost::debug_exchange, logging::SS_GOST_VKO);
    runtime::gost::cipher_t cipher;
    start_cipher(cipher, key_->bytes, iv[0], iv[1], log);
    plain_t result;
    result.length = k;
    result.data.reset(new uint8_t[k ? k : 1]);
    cipher.decrypt(p, result.data.get(), k);
    if (mac_) {
        mac_->compute(result.data.get(), k);
        log_macs(log, *mac_, p + k, m);
        if (CRYPTO_memcmp(mac_->raw_digest(), p + k, m) != 0)
            gost_key_exception::raise("exchange message is not authentic");
    }
    data = lstr_t(reinterpret_cast<const char*>(p + k + m), 0);
    return result;
}

std::string channel_t::encrypt(const lstr_t& plain)
{
    size_t m = mac_length(mac_.get());
    runtime::gost::cipher_t cipher;
    cipher.init_random_iv(key_->bytes, 32);
    uint32_t iv[2];
    cipher.iv(iv);
    start_cipher(cipher, key_->bytes, iv[0], iv[1], 0);
    std::string out(8 + plain.len + m, '\0');
    auto* p = reinterpret_cast<uint8_t*>(out.data());
    put_be(p, iv[0]);
    put_be(p + 4, iv[1]);
    cipher.encrypt(plain.ptr, p + 8, plain.len);
    if (mac_) {
        mac_->compute(plain.ptr ? plain.ptr : "", plain.len);
        std::memcpy(p + 8 + plain.len, mac_->raw_digest(), m);
    }
    return out;
}

client::client(const gost_signature_t& server_key, const std::shared_ptr<if_hmac_t>& mac)
    : channel_t(std::make_shared<signature::stream_key_t>(), mac)
{
    block_ = gost::encrypt_key(server_key, key_->bytes, &block_length_, mac.get());
}

server::server(const gost_signature_t& own_key, const lstr_t& key_block, const std::shared_ptr<if_hmac_t>& mac)
    : channel_t(std::make_shared<signature::stream_key_t>(), mac)
{
    gost::decrypt_key(own_key, key_block.ptr, key_block.len, key_->bytes, mac.get());
}

}  // namespace exchange
}  // namespace runtime::security
