#include "runtime/crypto/gost-cert.hpp"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <climits>
#include <cstring>

#include "runtime/errors/errno_guard.hpp"
#include "runtime/errors/exceptions.hpp"
#include "runtime/files/file_io.hpp"
#include "runtime/crypto/gost_engine.hpp"
#include "runtime/crypto/hash.hpp"
#include "runtime/log/logging.hpp"
#include "runtime/system/random.hpp"
#include "runtime/crypto/ssl-utils.hpp"
#include "runtime/process/process.hpp"

using exceptions_namespace::BUG_exception;
using exceptions_namespace::gost_cert_exception;

namespace runtime::security {

namespace {

const int64_t ticks_per_second = 100000000;
const int64_t unix_epoch_seconds = 62135596800LL;  // 0001-01-01 to 1970-01-01

[[noreturn]] void raise_ssl(const char* text)
{
    gost_cert_exception::raise("%s because of %s", text, ssl::errors_text().c_str());
}

std::string text_of(const ssl::bio_ptr& bio)
{
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

BIO* mem_buf(const std::string& pem)
{
    BIO* bio = pem.size() <= INT_MAX ? BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())) : nullptr;
    if (!bio)
        raise_ssl("unable to create membuf BIO");
    return bio;
}

BIO* mem_out()
{
    BIO* bio = BIO_new(BIO_s_mem());
    if (!bio)
        raise_ssl("unable to create mem BIO");
    return bio;
}

// PEM text of `obj` ("" without one).
template <class T>
std::string pem_of(T* obj, int (*write)(BIO*, const T*), const char* error)
{
    if (!obj)
        return {};
    ssl::bio_ptr bio(mem_out());
    if (!write(bio.get(), obj))
        raise_ssl(error);
    return text_of(bio);
}

// The first PEM object of the text.
template <class T>
T* read_pem(const std::string& pem, T* (*read)(BIO*, T**, pem_password_cb*, void*), const char* error)
{
    ssl::bio_ptr bio(mem_buf(pem));
    T* obj = read(bio.get(), nullptr, nullptr, nullptr);
    if (!obj)
        raise_ssl(error);
    return obj;
}

// The crypto library's dump of `obj`, or its error text.
template <class T>
std::string dump_of(T* obj, int (*print)(BIO*, T*, unsigned long, unsigned long))
{
    ssl::bio_ptr bio(BIO_new(BIO_s_mem()));
    if (bio && obj && print(bio.get(), obj, XN_FLAG_COMPAT, X509_FLAG_COMPAT) > 0)
        return text_of(bio);
    return ssl::errors_text();
}

void save_text(const char* path, const std::string& text)
{
    runtime::file_io::write_whole(path, text, runtime::file_io::whole_create_dirs);
}

std::string read_text_file(const char* path)
{
    std::string text;
    runtime::file_io::read_whole(path, text, false);
    return text;
}

// The key's algorithm parameters must name the system's digest and (when
// present) cipher parameter sets.
void check_gost_params(X509_PUBKEY* pub)
{
    const void* pval = nullptr;
    int ptype = 0;
    X509_ALGOR* algor = nullptr;
    STACK_OF(ASN1_TYPE)* seq = nullptr;
    if (pub && X509_PUBKEY_get0_param(nullptr, nullptr, nullptr, &algor, pub) && algor) {
        X509_ALGOR_get0(nullptr, &ptype, &pval, algor);
        if (ptype == V_ASN1_SEQUENCE && pval) {
            auto* str = static_cast<const ASN1_STRING*>(pval);
            const unsigned char* p = ASN1_STRING_get0_data(str);
            seq = d2i_ASN1_SEQUENCE_ANY(nullptr, &p, ASN1_STRING_length(str));
        }
    }
    if (!seq || sk_ASN1_TYPE_num(seq) < 2) {
        sk_ASN1_TYPE_pop_free(seq, ASN1_TYPE_free);
        raise_ssl("empty GOST3410 ex data");
    }
    struct {
        int index;
        const char* expected;
        const char* kind;
    } checks[] = {
        {1, runtime::gost::digest_paramset, "hash"},
        {2, runtime::gost::sbox_paramset, "cipher"},
    };
    for (const auto& c : checks) {
        if (c.index >= sk_ASN1_TYPE_num(seq))
            continue;  // no cipher set: the key transport's default, the system's table
        ASN1_TYPE* t = sk_ASN1_TYPE_value(seq, c.index);
        int nid = t->type == V_ASN1_OBJECT ? OBJ_obj2nid(t->value.object) : NID_undef;
        if (nid != OBJ_txt2nid(c.expected)) {
            std::string name = nid != NID_undef ? OBJ_nid2sn(nid) : "undefined";
            sk_ASN1_TYPE_pop_free(seq, ASN1_TYPE_free);
            gost_cert_exception::raise("invalid GOST3410-2001 %s paramset %s", c.kind, name.c_str());
        }
    }
    sk_ASN1_TYPE_pop_free(seq, ASN1_TYPE_free);
}

void check_key_type(EVP_PKEY* pkey, X509_PUBKEY* pub, const char* null_text)
{
    if (!pkey)
        raise_ssl(null_text);
    int type = EVP_PKEY_base_id(pkey);
    if (type != OBJ_sn2nid("gost2001")) {
        const char* sn = OBJ_nid2sn(type);
        gost_cert_exception::raise("unable to use certificate with pkey type %s", sn ? sn : "undefined");
    }
    check_gost_params(pub);
}

void check_cert_key(const X509* cert)
{
    X509* x = const_cast<X509*>(cert);
    check_key_type(X509_get0_pubkey(x), X509_get_X509_PUBKEY(x), "null pkey in X509");
}

// The subject of a new certificate or request (default "/CN=<host name>").
X509_NAME* make_subject(std::string& subject)
{
    if (subject.empty()) {
        std::string host = runtime::sysinfo::host_name();
        if (host.empty())
            return nullptr;
        subject = "/CN=" + host;
    }
    return util::parse_subject(subject);
}

X509_EXTENSION* make_uuid_ext(const std::string& uuid)
{
    ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
    if (!value || !ASN1_OCTET_STRING_set(value, reinterpret_cast<const unsigned char*>(uuid.data()),
                                         static_cast<int>(uuid.size()))) {
        ASN1_OCTET_STRING_free(value);
        raise_ssl("unable to set private key uuid to ASN1 string");
    }
    X509_EXTENSION* ext = X509_EXTENSION_create_by_NID(nullptr, nid_private_key_uuid, 0, value);
    ASN1_OCTET_STRING_free(value);
    if (!ext)
        raise_ssl("unable to create UUID X509 extension");
    return ext;
}

void add_ext(X509* x, X509_EXTENSION* ext, const char* error)
{
    int ok = X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
    if (!ok)
        raise_ssl(error);
}

// A digest-sign context with the GOST digest and engine for `key`, then `sign`.
template <class F>
void gost_sign(const gost_signature_t& key, const char* error, F sign)
{
    auto& binding = runtime::gost::engine::instance();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY* pkey = key.evp_pkey();
    if (!ctx || !binding.digest() || EVP_DigestSignInit(ctx, nullptr, binding.digest(), binding.engine(), pkey) <= 0) {
        EVP_MD_CTX_free(ctx);
        raise_ssl("unable to init digest sign");
    }
    bool ok = sign(ctx) > 0;
    EVP_MD_CTX_free(ctx);
    if (!ok)
        raise_ssl(error);
}

void set_random_serial(X509* x)
{
    uint8_t bytes[8];
    runtime::random::fill(bytes, sizeof bytes);
    BIGNUM* bn = BN_bin2bn(bytes, sizeof bytes, nullptr);
    if (!bn)
        raise_ssl("unable to generate serial");
    ASN1_INTEGER* serial = BN_to_ASN1_INTEGER(bn, nullptr);
    BN_free(bn);
    if (!serial)
        raise_ssl("unable to get X509 serial");
    int ok = X509_set_serialNumber(x, serial);
    ASN1_INTEGER_free(serial);
    if (!ok)
        raise_ssl("unable to set X509 serial");
}

void remove_exts(X509* x, std::initializer_list<int> nids)
{
    for (int nid : nids) {
        int at;
        while ((at = X509_get_ext_by_NID(x, nid, -1)) >= 0)
            X509_EXTENSION_free(X509_delete_ext(x, at));
    }
}

// X509_REQ_dup cannot decode engine keys in OpenSSL 3.0; the DER round trip can.
X509_REQ* req_dup(X509_REQ* req)
{
    unsigned char* der = nullptr;
    int n = i2d_X509_REQ(req, &der);
    if (n <= 0)
        return nullptr;
    const unsigned char* p = der;
    X509_REQ* copy = d2i_X509_REQ(nullptr, &p, n);
    OPENSSL_free(der);
    return copy;
}

std::string owned_text(char* text, const char* error)
{
    if (!text)
        raise_ssl(error);
    std::string s(text);
    ssl::openssl_free(text);
    return s;
}

}  // namespace

