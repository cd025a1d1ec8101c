#pragma once
// X.509 certificates and certificate requests with GOST R 34.10-2001 keys.
// Every certificate or request taken in must carry a GOST R 34.10-2001 key
// whose parameters name the system's digest and cipher parameter sets.
// Holders are empty or own one object; every load, parse or create first
// drops what they held. Used by one thread at a time.

#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "runtime/crypto/gost_signature.hpp"
#include "runtime/time/timestamp.hpp"

namespace runtime::security {

class gost_cert_req_t;

class gost_certificate_t {
public:
    gost_certificate_t() = default;
    gost_certificate_t(const gost_certificate_t& other);
    gost_certificate_t(gost_certificate_t&& other) noexcept : x509_(std::exchange(other.x509_, nullptr)) {}
    gost_certificate_t& operator=(const gost_certificate_t& other);
    gost_certificate_t& operator=(gost_certificate_t&& other) noexcept;
    // Checks the key type, then keeps a duplicate of `cert`.
    explicit gost_certificate_t(const X509* cert);
    ~gost_certificate_t();

    void from_pem(const std::string& pem);
    void load(const char* path);
    void to_pem(std::string& out) const;  // empty without a certificate
    void save(const char* path) const;
    // The crypto library's dump, or its error text when none can be made.
    void print(std::string& out) const;

    std::string key_uuid() const;  // empty without a certificate
    // Validity bounds; a missing time gives the largest timestamp.
    timestamp_t not_before() const;
    timestamp_t not_after() const;
    // True for 0, without an extended-key-usage extension, or when it lists `nid`.
    bool verify_ext_key_usage(int nid) const;
    bool verify_ext_key_usage(const char* short_name) const;
    std::string serial_text() const;
    std::string subject_text() const;
    std::string issuer_text() const;

    bool operator==(const gost_certificate_t& other) const;
    bool operator<(const gost_certificate_t& other) const;

    // Certificate-authority side.
    void create(const gost_signature_t& key, std::string& subject);
    void sign(const gost_certificate_t& issuer, const gost_signature_t& issuer_key, const char* ext_key_usage,
              int64_t validity);
    void rekey(const gost_signature_t& key);
    void issue(const gost_cert_req_t& request, const gost_certificate_t& ca, const gost_signature_t& ca_key,
               const char* ext_key_usage, int64_t validity);
    bool verify(const gost_certificate_t& ca) const;
    bool matches(const gost_signature_t& key) const;

    X509* x509() const { return x509_; }
    bool empty() const { return x509_ == nullptr; }

private:
    void reset(X509* cert = nullptr);
    X509* held(const char* what = "x509_") const;
    void set_validity(int64_t validity);
    void add_issuer_exts(const gost_certificate_t& issuer, bool self_signed, const char* ext_key_usage);
    void sign_with(const gost_signature_t& key);

    X509* x509_ = nullptr;
};

class gost_cert_req_t {
public:
    gost_cert_req_t() = default;
    gost_cert_req_t(const gost_cert_req_t& other);
    gost_cert_req_t& operator=(const gost_cert_req_t& other);
    ~gost_cert_req_t();

    // A signed request for `key`; an empty subject becomes "/CN=<host name>"
    // and is written back.
    void create(const gost_signature_t& key, std::string& subject);
    void to_pem(std::string& out) const;  // empty without a request
    void save(const char* path) const;
    void from_pem(const std::string& pem);  // then check()
    void load(const char* path);
    void check() const;
    void print(std::string& out) const;

    X509_REQ* x509_req() const { return req_; }

private:
    void reset(X509_REQ* req = nullptr);
    X509_REQ* req_ = nullptr;
};

using sh_gost_cert_req_t = std::shared_ptr<gost_cert_req_t>;

namespace util {
// "/type=value/type=value", a backslash making the next character literal.
// Unknown types and empty values are skipped. The caller owns the result.
X509_NAME* parse_subject(const std::string& text);
// `value` with "/" and "\" escaped, so that it stays one value of a subject.
std::string escape_subject_value(const std::string& value);
// "/CN=" and the escaped value: the subject of a station's request, whatever
// its identifier holds.
std::string common_name_subject(const std::string& value);
// Subject key identifier: serial bytes, then the MD5 of the public key bits.
void generate_SKID(X509* cert);
}  // namespace util

}  // namespace runtime::security
