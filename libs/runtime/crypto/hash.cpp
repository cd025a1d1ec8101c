#include "runtime/crypto/hash.hpp"

#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <openssl/objects.h>

#include <openssl/err.h>

#include <cstring>

#include "runtime/errors/errno_text.hpp"
#include "runtime/threads/atomic.hpp"
#include "runtime/files/file_path.hpp"
#include "runtime/debug/monitoring.hpp"
#include "runtime/crypto/ssl-utils.hpp"

using exceptions_namespace::hash_exception;

namespace runtime::hash {

namespace stat {
counters_t md5, sha1, sha224, sha256, sha384, sha512, hmac_md5, hmac_sha256;
}

namespace {

constexpr size_t max_digest = EVP_MAX_MD_SIZE;  // 64
constexpr size_t hex_size = 2 * max_digest + 4;  // 132

void format_hex(char* out, const unsigned char* data, unsigned int length)
{
    static const char digits[] = "0123456789abcdef";
    for (unsigned int i = 0; i < length; ++i) {
        *out++ = digits[data[i] >> 4];
        *out++ = digits[data[i] & 15];
    }
    *out = '\0';
}

const char* short_name(const EVP_MD* method)
{
    const char* text = method ? OBJ_nid2sn(EVP_MD_type(method)) : nullptr;
    return text && *text ? text : "unknown";
}

}  // namespace

const char* if_digest_t::hex_digest() const
{
    pure_virtual_called("virtual const char* runtime::hash::if_digest_t::hex_digest() const");
}

const unsigned char* if_digest_t::raw_digest() const
{
    pure_virtual_called("virtual const unsigned char* runtime::hash::if_digest_t::raw_digest() const");
}

unsigned int if_digest_t::digest_length() const
{
    pure_virtual_called("virtual unsigned int runtime::hash::if_digest_t::digest_length() const");
}

const char* if_digest_t::name() const { pure_virtual_called("virtual const char* runtime::hash::if_digest_t::name() const"); }

bool matches_hex(const if_digest_t& digest, const runtime::lstr_t& hex)
{
    const char* own = digest.hex_digest();
    const size_t length = std::strlen(own);
    return hex.size() == length && CRYPTO_memcmp(own, hex.ptr, length) == 0;
}

struct iface_t::impl {
    counters_t* counters = nullptr;
    uint64_t calls = 0;
    uint64_t size = 0;
    uint64_t time = 0;
    ssl::md_ctx_ptr context;
    const EVP_MD* method = nullptr;
    ENGINE* engine = nullptr;
    uint32_t length = 0;  // 0 = open
    unsigned char raw[max_digest] = {};
    mutable char hex[hex_size] = {};

    void new_context()
    {
        context.reset(EVP_MD_CTX_new());
        if (!context)
            hash_exception::raise("unable to cleanup hash context");
    }

    void start()
    {
        if (EVP_DigestInit_ex(context.get(), method, engine) != 1) {
            ERR_clear_error();
            hash_exception::raise("unable to initialize hash context");
        }
        length = 0;
        hex[0] = '\0';
    }

    void copy_from(const impl& other)
    {
        new_context();
        if (EVP_MD_CTX_copy_ex(context.get(), other.context.get()) != 1) {
            ERR_clear_error();
            hash_exception::raise("unable to copy hash context");
        }
        counters = other.counters;
        calls = size = time = 0;
        method = other.method;
        engine = other.engine;
        length = other.length;
        hex[0] = '\0';
        if (length) {
            std::memcpy(raw, other.raw, sizeof raw);
            std::memcpy(hex, other.hex, sizeof hex);
        }
    }

    void flush_statistics()
    {
        if (!counters)
            return;
        if (calls)
            atomic_add64(&counters->calls, calls);
        if (size)
            atomic_add64(&counters->size, size);
        if (time)
            atomic_add64(&counters->time, time);
        calls = size = time = 0;
    }