// Subject text.

X509_NAME* util::parse_subject(const std::string& text)
{
    if (text.empty() || text[0] != '/')
        gost_cert_exception::raise("Subject does not start with '/'");
    std::vector<std::pair<std::string, std::string>> elements;
    size_t i = 1;
    while (i < text.size()) {
        std::string type, value;
        bool has_value = false;
        for (; i < text.size(); ++i) {
            char c = text[i];
            if (c == '\\') {
                if (++i == text.size())
                    gost_cert_exception::raise("escape character at end of string");
                type += text[i];
            } else if (c == '=') {
                has_value = true;
                ++i;
                break;
            } else {
                type += c;
            }
        }
        if (!has_value)
            gost_cert_exception::raise("end of string encountered while processing type of subject name element #%d",
                                       static_cast<int>(elements.size()));
        for (; i < text.size() && text[i] != '/'; ++i) {
            if (text[i] == '\\') {
                if (++i == text.size())
                    gost_cert_exception::raise("escape character at end of string");
            }
            value += text[i];
        }
        ++i;  // the separator
        elements.emplace_back(std::move(type), std::move(value));
    }
    X509_NAME* name = X509_NAME_new();
    if (!name)
        gost_cert_exception::raise("unable to create X509 name");
    for (const auto& [type, value] : elements) {
        if (value.empty() || OBJ_txt2nid(type.c_str()) == NID_undef)
            continue;
        if (!X509_NAME_add_entry_by_txt(name, type.c_str(), MBSTRING_ASC,
                                        reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0)) {
            X509_NAME_free(name);
            ERR_clear_error();
            gost_cert_exception::raise("unable to set `%s=%s'", type.c_str(), value.c_str());
        }
    }
    return name;
}

