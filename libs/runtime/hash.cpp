// INTERIM: see hash.hpp.
#include "runtime/hash.hpp"

#include <openssl/objects.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <vector>

#include "runtime/exceptions.hpp"

using exceptions_namespace::hash_exception;

namespace runtime::hash {
namespace {
void to_hex(char* out, const unsigned char* p, unsigned n)
{
    static const char digits[] = "0123456789abcdef";
    for (unsigned i = 0; i < n; ++i) {
        out[2 * i] = digits[p[i] >> 4];
        out[2 * i + 1] = digits[p[i] & 15];
    }
    out[2 * n] = 0;
}
}  // namespace

struct iface_t::impl {
    EVP_MD_CTX* ctx = nullptr;
    const EVP_MD* md = nullptr;
    ENGINE* engine = nullptr;
    unsigned int length = 0;
    unsigned char raw[EVP_MAX_MD_SIZE] = {};
    char hex[132] = {};
    ~impl() { EVP_MD_CTX_free(ctx); }
};

iface_t::iface_t(void (*init)(iface_t*)) : impl_(new impl)
{
    try {
        init(this);
        init_context();
    } catch (...) {
        delete impl_;
        throw;
    }
}

iface_t::iface_t(const iface_t& other) : impl_(new impl)
{
    *this = other;
}

iface_t& iface_t::operator=(const iface_t& other)
{
    if (this == &other)
        return *this;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (!ctx || !EVP_MD_CTX_copy_ex(ctx, other.impl_->ctx)) {
        EVP_MD_CTX_free(ctx);
        hash_exception::raise("unable to copy hash context");
    }
    EVP_MD_CTX_free(impl_->ctx);
    impl_->ctx = ctx;
    impl_->md = other.impl_->md;
    impl_->engine = other.impl_->engine;
    impl_->length = other.impl_->length;
    std::memcpy(impl_->raw, other.impl_->raw, sizeof impl_->raw);
    std::memcpy(impl_->hex, other.impl_->hex, sizeof impl_->hex);
    return *this;
}

iface_t::~iface_t() { delete impl_; }

void iface_t::set_method(const EVP_MD* md, ENGINE* engine, counters_t* /*counters*/)
{
    impl_->md = md;
    impl_->engine = engine;
}

void iface_t::init_context()
{
    EVP_MD_CTX_free(impl_->ctx);
    impl_->ctx = EVP_MD_CTX_new();
    if (!impl_->ctx)
        hash_exception::raise("unable to cleanup hash context");
    impl_->length = 0;
    impl_->hex[0] = 0;
    if (!EVP_DigestInit_ex(impl_->ctx, impl_->md, impl_->engine))
        hash_exception::raise("unable to initialize hash context");
}

void iface_t::update(const lstr_t& data)
{
    if (impl_->length)
        hash_exception::raise("unable to update of finalized hash");
    if (!EVP_DigestUpdate(impl_->ctx, data.ptr, data.len))
        hash_exception::raise("unable to update hash data");
}

iface_t& iface_t::update_from_file(const char* path)
{
    if (impl_->length)
        hash_exception::raise("unable to update of finalized hash");
    std::ifstream in(path, std::ios::binary);
    if (!in)
        hash_exception::raise("unable to compute hash of file \"%s\" because of %s", path, "cannot open");
    std::vector<char> block(32768);
    while (in) {
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        if (in.gcount() > 0 && !EVP_DigestUpdate(impl_->ctx, block.data(), static_cast<size_t>(in.gcount())))
            hash_exception::raise("unable to update hash data");
    }
    return *this;
}

iface_t& iface_t::finalize()
{
    if (impl_->length)
        hash_exception::raise("unable to finalize of finalized hash");
    unsigned int length = 0;
    if (!EVP_DigestFinal_ex(impl_->ctx, impl_->raw, &length))
        hash_exception::raise("unable to finalize hash context");
    impl_->length = length;
    impl_->hex[0] = 0;
    return *this;
}

iface_t& iface_t::reset()
{
    init_context();
    return *this;
}

const char* iface_t::hex_digest() const
{
    if (!impl_->length)
        hash_exception::raise("unable to retieve digest from non-finalized hash");
    if (!impl_->hex[0])
        to_hex(impl_->hex, impl_->raw, impl_->length);
    return impl_->hex;
}

const unsigned char* iface_t::raw_digest() const
{
    if (!impl_->length)
        hash_exception::raise("unable to retieve digest from non-finalized hash");
    return impl_->raw;
}

unsigned int iface_t::digest_length() const
{
    if (!impl_->length)
        hash_exception::raise("unable to retieve digest length from non-finalized hash");
    return impl_->length;
}

const char* iface_t::name() const
{
    const char* sn = impl_->md ? OBJ_nid2sn(EVP_MD_type(impl_->md)) : nullptr;
    return sn ? sn : "unknown";
}

void md5_t::init(iface_t* self) { self->set_method(EVP_md5(), nullptr, nullptr); }

}  // namespace runtime::hash

namespace runtime {

if_hmac_t::if_hmac_t() = default;
if_hmac_t::~if_hmac_t() { HMAC_CTX_free(ctx_); }

void if_hmac_t::set_key(const EVP_MD* md, const void* key, size_t length)
{
    if (length == static_cast<size_t>(-1))
        length = std::strlen(static_cast<const char*>(key));
    HMAC_CTX_free(ctx_);
    ctx_ = HMAC_CTX_new();
    length_ = 0;
    hex_[0] = 0;
    if (!ctx_ || !HMAC_Init_ex(ctx_, key, static_cast<int>(length), md, nullptr))
        exceptions_namespace::hash_exception::raise("unable to allocate HMAC context");
}

void if_hmac_t::restart()
{
    length_ = 0;
    if (!HMAC_Init_ex(ctx_, nullptr, 0, nullptr, nullptr))
        exceptions_namespace::hash_exception::raise("unable to (re)initialize HMAC context");
}

void if_hmac_t::update(const void* data, size_t length)
{
    if (length == static_cast<size_t>(-1))
        length = std::strlen(static_cast<const char*>(data));
    if (length_)
        restart();
    if (!HMAC_Update(ctx_, static_cast<const unsigned char*>(data), length))
        exceptions_namespace::hash_exception::raise("unable to update HMAC context");
    hex_[0] = 0;
}

if_hmac_t& if_hmac_t::compute(const void* data, size_t length)
{
    update(data, length);
    return finalize();
}

if_hmac_t& if_hmac_t::finalize()
{
    unsigned int length = 0;
    if (!HMAC_Final(ctx_, mac_, &length))
        exceptions_namespace::hash_exception::raise("unable to finalize HMAC context");
    length_ = length;
    hex_[0] = 0;
    return *this;
}

const char* if_hmac_t::hex_digest() const
{
    if (!hex_[0])
        hash::to_hex(hex_, mac_, length_);
    return hex_;
}

const unsigned char* if_hmac_t::raw_digest() const { return mac_; }

const char* if_hmac_t::name() const
{
    const EVP_MD* md = ctx_ ? HMAC_CTX_get_md(ctx_) : nullptr;
    const char* sn = md ? OBJ_nid2sn(EVP_MD_type(md)) : nullptr;
    return sn ? sn : "unknown";
}

}  // namespace runtime