    void require_final(const char* text) const
    {
        if (!length)
            hash_exception::raise("%s", text);
    }
};

iface_t::iface_t(init_fn init) : impl_(new impl)
{
    try {
        impl_->new_context();
        init(this);
        impl_->start();
    } catch (...) {
        delete impl_;
        throw;
    }
}

iface_t::iface_t(const iface_t& other) : if_digest_t(other), impl_(new impl)
{
    try {
        impl_->copy_from(*other.impl_);
    } catch (...) {
        delete impl_;
        throw;
    }
}

iface_t& iface_t::operator=(const iface_t& other)
{
    if (this != &other) {
        impl_->flush_statistics();
        impl_->copy_from(*other.impl_);
    }
    return *this;
}

iface_t::~iface_t()
{
    impl_->flush_statistics();
    delete impl_;
}

void iface_t::set_method(const EVP_MD* method, ENGINE* engine, counters_t* counters)
{
    impl_->method = method;
    impl_->engine = engine;
    impl_->counters = counters;
}

void iface_t::feed(const void* data, size_t length)
{
    if (EVP_DigestUpdate(impl_->context.get(), data, length) != 1) {
        ERR_clear_error();
        hash_exception::raise("unable to update hash data");
    }
}

void iface_t::update(const runtime::lstr_t& data)
{
    if (impl_->length)
        hash_exception::raise("unable to update of finalized hash");
    const bool measured = monitoring::stat::enabled_s_;
    const uint64_t started = measured ? monitoring::thread_cpu_ticks() : 0;
    if (measured) {
        ++impl_->calls;
        impl_->size += data.size();
    }
    feed(data.ptr, data.size());
    if (measured) {
        const uint64_t now = monitoring::thread_cpu_ticks();
        if (now > started)
            impl_->time += now - started;
    }
}

iface_t& iface_t::update_from_file(const char* path)
{
    if (impl_->length)
        hash_exception::raise("unable to update of finalized hash");
    const bool measured = monitoring::stat::enabled_s_;
    const uint64_t started = measured ? monitoring::thread_cpu_ticks() : 0;
    if (measured)
        ++impl_->calls;
    try {
        runtime::file::path_t(runtime::lstr_t(path)).read_blocks([&](const char* data, size_t length) {
            if (measured)
                impl_->size += length;
            if (EVP_DigestUpdate(impl_->context.get(), data, length) != 1) {
                ERR_clear_error();
                hash_exception::raise("unable to update hash data of block %zu byte%s length", length,
                                      length == 1 ? "" : "s");
            }
        });
    } catch (const exceptions::impl::exception::shell& e) {
        hash_exception::raise_because(e, "unable to compute hash of file \"%s\" because of %s", path, e.what());
    } catch (const std::exception& e) {
        hash_exception::raise("unable to compute hash of file \"%s\" because of %s", path, e.what());
    }
    if (measured) {
        const uint64_t now = monitoring::thread_cpu_ticks();
        if (now > started)
            impl_->time += now - started;
    }
    return *this;
}

iface_t& iface_t::finalize()
{
    if (impl_->length)
        hash_exception::raise("unable to finalize of finalized hash");
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(impl_->context.get(), impl_->raw, &length) != 1 || length == 0) {
        ERR_clear_error();
        hash_exception::raise("unable to finalize hash context");
    }
    impl_->length = length;
    impl_->hex[0] = '\0';
    return *this;
}

iface_t& iface_t::reset()
{
    impl_->new_context();
    impl_->start();
    return *this;
}

const char* iface_t::hex_digest() const
{
    impl_->require_final("unable to retieve digest from non-finalized hash");
    if (!impl_->hex[0])
        format_hex(impl_->hex, impl_->raw, impl_->length);
    return impl_->hex;
}

const unsigned char* iface_t::raw_digest() const
{
    impl_->require_final("unable to retieve digest from non-finalized hash");
    return impl_->raw;
}

unsigned int iface_t::digest_length() const
{
    impl_->require_final("unable to retieve digest length from non-finalized hash");
    return impl_->length;
}

const char* iface_t::name() const { return short_name(impl_->method); }

void md5_t::init(iface_t* digest) { digest->set_method(EVP_md5(), nullptr, &stat::md5); }
void sha1_t::init(iface_t* digest) { digest->set_method(EVP_sha1(), nullptr, &stat::sha1); }
void sha224_t::init(iface_t* digest) { digest->set_method(EVP_sha224(), nullptr, &stat::sha224); }
void sha256_t::init(iface_t* digest) { digest->set_method(EVP_sha256(), nullptr, &stat::sha256); }
void sha384_t::init(iface_t* digest) { digest->set_method(EVP_sha384(), nullptr, &stat::sha384); }
void sha512_t::init(iface_t* digest) { digest->set_method(EVP_sha512(), nullptr, &stat::sha512); }

}  // namespace runtime::hash