std::string util::escape_subject_value(const std::string& value)
{
    std::string out;
    for (char c : value) {
        if (c == '/' || c == '\\')
            out += '\\';
        out += c;
    }
    return out;
}

std::string util::common_name_subject(const std::string& value) { return "/CN=" + escape_subject_value(value); }

void util::generate_SKID(X509* x)
{
    const ASN1_INTEGER* serial = X509_get0_serialNumber(x);
    if (!serial)
        raise_ssl("unable to get X509 serial");
    BIGNUM* bn = ASN1_INTEGER_to_BN(serial, nullptr);
    if (!bn)
        raise_ssl("unable to convert serial to bignum");
    ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(x);
    if (!bits) {
        BN_free(bn);
        BUG_exception::raise("assertion failed: %s", "pubkey bits");
    }
    std::string id(static_cast<size_t>(BN_num_bytes(bn)), '\0');
    int n = BN_bn2bin(bn, reinterpret_cast<unsigned char*>(id.data()));
    BN_free(bn);
    if (n < 0)
        raise_ssl("unable to get X509 serial binary");
    runtime::hash::md5_t md5;
    md5.update(lstr_t(reinterpret_cast<const char*>(ASN1_STRING_get0_data(bits)),
                      static_cast<size_t>(ASN1_STRING_length(bits))));
    md5.finalize();
    id.append(reinterpret_cast<const char*>(md5.raw_digest()), md5.digest_length());
    ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
    if (!value || !ASN1_OCTET_STRING_set(value, reinterpret_cast<const unsigned char*>(id.data()),
                                         static_cast<int>(id.size()))) {
        ASN1_OCTET_STRING_free(value);
        raise_ssl("unable to set serial number to ASN1 string");
    }
    int ok = X509_add1_ext_i2d(x, NID_subject_key_identifier, value, 0, X509V3_ADD_DEFAULT);
    ASN1_OCTET_STRING_free(value);
    if (ok != 1)
        raise_ssl("unable to add X509 extension");
}

