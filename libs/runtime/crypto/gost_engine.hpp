#pragma once
// The process-wide binding of the OpenSSL GOST engine (engine id "gost"):
// the engine handle and the GOST methods the runtime uses, the object
// identifiers of the system's extended key usages and certificate extension,
// and the parameters every GOST context of the runtime is given.
//
// A binding that could not be set up still exists: its methods are null and
// error_text() says why; every GOST object then refuses to build.

#include <openssl/engine.h>
#include <openssl/evp.h>

#include <string>

namespace runtime::gost {

// The 28147-89 substitution table of the system's cipher, MAC and keys, and
// the parameter sets its keys and certificates name (OpenSSL object names).
extern const char* const sbox_paramset;    // "id-Gost28147-89-CryptoPro-A-ParamSet"
extern const char* const digest_paramset;  // "id-GostR3411-94-CryptoProParamSet"
extern const char* const curve_paramset;   // "id-GostR3410-2001-CryptoPro-A-ParamSet"

class engine_t {
public:
    virtual ~engine_t();
};

namespace engine {

class impl_t : public engine_t {
public:
    impl_t();
    ~impl_t() override;
    impl_t(const impl_t&) = delete;
    impl_t& operator=(const impl_t&) = delete;

    ENGINE* engine() const { return engine_; }
    const EVP_MD* digest() const { return digest_; }        // GOST R 34.11-94
    const EVP_MD* mac() const { return mac_; }              // GOST 28147-89 MAC
    const EVP_CIPHER* cipher() const { return cipher_; }    // 28147-89 CFB
    const EVP_CIPHER* cnt_cipher() const { return cnt_; }   // 28147-89 counter mode
    const EVP_CIPHER* block_cipher() const { return cbc_; } // 28147-89 CBC, for raw blocks
    std::string error_text() const { return error_; }

    // Makes `ctx` (created for one of the cipher methods above, no key yet)
    // use the system's table without key meshing; false on failure.
    static bool set_params(EVP_CIPHER_CTX* ctx);

private:
    void set_up();
    void clear_methods();

    ENGINE* engine_ = nullptr;
    bool initialised_ = false;  // holds a functional reference
    const EVP_MD* digest_ = nullptr;
    const EVP_MD* mac_ = nullptr;
    const EVP_CIPHER* cipher_ = nullptr;
    const EVP_CIPHER* cnt_ = nullptr;
    const EVP_CIPHER* cbc_ = nullptr;
    std::string error_;
};

// Builds the singleton (once, from the start-up code; later calls do nothing).
void create();
// The singleton; an internal error before create().
impl_t& instance();

}  // namespace engine
}  // namespace runtime::gost

namespace runtime::security {
// Numeric identifiers of "zarvoServerAuth" and "zarvoTalvidAuth" (registered by
// the binding's set-up) and of "id-Cert-Ext-Zarvo-Private-Key-UUID".
extern int nid_zarvo_server_auth;
extern int nid_zarvo_talvid_auth;
extern int nid_private_key_uuid;

// Registers the private-key UUID certificate extension; an internal error
// when the crypto library refuses. Called once by the start-up code.
void register_private_key_uuid_oid();
}  // namespace runtime::security