namespace runtime {

namespace {
size_t text_length(const void* data, size_t length)
{
    return length == static_cast<size_t>(-1) ? safe_strlen(static_cast<const char*>(data)) : length;
}
}  // namespace

struct if_hmac_t::impl {
    ssl::hmac_ctx_ptr context;
    uint32_t length = 0;
    unsigned char mac[hash::max_digest] = {};
    mutable char hex[hash::hex_size] = {};
    hash::counters_t* counters = nullptr;
};

if_hmac_t::if_hmac_t(hash::counters_t* counters) : impl_(new impl) { impl_->counters = counters; }

if_hmac_t::~if_hmac_t() { delete impl_; }

void if_hmac_t::set_key(const EVP_MD* method, const void* key, size_t key_length)
{
    monitoring::scope_t scope(&impl_->counters->time);
    key_length = text_length(key, key_length);
    impl_->context.reset(HMAC_CTX_new());
    impl_->length = 0;
    impl_->hex[0] = '\0';
    if (!impl_->context || key_length > static_cast<size_t>(INT32_MAX) ||
        HMAC_Init_ex(impl_->context.get(), key ? key : "", static_cast<int>(key_length), method, nullptr) != 1) {
        ERR_clear_error();
        hash_exception::raise("unable to allocate HMAC context");
    }
}

void if_hmac_t::update(const void* data, size_t length)
{
    monitoring::scope_t scope(&impl_->counters->time);
    length = text_length(data, length);
    if (scope.active) {
        atomic_inc64(&impl_->counters->calls);
        atomic_add64(&impl_->counters->size, length);
    }
    if (impl_->length)
        restart();
    if (!impl_->context || HMAC_Update(impl_->context.get(), static_cast<const unsigned char*>(data), length) != 1) {
        ERR_clear_error();
        hash_exception::raise("unable to update HMAC context");
    }
    impl_->hex[0] = '\0';
}

if_hmac_t& if_hmac_t::compute(const void* data, size_t length)
{
    update(data, length);
    return finalize();
}

if_hmac_t& if_hmac_t::finalize()
{
    unsigned int length = 0;
    if (!impl_->context || HMAC_Final(impl_->context.get(), impl_->mac, &length) != 1) {
        ERR_clear_error();
        hash_exception::raise("unable to finalize HMAC context");
    }
    impl_->length = length;
    impl_->hex[0] = '\0';
    return *this;
}

if_hmac_t& if_hmac_t::restart()
{
    impl_->length = 0;
    if (!impl_->context || HMAC_Init_ex(impl_->context.get(), nullptr, 0, nullptr, nullptr) != 1) {
        ERR_clear_error();
        hash_exception::raise("unable to (re)initialize HMAC context");
    }
    return *this;
}

const char* if_hmac_t::hex_digest() const
{
    if (!impl_->hex[0])
        hash::format_hex(impl_->hex, impl_->mac, impl_->length);
    return impl_->hex;
}

const unsigned char* if_hmac_t::raw_digest() const { return impl_->mac; }

unsigned int if_hmac_t::digest_length() const { return impl_->length; }

const char* if_hmac_t::name() const
{
    return hash::short_name(impl_->context ? HMAC_CTX_get_md(impl_->context.get()) : nullptr);
}

hmac_md5_t::hmac_md5_t(const void* key, size_t key_length) : if_hmac_t(&hash::stat::hmac_md5)
{
    set_key(EVP_md5(), key, key_length);
}

hmac_sha256_t::hmac_sha256_t(const void* key, size_t key_length) : if_hmac_t(&hash::stat::hmac_sha256)
{
    set_key(EVP_sha256(), key, key_length);
}

void hmac_sha256_hex(std::string& out, const runtime::lstr_t& data, const runtime::lstr_t& key)
{
    if (key.empty())
        hash_exception::raise("unable to compute HMAC-SHA256 without a key");
    hmac_sha256_t mac(key.ptr, key.size());
    out = mac.compute(data.ptr ? data.ptr : "", data.size()).hex_digest();
}

}  // namespace runtime