// Key of a certificate.

gost_signature_t::gost_signature_t(const gost_certificate_t& cert)
{
    gost_certificate_t copy(cert);
    EVP_PKEY* pkey = copy.x509() ? X509_get0_pubkey(copy.x509()) : nullptr;
    const EC_KEY* ec = pkey ? static_cast<const EC_KEY*>(EVP_PKEY_get0(pkey)) : nullptr;
    EC_KEY* own = ec ? EC_KEY_dup(ec) : nullptr;
    if (!own)
        exceptions_namespace::gost_key_exception::raise("unable to get public key coordinates because of %s",
                                                         ssl::errors_text().c_str());
    kind_ = kind_public;
    adopt(own);
    words_from_ec();
    uuid_ = copy.key_uuid();
}

// Certificates.

gost_certificate_t::gost_certificate_t(const gost_certificate_t& other) { *this = other; }

gost_certificate_t& gost_certificate_t::operator=(const gost_certificate_t& other)
{
    if (this == &other)
        return *this;
    X509* copy = nullptr;
    if (other.x509_ && !(copy = X509_dup(other.x509_)))
        raise_ssl("unable to dup X509");
    reset(copy);
    return *this;
}

gost_certificate_t& gost_certificate_t::operator=(gost_certificate_t&& other) noexcept
{
    if (this != &other)
        reset(std::exchange(other.x509_, nullptr));
    return *this;
}

gost_certificate_t::gost_certificate_t(const X509* cert)
{
    check_cert_key(cert);
    if (!(x509_ = X509_dup(const_cast<X509*>(cert))))
        raise_ssl("unable to duplicate X509");
}

gost_certificate_t::~gost_certificate_t() { X509_free(x509_); }

void gost_certificate_t::reset(X509* cert)
{
    X509_free(x509_);
    x509_ = cert;
}

X509* gost_certificate_t::held(const char* what) const
{
    if (!x509_)
        BUG_exception::raise("assertion failed: %s", what);
    return x509_;
}

void gost_certificate_t::from_pem(const std::string& pem)
{
    reset();
    X509* cert = read_pem(pem, PEM_read_bio_X509, "unable to load X509 structure");
    try {
        check_cert_key(cert);
    } catch (...) {
        X509_free(cert);
        throw;
    }
    reset(cert);
}

void gost_certificate_t::load(const char* path) { from_pem(read_text_file(path)); }

void gost_certificate_t::to_pem(std::string& out) const
{
    out.clear();
    out = pem_of(x509_, PEM_write_bio_X509, "unable to write X509");
}

void gost_certificate_t::save(const char* path) const
{
    std::string pem;
    to_pem(pem);
    save_text(path, pem);
}

