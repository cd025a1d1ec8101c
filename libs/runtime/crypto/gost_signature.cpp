#include "runtime/crypto/gost_signature.hpp"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/objects.h>

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "runtime/threads/atomic.hpp"
#include "runtime/errors/errno_text.hpp"
#include "runtime/errors/exceptions.hpp"
#include "runtime/files/file_io.hpp"
#include "runtime/files/file_ops.hpp"
#include "runtime/crypto/gost_engine.hpp"
#include "runtime/crypto/hash_gost.hpp"
#include "runtime/debug/monitoring.hpp"
#include "runtime/text/numbers.hpp"
#include "runtime/system/random.hpp"
#include "runtime/system/uuid.hpp"
#include "runtime/crypto/ssl-utils.hpp"

using exceptions_namespace::BUG_exception;
using exceptions_namespace::gost_key_exception;

namespace runtime::security {

namespace gost {
namespace stat {
namespace key {
uint64_t calls = 0, time = 0;
}
namespace sign {
uint64_t calls = 0, time = 0;
}
namespace check {
uint64_t calls = 0, time = 0;
}
}  // namespace stat

const uint32_t gost_2001_pcurve[8] = {0xfffffd97, 0xffffffff, 0xffffffff, 0xffffffff,
                                      0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff};
const uint32_t gost_2001_qcurve[8] = {0xb761b893, 0x45841b09, 0x995ad100, 0x6c611070,
                                      0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff};
const uint32_t gost_2001_xcurve[8] = {0x00000001, 0, 0, 0, 0, 0, 0, 0};
const uint32_t gost_2001_ycurve[8] = {0x9e9f1e14, 0x22acc99c, 0xdf23e3b1, 0x35294f2d,
                                      0x453f2b76, 0x27df505a, 0xe0989cda, 0x8d91e471};
const uint32_t gost_2001_bcurve[8] = {0x000000a6, 0, 0, 0, 0, 0, 0, 0};
}  // namespace gost

namespace {

const char private_header[] = "; Zarvo (R) Private key file\n; Do not edit!\n";
const char public_header[] = "; Zarvo (R) Public key file\n; Do not edit!\n";
const char key_trailer[] = "\n; ***EOF***\n";
const size_t short_private_size = 101, long_private_size = 231, public_size = 166;
const uint8_t trailer_tail[8] = {1, 1, 1, 1, 'G', 'O', 'S', 'T'};
const uint8_t trailer_head[4] = {'T', 'S', 'O', 'G'};
const size_t trailer_size = 108;

using bn_t = ssl::owned_t<BIGNUM, ssl::release_bn>;
using bn_ctx_t = ssl::owned_t<BN_CTX, BN_CTX_free>;
using point_t = ssl::owned_t<EC_POINT, EC_POINT_free>;
using group_t = ssl::owned_t<EC_GROUP, EC_GROUP_free>;
using ec_key_t = ssl::owned_t<EC_KEY, ssl::release_ec_key>;
using pkey_ctx_t = ssl::owned_t<EVP_PKEY_CTX, ssl::release_evp_pkey_ctx>;

[[noreturn]] void raise_ssl(const char* text)
{
    gost_key_exception::raise("%s because of %s", text, ssl::errors_text().c_str());
}

// Words <-> 32 big-endian bytes.
void words_to_be(const uint32_t* w, uint8_t* out)
{
    for (int i = 0; i < 8; ++i)
        for (int b = 0; b < 4; ++b)
            out[31 - 4 * i - b] = static_cast<uint8_t>(w[i] >> (8 * b));
}

void be_to_words(const uint8_t* in, uint32_t* w)
{
    for (int i = 0; i < 8; ++i) {
        const uint8_t* p = in + 28 - 4 * i;
        w[i] = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
    }
}

void words_to_le(const uint32_t* w, uint8_t* out)
{
    for (int i = 0; i < 8; ++i)
        for (int b = 0; b < 4; ++b)
            out[4 * i + b] = static_cast<uint8_t>(w[i] >> (8 * b));
}

void le_to_words(const uint8_t* in, uint32_t* w)
{
    for (int i = 0; i < 8; ++i)
        w[i] = uint32_t(in[4 * i]) | uint32_t(in[4 * i + 1]) << 8 | uint32_t(in[4 * i + 2]) << 16 |
               uint32_t(in[4 * i + 3]) << 24;
}

BIGNUM* words_to_bn(const uint32_t* w, BIGNUM* out = nullptr)
{
    uint8_t be[32];
    words_to_be(w, be);
    return BN_bin2bn(be, 32, out);
}

void bn_to_words(const BIGNUM* bn, uint32_t* w)
{
    uint8_t be[32];
    if (BN_num_bytes(bn) > 32 || BN_bn2binpad(bn, be, 32) != 32)
        gost_key_exception::raise("too long bignum");
    be_to_words(be, w);
}

// The five curve numbers, built once.
struct curve_t {
    BIGNUM *p, *q, *x, *y, *b;
    curve_t()
    {
        p = make(gost::gost_2001_pcurve, "pcurve");
        q = make(gost::gost_2001_qcurve, "qcurve");
        x = make(gost::gost_2001_xcurve, "xcurve");
        y = make(gost::gost_2001_ycurve, "ycurve");
        b = make(gost::gost_2001_bcurve, "bcurve");
    }
    ~curve_t()
    {
        for (BIGNUM* n : {p, q, x, y, b})
            BN_free(n);
    }
    static BIGNUM* make(const uint32_t* w, const char* name)
    {
        BIGNUM* n = words_to_bn(w);
        if (!n)
            gost_key_exception::raise("unable to create %s bignum instance because of %s", name,
                                      ssl::errors_text().c_str());
        return n;
    }
};

const curve_t& curve()
{
    static const curve_t c;
    return c;
}

int nid_gost2001() { return OBJ_sn2nid("gost2001"); }

}  // namespace

evp_pkey_ptr make_evp_pkey(const EC_KEY* ec)
{
    evp_pkey_ptr pkey(EVP_PKEY_new());
    EC_KEY* copy = ec ? EC_KEY_dup(ec) : nullptr;
    if (!pkey || !copy || !EVP_PKEY_assign(pkey.get(), nid_gost2001(), copy)) {
        EC_KEY_free(copy);
        BUG_exception::raise("unable to copy EC key internals because of %s", ssl::errors_text().c_str());
    }
    return pkey;
}

gost_signature_t::gost_signature_t(const gost_signature_t& other) { *this = other; }

gost_signature_t& gost_signature_t::operator=(const gost_signature_t& other)
{
    if (this == &other)
        return *this;
    EC_KEY* ec = nullptr;
    if (other.ec_ && !(ec = EC_KEY_dup(other.ec_)))
        raise_ssl("unable to create EC key instance");
    adopt(ec);
    uuid_ = other.uuid_;
    std::memcpy(d_, other.d_, sizeof d_);
    std::memcpy(x_, other.x_, sizeof x_);
    std::memcpy(y_, other.y_, sizeof y_);
    std::memcpy(digest_, other.digest_, sizeof digest_);
    std::memcpy(r_, other.r_, sizeof r_);
    std::memcpy(s_, other.s_, sizeof s_);
    kind_ = other.kind_;
    return *this;
}

gost_signature_t::~gost_signature_t()
{
    adopt(nullptr);
    OPENSSL_cleanse(d_, sizeof d_);
}

void gost_signature_t::adopt(EC_KEY* ec)
{
    EVP_PKEY_free(pkey_);
    pkey_ = nullptr;
    EC_KEY_free(ec_);
    ec_ = ec;
}

gost_signature_t::gost_signature_t(const uint32_t* x, const uint32_t* y, const char* uuid)
    : uuid_(uuid ? uuid : "")
{
    std::memcpy(x_, x, sizeof x_);
    std::memcpy(y_, y, sizeof y_);
    kind_ = kind_words;
    set_ec_from_words();
}

gost_signature_t::gost_signature_t(const uint32_t* x, const uint32_t* y, const std::string& uuid)
    : gost_signature_t(x, y, uuid.c_str())
{
}

void gost_signature_t::make_ec()
{
    if (ec_)
        return;
    const curve_t& c = curve();
    ec_key_t key(EC_KEY_new());
    if (!key.get())
        raise_ssl("unable to create EC key instance");
    bn_ctx_t ctx(BN_CTX_new());
    if (!ctx.get())
        raise_ssl("unable to create bignum context instance");
    bn_t a(BN_new());
    if (!a.get())
        raise_ssl("unable to create bignum instance");
    if (!BN_set_word(a.get(), 3))
        raise_ssl("unable to set bignum value");
    BN_set_negative(a.get(), 1);
    group_t group(EC_GROUP_new_curve_GFp(c.p, a.get(), c.b, ctx.get()));
    if (!group.get())
        raise_ssl("unable to create EC group instance");
    EC_GROUP_set_curve_name(group.get(), OBJ_txt2nid(runtime::gost::curve_paramset));
    point_t g(EC_POINT_new(group.get()));
    if (!g.get())
        raise_ssl("unable to create EC point instance");
    if (!EC_POINT_set_affine_coordinates(group.get(), g.get(), c.x, c.y, ctx.get()))
        raise_ssl("unable to set point coordinates");
    if (!EC_GROUP_set_generator(group.get(), g.get(), c.q, nullptr))
        raise_ssl("unable to set generator value");
    if (!EC_KEY_set_group(key.get(), group.get()))
        raise_ssl("unable to set group");
    adopt(key.release());
}

void gost_signature_t::set_ec_from_words()
{
    make_ec();
    bn_t x(words_to_bn(x_)), y(words_to_bn(y_)), d(words_to_bn(d_));
    if (!x.get() || !y.get() || !d.get())
        raise_ssl("unable to create bignum instance");
    if (!EC_KEY_set_public_key_affine_coordinates(ec_, x.get(), y.get()))
        raise_ssl("unable to set public key coordinates");
    if (!BN_is_zero(d.get()) && !EC_KEY_set_private_key(ec_, d.get()))  // public keys have none
        raise_ssl("unable to set private key");
    BN_clear(d.get());
}

void gost_signature_t::words_from_ec()
{
    bn_t x(BN_new()), y(BN_new());
    const EC_POINT* pub = EC_KEY_get0_public_key(ec_);
    if (!x.get() || !y.get() || !pub || !EC_POINT_get_affine_coordinates(EC_KEY_get0_group(ec_), pub, x.get(), y.get(), nullptr))
        raise_ssl("unable to get public key coordinates");
    bn_to_words(x.get(), x_);
    bn_to_words(y.get(), y_);
    if (kind_ == kind_pair) {
        const BIGNUM* d = EC_KEY_get0_private_key(ec_);
        if (!d)
            raise_ssl("unable to get private key");
        bn_to_words(d, d_);
    } else {
        OPENSSL_cleanse(d_, sizeof d_);
    }
}

// A key from the short private form has only d: its public point is d * G.
void gost_signature_t::ensure_ec()
{
    if (ec_)
        return;
    if (kind_ != kind_words)
        gost_key_exception::raise("no GOST key");
    make_ec();
    bn_t d(words_to_bn(d_));
    point_t pub(EC_POINT_new(EC_KEY_get0_group(ec_)));
    if (!d.get() || !pub.get() || !EC_POINT_mul(EC_KEY_get0_group(ec_), pub.get(), d.get(), nullptr, nullptr, nullptr))
        raise_ssl("unable to set public key coordinates");
    if (!EC_KEY_set_public_key(ec_, pub.get()))
        raise_ssl("unable to set public key coordinates");
    if (!BN_is_zero(d.get()) && !EC_KEY_set_private_key(ec_, d.get()))
        raise_ssl("unable to set private key");
    BN_clear(d.get());
}

EVP_PKEY* gost_signature_t::evp_pkey() const
{
    if (!pkey_) {
        auto& binding = runtime::gost::engine::instance();
        if (!binding.engine())
            gost_key_exception::raise("GOST R34.10-2001 unavailable because of %s", binding.error_text().c_str());
        const_cast<gost_signature_t*>(this)->ensure_ec();
        pkey_ = make_evp_pkey(ec_).release();
    }
    return pkey_;
}

int gost_signature_t::generate()
{
    monitoring::scope_t scope(&gost::stat::key::time);
    if (scope.active)
        atomic_inc64(&gost::stat::key::calls);
    auto& binding = runtime::gost::engine::instance();
    pkey_ctx_t ctx(EVP_PKEY_CTX_new_id(nid_gost2001(), binding.engine()));
    EVP_PKEY* generated = nullptr;
    if (!binding.engine() || !ctx.get() || EVP_PKEY_keygen_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_ctrl_str(ctx.get(), "paramset", "A") <= 0 || EVP_PKEY_keygen(ctx.get(), &generated) <= 0)
        raise_ssl("unable to generate key");
    evp_pkey_ptr owner(generated);
    EC_KEY* ec = EC_KEY_dup(static_cast<const EC_KEY*>(EVP_PKEY_get0(generated)));
    if (!ec)
        raise_ssl("unable to generate key");
    uuid_ = runtime::uuid::new_text();
    kind_ = kind_pair;
    adopt(ec);
    words_from_ec();
    return 1;
}

// Key text files.

void gost_signature_t::append_words(std::string& out, const uint32_t* words)
{
    for (int i = 0; i < 8; ++i)
        out += runtime::hex8(words[i], true, false);
}

void gost_signature_t::parse_words(const lstr_t& hex, uint32_t* out)
{
    if (hex.len != 64)
        gost_key_exception::raise("string length is %u, expected 64", static_cast<unsigned>(hex.len));
    for (int i = 0; i < 8; ++i)
        out[i] = runtime::parse_hex(lstr_t(hex.ptr + 8 * i, 8));
}

void gost_signature_t::private_text(std::string& out) const
{
    // Reserved whole first: a buffer given up while growing would keep the
    // private number in freed memory.
    const size_t body = uuid_.size() + 1 + 64 + (kind_ == kind_pair ? 2 * (1 + 64) : 0);
    out.clear();
    out.reserve(sizeof private_header - 1 + body + sizeof key_trailer - 1);
    out += private_header;
    out += uuid_;
    out += '\n';
    append_words(out, d_);
    if (kind_ == kind_pair) {
        out += '\n';
        append_words(out, x_);
        out += '\n';
        append_words(out, y_);
    }
    out += key_trailer;
}

void gost_signature_t::public_text(std::string& out) const
{
    out = public_header;
    out += uuid_;
    out += '\n';
    append_words(out, x_);
    out += '\n';
    append_words(out, y_);
    out += key_trailer;
}

namespace {
// The part between header and trailer, or false.
bool key_body(const lstr_t& text, const char* header, lstr_t& body)
{
    std::string_view t = text.view(), h = header, tr = key_trailer;
    if (t.size() < h.size() + tr.size() || t.substr(0, h.size()) != h || t.substr(t.size() - tr.size()) != tr)
        return false;
    body = lstr_t(text.ptr + h.size(), t.size() - h.size() - tr.size());
    return true;
}
}  // namespace

void gost_signature_t::parse_private(const lstr_t& text)
{
    lstr_t body;
    if (!key_body(text, private_header, body) || (body.len != short_private_size && body.len != long_private_size))
        gost_key_exception::raise("invalid private key size");
    const char* p = body.ptr;
    uuid_.assign(p, 36);
    for (size_t at : {size_t(36), size_t(101), size_t(166)})
        if (at < body.len && p[at] != '\n')
            gost_key_exception::raise("invalid private key");
    parse_words(lstr_t(p + 37, 64), d_);
    adopt(nullptr);
    if (body.len == long_private_size) {
        kind_ = kind_pair;
        parse_words(lstr_t(p + 102, 64), x_);
        parse_words(lstr_t(p + 167, 64), y_);
        set_ec_from_words();
    } else {
        kind_ = kind_words;
        std::memset(x_, 0, sizeof x_);
        std::memset(y_, 0, sizeof y_);
    }
}

void gost_signature_t::parse_public(const lstr_t& text)
{
    lstr_t body;
    if (!key_body(text, public_header, body) || body.len != public_size)
        gost_key_exception::raise("invalid public key");
    const char* p = body.ptr;
    if (p[36] != '\n' || p[101] != '\n')
        gost_key_exception::raise("invalid public key");
    uuid_.assign(p, 36);
    parse_words(lstr_t(p + 37, 64), x_);
    parse_words(lstr_t(p + 102, 64), y_);
    kind_ = kind_public;
    OPENSSL_cleanse(d_, sizeof d_);
    adopt(nullptr);
    set_ec_from_words();
}

void gost_signature_t::load_private(const char* path)
{
    std::string text;
    runtime::file_io::read_whole(path, text, true);
    const ssl::cleanse_guard_t cleanse(text.data(), text.size());
    parse_private(text);
}

void gost_signature_t::load_public(const char* path)
{
    std::string text;
    runtime::file_io::read_whole(path, text, true);
    parse_public(text);
}

void gost_signature_t::save_private(const char* path, bool plain) const
{
    std::string text;
    private_text(text);
    const ssl::cleanse_guard_t cleanse(text.data(), text.size());
    unsigned flags = runtime::file_io::whole_private | runtime::file_io::whole_create_dirs |
                     (plain ? 0u : unsigned(runtime::file_io::whole_compressed));
    runtime::file_io::write_whole(path, text, flags);
}

void gost_signature_t::save_public(const char* path) const
{
    std::string text;
    public_text(text);
    runtime::file_io::write_whole(path, text, runtime::file_io::whole_create_dirs);
}

// Signatures.

int gost_signature_t::sign(const uint32_t* digest, uint32_t* r, uint32_t* s)
{
    monitoring::scope_t scope(&gost::stat::sign::time);
    if (scope.active)
        atomic_inc64(&gost::stat::sign::calls);
    uint8_t dgst[32], sig[64];
    words_to_le(digest, dgst);
    pkey_ctx_t ctx(EVP_PKEY_CTX_new(evp_pkey(), runtime::gost::engine::instance().engine()));
    size_t length = sizeof sig;
    if (!ctx.get() || EVP_PKEY_sign_init(ctx.get()) <= 0 || EVP_PKEY_sign(ctx.get(), sig, &length, dgst, 32) <= 0 ||
        length != 64)
        raise_ssl("unable to sign message");
    be_to_words(sig, s);  // the engine's form: s, then r
    be_to_words(sig + 32, r);
    std::memcpy(digest_, digest, sizeof digest_);
    std::memcpy(r_, r, sizeof r_);
    std::memcpy(s_, s, sizeof s_);
    return 1;
}

int gost_signature_t::verify(const uint32_t* digest, const uint32_t* r, const uint32_t* s) const
{
    monitoring::scope_t scope(&gost::stat::check::time);
    if (scope.active)
        atomic_inc64(&gost::stat::check::calls);
    uint8_t dgst[32], sig[64];
    words_to_le(digest, dgst);
    words_to_be(s, sig);
    words_to_be(r, sig + 32);
    pkey_ctx_t ctx(EVP_PKEY_CTX_new(evp_pkey(), runtime::gost::engine::instance().engine()));
    int ok = ctx.get() && EVP_PKEY_verify_init(ctx.get()) > 0 && EVP_PKEY_verify(ctx.get(), sig, 64, dgst, 32) == 1;
    ERR_clear_error();
    return ok ? 0 : 1;
}

int gost_signature_t::verify_signed(const void* data, size_t length) const
{
    auto* bytes = static_cast<const uint8_t*>(data);
    if (length < trailer_size || std::memcmp(bytes + length - 8, trailer_tail, 8) != 0)
        return 1;
    const uint8_t* trailer = bytes + length - trailer_size;
    uint8_t digest[32], field[32];
    runtime::hash::gost_t::compute(bytes, length - trailer_size, digest);
    for (int i = 0; i < 32; ++i)
        field[i] = trailer[68 + 31 - i];
    if (CRYPTO_memcmp(digest, field, 32) != 0)
        return 2;
    uint32_t s[8], r[8], words[8];
    be_to_words(trailer + 4, s);
    be_to_words(trailer + 36, r);
    if (std::memcmp(trailer, trailer_head, 4) != 0)
        return 1;
    le_to_words(digest, words);
    return verify(words, r, s) == 0 ? 0 : 3;
}

int gost_signature_t::verify_signed_file(const char* path) const
{
    std::string data;
    runtime::file_io::read_whole(path, data, false);
    return verify_signed(data.data(), data.size());
}

// The trailer is appended through the descriptor the content was read from:
// never through a symbolic link, never to anything but a regular file, and
// the file keeps its mode.
void gost_signature_t::sign_file(const char* path)
{
    using exceptions_namespace::io_error_exception;
    bool not_regular = false;
    runtime::file::fd_closer_t file(runtime::file::open_regular(path, O_RDWR | O_APPEND, 0, not_regular));
    if (file.get() < 0)
        io_error_exception::raise("unable to open file \"%s\" because of %s", path,
                                  not_regular ? "it is not a regular file" : runtime::errno_text(errno).c_str());
    std::string data;
    const int64_t size = runtime::file::sys_fsize(file.get());
    if (size >= 0)
        data.resize(static_cast<size_t>(size));
    const ssize_t got = size < 0 ? -1 : runtime::file::sys_read_all(file.get(), data.data(), data.size());
    if (got != size)
        io_error_exception::raise("unable to read file \"%s\" because of %s", path,
                                  got < 0 ? runtime::errno_text(errno).c_str() : "a change of its size");
    uint8_t digest[32];
    runtime::hash::gost_t::compute(data.data(), data.size(), digest);
    uint32_t words[8], r[8], s[8];
    le_to_words(digest, words);
    sign(words, r, s);
    uint8_t buf[trailer_size];
    uint8_t* pc = buf + sizeof buf;
    auto put = [&pc](const uint8_t* src, size_t n) {
        pc -= n;
        std::memcpy(pc, src, n);
    };
    uint8_t be[32];
    put(trailer_tail, 8);
    for (int i = 0; i < 32; ++i)
        be[i] = digest[31 - i];
    put(be, 32);
    words_to_be(r, be);
    put(be, 32);
    words_to_be(s, be);
    put(be, 32);
    put(trailer_head, 4);
    if (pc != buf)
        BUG_exception::raise("assertion failed: %s", "pc == buf");
    if (runtime::file::sys_write_all(file.get(), buf, sizeof buf) != static_cast<ssize_t>(sizeof buf))
        io_error_exception::raise("unable to write into file \"%s\" because of %s", path,
                                  runtime::errno_text(errno).c_str());
}

// Rarely used operations.

bool gost_signature_t::public_equals(const gost_signature_t& other) const
{
    return CRYPTO_memcmp(x_, other.x_, sizeof x_) == 0 && CRYPTO_memcmp(y_, other.y_, sizeof y_) == 0;
}

void gost_signature_t::clear()
{
    OPENSSL_cleanse(d_, sizeof d_);
    adopt(nullptr);
}

void gost_signature_t::set_digest(const void* data, size_t length)
{
    uint8_t le[32] = {};
    std::memcpy(le, data, length < 32 ? length : 32);
    le_to_words(le, digest_);
}

std::string gost_signature_t::signature() const
{
    uint8_t buf[64];
    words_to_be(r_, buf);
    words_to_be(s_, buf + 32);
    return std::string(reinterpret_cast<const char*>(buf), sizeof buf);
}

void gost_signature_t::set_signature(const lstr_t& bytes)
{
    if (bytes.len != 64)
        gost_key_exception::raise("invalid signature size %s, must be %u", std::to_string(bytes.len).c_str(), 64u);
    be_to_words(reinterpret_cast<const uint8_t*>(bytes.ptr), r_);
    be_to_words(reinterpret_cast<const uint8_t*>(bytes.ptr) + 32, s_);
}

void gost_signature_t::source_text(const char* path) const
{
    std::string text = "struct gost_sign_with_pub_t : public gost_signature_t {\n  gost_sign_with_pub_t() {\n";
    text += "    strncpy(uuid, \"" + uuid_ + "\", sizeof(uuid));\n";
    char line[64];
    for (unsigned i = 0; i < 8; ++i) {
        std::snprintf(line, sizeof line, "    upubX[%u] = 0x%08lx;\n", i, static_cast<unsigned long>(x_[i]));
        text += line;
    }
    for (unsigned i = 0; i < 8; ++i) {
        std::snprintf(line, sizeof line, "    upubY[%u] = 0x%08lx;\n", i, static_cast<unsigned long>(y_[i]));
        text += line;
    }
    text += "  }\n};\n";
    runtime::file_io::write_whole(path, text, 0);
}

}  // namespace runtime::security