void gost_certificate_t::print(std::string& out) const { out = dump_of(x509_, X509_print_ex); }

std::string gost_certificate_t::key_uuid() const
{
    if (!x509_)
        return {};
    int at = X509_get_ext_by_NID(x509_, nid_private_key_uuid, -1);
    if (at < 0)
        raise_ssl("unable to find UUID X509 extension");
    X509_EXTENSION* ext = X509_get_ext(x509_, at);
    if (!ext)
        raise_ssl("unable to get UUID X509 extension");
    ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(ext);
    if (!data)
        raise_ssl("unable to get UUID from X509 extension");
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                       static_cast<size_t>(ASN1_STRING_length(data)));
}

namespace {
int64_t ticks_of(const ASN1_TIME* t)
{
    if (!t)
        return INT64_MAX;
    ASN1_TIME* epoch = ASN1_TIME_set(nullptr, 0);
    if (!epoch)
        raise_ssl("unable to get null ASN1 time");
    int days = 0, seconds = 0;
    int ok = ASN1_TIME_diff(&days, &seconds, epoch, t);
    ASN1_TIME_free(epoch);
    if (!ok)
        raise_ssl("unable to diff ASN1 times");
    return (int64_t(days) * 86400 + seconds + unix_epoch_seconds) * ticks_per_second;
}
}  // namespace

timestamp_t gost_certificate_t::not_before() const { return ticks_of(X509_get0_notBefore(held())); }
timestamp_t gost_certificate_t::not_after() const { return ticks_of(X509_get0_notAfter(held())); }

bool gost_certificate_t::verify_ext_key_usage(int nid) const
{
    if (nid == 0)
        return true;
    int critical = -1;
    auto* usages = static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(held(), NID_ext_key_usage, &critical, nullptr));
    if (!usages) {
        if (critical == -1)
            return true;  // no such extension
        BUG_exception::raise("assertion failed: %s", "method && method->it");
    }
    bool found = false;
    for (int i = 0; i < sk_ASN1_OBJECT_num(usages) && !found; ++i)
        found = OBJ_obj2nid(sk_ASN1_OBJECT_value(usages, i)) == nid;
    EXTENDED_KEY_USAGE_free(usages);
    return found;
}

bool gost_certificate_t::verify_ext_key_usage(const char* short_name) const
{
    int nid = OBJ_sn2nid(short_name);
    if (nid == 0)
        BUG_exception::raise("assertion failed: %s", "nid != 0");
    return verify_ext_key_usage(nid);
}

std::string gost_certificate_t::serial_text() const
{
    const ASN1_INTEGER* serial = X509_get0_serialNumber(held());
    if (!serial)
        raise_ssl("unable to get X509 serial");
    BIGNUM* bn = ASN1_INTEGER_to_BN(serial, nullptr);
    if (!bn)
        raise_ssl("unable to get X509 serial bignum");
    char* text = BN_bn2dec(bn);
    BN_free(bn);
    return owned_text(text, "unable to get X509 serial dec");
}

std::string gost_certificate_t::subject_text() const
{
    X509_NAME* name = X509_get_subject_name(held());
    if (!name)
        raise_ssl("unable to get X509 subject");
    return owned_text(X509_NAME_oneline(name, nullptr, 0), "unable to get X509 subject oneline");
}

std::string gost_certificate_t::issuer_text() const
{
    X509_NAME* name = X509_get_issuer_name(held());
    if (!name)
        raise_ssl("unable to get X509 issuer");
    return owned_text(X509_NAME_oneline(name, nullptr, 0), "unable to get X509 issuer oneline");
}

bool gost_certificate_t::operator==(const gost_certificate_t& other) const
{
    if (this == &other || x509_ == other.x509_)
        return true;
    return x509_ && other.x509_ && X509_cmp(x509_, other.x509_) == 0;
}

bool gost_certificate_t::operator<(const gost_certificate_t& other) const
{
    if (!x509_ || !other.x509_)
        return !x509_ && other.x509_;
    return X509_cmp(x509_, other.x509_) < 0;
}

// Certificate-authority side.

void gost_certificate_t::create(const gost_signature_t& key, std::string& subject)
{
    reset();
    X509* x = X509_new();
    if (!x)
        raise_ssl("unable to create X509");
    reset(x);
    if (!X509_set_version(x, 2))
        raise_ssl("unable to set X509 version");
    if (!X509_set_pubkey(x, key.evp_pkey()))
        raise_ssl("unable to set X509 public key");
    set_random_serial(x);
    if (X509_NAME* name = make_subject(subject)) {
        int ok = X509_set_subject_name(x, name);
        X509_NAME_free(name);
        if (!ok)
            raise_ssl("unable to set X509 subject name");
    }
    add_ext(x, make_uuid_ext(key.uuid()), "unable to add X509 extension");
    util::generate_SKID(x);
}

void gost_certificate_t::set_validity(int64_t validity)
{
    int64_t seconds = validity / ticks_per_second;
    if (!X509_gmtime_adj(X509_getm_notBefore(x509_), 0))
        raise_ssl("unable to adjust X509 gmtime");
    if (!X509_time_adj_ex(X509_getm_notAfter(x509_), static_cast<int>(seconds / 86400),
                          static_cast<long>(seconds % 86400), nullptr))
        raise_ssl("unable to adjust X509 time");
}

void gost_certificate_t::add_issuer_exts(const gost_certificate_t& issuer, bool self_signed, const char* ext_key_usage)
{
    struct ext_t {
        int nid;
        const char* value;
        const char* error;
    } exts[] = {
        {NID_basic_constraints, self_signed ? "critical,CA:TRUE" : "critical,CA:FALSE",
         "unable to set basic constraints x509v3 ext"},
        {NID_key_usage, self_signed ? "critical,cRLSign,keyCertSign" : "critical,digitalSignature",
         "unable to set key usage x509v3 ext"},
        {NID_ext_key_usage, ext_key_usage, "unable to set extended key usage x509v3 ext"},
        {NID_authority_key_identifier, "keyid,issuer", "unable to set AKID x509v3 ext"},
    };
    for (const auto& e : exts)
        if (e.value && !ssl::add_ext(x509_, e.nid, e.value, issuer.x509_))
            raise_ssl(e.error);
}

void gost_certificate_t::sign_with(const gost_signature_t& key)
{
    gost_sign(key, "unable to sign X509", [this](EVP_MD_CTX* ctx) { return X509_sign_ctx(x509_, ctx); });
}

namespace {
void check_signer(bool have, const gost_signature_t& key)
{
    if (!have)
        BUG_exception::raise("unable to sign nothing");
    if (key.is_pub())
        BUG_exception::raise("assertion failed: %s", "sign.is_pub()");
}
}  // namespace

void gost_certificate_t::sign(const gost_certificate_t& issuer, const gost_signature_t& issuer_key,
                              const char* ext_key_usage, int64_t validity)
{
    check_signer(x509_ && issuer.x509_, issuer_key);
    bool self_signed = *this == issuer;  // `issuer` may be this object
    set_validity(validity);
    if (!X509_set_issuer_name(x509_, X509_get_subject_name(issuer.x509_)))
        raise_ssl("unable to set issuer name");
    remove_exts(x509_, {NID_key_usage, NID_basic_constraints, NID_authority_key_identifier, NID_ext_key_usage});
    add_issuer_exts(issuer, self_signed, ext_key_usage);
    sign_with(issuer_key);
}

void gost_certificate_t::rekey(const gost_signature_t& key)
{
    check_signer(x509_ != nullptr, key);
    if (X509_NAME_cmp(X509_get_subject_name(x509_), X509_get_issuer_name(x509_)) != 0)
        BUG_exception::raise("unable to change pkey for non-self signed");
    if (!X509_set_pubkey(x509_, key.evp_pkey()))
        raise_ssl("unable to set X509 public key");
    int at = X509_get_ext_by_NID(x509_, nid_private_key_uuid, -1);
    if (at < 0)
        raise_ssl("unable to find UUID X509 extension");
    X509_EXTENSION* ext = X509_get_ext(x509_, at);
    if (!ext)
        raise_ssl("unable to get UUID X509 extension");
    ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(ext);
    if (!data || !ASN1_OCTET_STRING_set(data, reinterpret_cast<const unsigned char*>(key.uuid().data()),
                                        static_cast<int>(key.uuid().size())))
        raise_ssl("unable to set UUID X509 extension data");
    remove_exts(x509_, {NID_subject_key_identifier, NID_authority_key_identifier});
    util::generate_SKID(x509_);
    if (!ssl::add_ext(x509_, NID_authority_key_identifier, "keyid,issuer", nullptr))
        raise_ssl("unable to set AKID x509v3 ext");
    sign_with(key);
}

void gost_certificate_t::issue(const gost_cert_req_t& request, const gost_certificate_t& ca,
                               const gost_signature_t& ca_key, const char* ext_key_usage, int64_t validity)
{
    check_signer(request.x509_req() && ca.x509_, ca_key);
    gost_cert_req_t req(request);
    gost_certificate_t ca_copy(ca);  // `ca` may be this object
    reset();
    X509* x = X509_new();
    if (!x)
        raise_ssl("unable to create X509");
    reset(x);
    if (!X509_set_version(x, 2))
        raise_ssl("unable to set X509 version");
    set_random_serial(x);
    if (!X509_set_subject_name(x, X509_REQ_get_subject_name(req.x509_req())))
        raise_ssl("unable to set X509 subject name");
    if (!X509_set_pubkey(x, X509_REQ_get0_pubkey(req.x509_req())))
        raise_ssl("unable to set X509 public key");
    if (!X509_set_issuer_name(x, X509_get_subject_name(ca_copy.x509_)))
        raise_ssl("unable to set issuer name");
    set_validity(validity);
    STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req.x509_req());
    for (int i = 0; i < sk_X509_EXTENSION_num(exts); ++i)
        if (!X509_add_ext(x, sk_X509_EXTENSION_value(exts, i), -1)) {
            sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
            raise_ssl("unable to add X509 extension from request");
        }
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
    add_issuer_exts(ca_copy, false, ext_key_usage);
    sign_with(ca_key);
}

bool gost_certificate_t::verify(const gost_certificate_t& ca) const
{
    if (!x509_)
        gost_cert_exception::raise("no certificate to check");
    if (!ca.x509_)
        gost_cert_exception::raise("no CA certificate");
    check_cert_key(ca.x509_);
    EVP_PKEY* pkey = X509_get0_pubkey(ca.x509_);
    if (!pkey)
        raise_ssl("null pkey in X509");
    int rc = X509_verify(x509_, pkey);
    if (rc < 0)
        raise_ssl("signature validation failed");
    ERR_clear_error();
    return rc == 1;
}

bool gost_certificate_t::matches(const gost_signature_t& key) const
{
    if (key_uuid() != key.uuid())
        return false;
    EVP_PKEY* pkey = X509_get0_pubkey(held());
    if (!pkey)
        raise_ssl("null pkey in X509");
    int rc = EVP_PKEY_eq(pkey, key.evp_pkey());
    if (rc == -1)
        gost_cert_exception::raise("unable to compare pub keys because of %s", "key types are different");
    if (rc == -2)
        gost_cert_exception::raise("unable to compare pub keys because of %s", "operation is not supported");
    return rc == 1;
}

// Requests.

gost_cert_req_t::gost_cert_req_t(const gost_cert_req_t& other) { *this = other; }

gost_cert_req_t& gost_cert_req_t::operator=(const gost_cert_req_t& other)
{
    if (this == &other)
        return *this;
    X509_REQ* copy = nullptr;
    if (other.req_ && !(copy = req_dup(other.req_)))
        raise_ssl("unable to duplicate X509_REQ");
    reset(copy);
    return *this;
}

gost_cert_req_t::~gost_cert_req_t() { X509_REQ_free(req_); }

void gost_cert_req_t::reset(X509_REQ* req)
{
    X509_REQ_free(req_);
    req_ = req;
}

void gost_cert_req_t::create(const gost_signature_t& key, std::string& subject)
{
    reset();
    EVP_PKEY* pkey = key.evp_pkey();
    X509_REQ* req = X509_REQ_new();
    if (!req)
        raise_ssl("unable to create X509_REQ");
    reset(req);
    if (!X509_REQ_set_version(req, 0))
        raise_ssl("unable to set X509_REQ version");
    if (!X509_REQ_set_pubkey(req, pkey))
        raise_ssl("unable to set X509_REQ public key");
    if (X509_NAME* name = make_subject(subject)) {
        int ok = X509_REQ_set_subject_name(req, name);
        X509_NAME_free(name);
        if (!ok)
            raise_ssl("unable to set X509_REQ subject name");
    }
    STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
    if (!exts)
        BUG_exception::raise("assertion failed: %s", "stack_ext");
    try {
        sk_X509_EXTENSION_push(exts, make_uuid_ext(key.uuid()));
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, nullptr, nullptr, req, nullptr, 0);
        X509_EXTENSION* skid = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_key_identifier, "hash");
        if (!skid || !sk_X509_EXTENSION_push(exts, skid)) {
            X509_EXTENSION_free(skid);
            raise_ssl("unable to add X509 extension");
        }
        if (!X509_REQ_add_extensions(req, exts))
            raise_ssl("unable to add X509 extension");
    } catch (...) {
        sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
        reset();
        throw;
    }
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
    gost_sign(key, "unable to sign X509_REQ", [req](EVP_MD_CTX* ctx) { return X509_REQ_sign_ctx(req, ctx); });
}

void gost_cert_req_t::to_pem(std::string& out) const
{
    out.clear();
    out = pem_of(req_, PEM_write_bio_X509_REQ, "unable to write X509_REQ");
}

void gost_cert_req_t::save(const char* path) const
{
    std::string pem;
    to_pem(pem);
    save_text(path, pem);
}

void gost_cert_req_t::from_pem(const std::string& pem)
{
    reset();
    reset(read_pem(pem, PEM_read_bio_X509_REQ, "unable to load X509_REQ structure"));
    try {
        check();
    } catch (...) {
        reset();
        throw;
    }
}

void gost_cert_req_t::load(const char* path) { from_pem(read_text_file(path)); }

void gost_cert_req_t::check() const
{
    EVP_PKEY* pkey = req_ ? X509_REQ_get0_pubkey(req_) : nullptr;
    check_key_type(pkey, req_ ? X509_REQ_get_X509_PUBKEY(req_) : nullptr, "null pkey in X509_REQ");
    int rc = X509_REQ_verify(req_, pkey);
    runtime::errno_guard_t guard;
    auto log = logging::is_logged(logging::SS_GOST_X509, logging::LL_DEBUG3);
    if (rc <= 0) {
        ERR_clear_error();
        if (log)
            logging::message(log, "%s",
                             rc == 0 ? "Signature check fails"
                                     : "Signature could not be checked at all because it was invalid or some "
                                       "other error occurred");
        gost_cert_exception::raise("invalid signature of sertificate sign request");
    }
    if (log)
        logging::message(log, "Certificate sign request signed correct");
}

void gost_cert_req_t::print(std::string& out) const { out = dump_of(req_, X509_REQ_print_ex); }

}  // namespace runtime::security
