#include "runtime/crypto/gost_engine.hpp"

#include <openssl/err.h>
#include <openssl/objects.h>

#include <memory>
#include <mutex>

#include "runtime/errors/exceptions.hpp"
#include "runtime/threads/lwp.hpp"
#include "runtime/system/random.hpp"
#include "runtime/crypto/ssl-utils.hpp"

using exceptions_namespace::BUG_exception;

namespace runtime::gost {

const char* const sbox_paramset = "id-Gost28147-89-CryptoPro-A-ParamSet";
const char* const digest_paramset = "id-GostR3411-94-CryptoProParamSet";
const char* const curve_paramset = "id-GostR3410-2001-CryptoPro-A-ParamSet";

engine_t::~engine_t() = default;

namespace {
// The system's object-identifier arc: a UUID arc (2.25), which needs no
// registration. The extended key usages are siblings below .3.2, the
// certificate extension sits at .3.1.2.
#define ZV_OID_ARC "2.25.234544263813765240992535767191484679778"
const char* const oid_server_auth = ZV_OID_ARC ".3.2.1";
const char* const oid_talvid_auth = ZV_OID_ARC ".3.2.2";
const char* const oid_private_key_uuid = ZV_OID_ARC ".3.1.2";

int register_oid(const char* oid, const char* sn, const char* ln)
{
    int nid = OBJ_sn2nid(sn);
    if (nid != NID_undef)
        return nid;
    return OBJ_create(oid, sn, ln);
}

int nid_of(const char* sn)
{
    int nid = OBJ_sn2nid(sn);
    return nid != NID_undef ? nid : OBJ_txt2nid(sn);
}
}  // namespace

namespace engine {

impl_t::impl_t()
{
    // Every ending runtime thread stirs the random source and clears its own
    // crypto-library error queue (replacing any earlier hook).
    runnable::exit_hook = [] {
        random::add_entropy();
        ERR_clear_error();
    };
    try {
        set_up();
    } catch (const std::exception& e) {
        error_ = std::string("unable to initialize GOST engine because of ") + e.what();
        clear_methods();
    } catch (...) {
        error_ = "unable to initialize GOST engine because of general error";
        clear_methods();
    }
    ERR_clear_error();
}

void impl_t::set_up()
{
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS |
                            OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                        nullptr);
    ENGINE_load_builtin_engines();
    engine_ = ENGINE_by_id("gost");
    if (!engine_)
        BUG_exception::raise("unable to bind GOST engine");
    if (!ENGINE_add(engine_)) {
        // Refused when an engine of that id is listed already; that one serves.
        ENGINE* listed = ENGINE_by_id("gost");
        ENGINE_free(listed);
        if (!listed)
            BUG_exception::raise("unable to add GOST engine");
        ERR_clear_error();
    }
    if (!ENGINE_init(engine_))
        BUG_exception::raise("unable to initialize GOST engine");
    initialised_ = true;
    if (!ENGINE_set_default_ciphers(engine_))
        BUG_exception::raise("unable to register ciphers in GOST engine");
    if (!ENGINE_set_default_digests(engine_))
        BUG_exception::raise("unable to register digests in GOST engine");
    if (!ENGINE_set_default_pkey_meths(engine_))
        BUG_exception::raise("unable to register pkey methods in GOST engine");
    if (!ENGINE_set_default_pkey_asn1_meths(engine_))
        BUG_exception::raise("unable to register pkey asn1 methods in GOST engine");

    security::nid_zarvo_server_auth =
        register_oid(oid_server_auth, "zarvoServerAuth", "TLS Zarvo Server Authentication");
    if (security::nid_zarvo_server_auth == NID_undef)
        BUG_exception::raise("unable to register OpenSSL object \"%s\"", "zarvoServerAuth");
    security::nid_zarvo_talvid_auth =
        register_oid(oid_talvid_auth, "zarvoTalvidAuth", "TLS Zarvo Talvid Daemon Authentication");
    if (security::nid_zarvo_talvid_auth == NID_undef)
        BUG_exception::raise("unable to register OpenSSL object \"%s\"", "zarvoTalvidAuth");

    if (!(digest_ = ENGINE_get_digest(engine_, nid_of("md_gost94"))))
        BUG_exception::raise("unable to locate GOST digest methods");
    if (!(mac_ = ENGINE_get_digest(engine_, nid_of("gost-mac"))))
        BUG_exception::raise("unable to locate GOST MAC methods");
    if (!(cipher_ = ENGINE_get_cipher(engine_, nid_of("gost89"))))
        BUG_exception::raise("unable to locate GOST cipher methods");
    if (!(cnt_ = ENGINE_get_cipher(engine_, nid_of("gost89-cnt"))))
        BUG_exception::raise("unable to locate GOST cnt cipher methods");
    if (!(cbc_ = ENGINE_get_cipher(engine_, nid_of("gost89-cbc"))))
        BUG_exception::raise("unable to locate GOST cbc cipher methods");
}

void impl_t::clear_methods()
{
    digest_ = nullptr;
    mac_ = nullptr;
    cipher_ = nullptr;
    cnt_ = nullptr;
    cbc_ = nullptr;
    if (engine_) {
        if (initialised_)
            ENGINE_finish(engine_);
        ENGINE_free(engine_);
        engine_ = nullptr;
        initialised_ = false;
    }
}

impl_t::~impl_t()
{
    try {
        if (engine_) {
            if (ENGINE* listed = ENGINE_by_id("gost")) {
                ENGINE_remove(listed);
                ENGINE_free(listed);
            }
            ENGINE_finish(engine_);
            ENGINE_free(engine_);
            engine_ = nullptr;
        }
        digest_ = nullptr;
        mac_ = nullptr;
        cipher_ = nullptr;
        cnt_ = nullptr;
        cbc_ = nullptr;
        ERR_clear_error();
    } catch (...) {
    }
}

bool impl_t::set_params(EVP_CIPHER_CTX* ctx)
{
    return EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_SET_SBOX, 0, const_cast<char*>(sbox_paramset)) > 0 &&
           EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_KEY_MESH, 0, nullptr) > 0;
}

namespace {
// Owns the singleton. Built inside create(), after the crypto library's own
// exit handler is installed, so the binding is torn down before that handler
// cleans the library up.
struct engine_creator_t {
    std::unique_ptr<impl_t> impl;
};
engine_creator_t* creator = nullptr;
}  // namespace

void create()
{
    static std::once_flag once;
    std::call_once(once, [] {
        OPENSSL_init_crypto(0, nullptr);
        static engine_creator_t holder{std::make_unique<impl_t>()};
        creator = &holder;
        security::register_private_key_uuid_oid();
    });
}

impl_t& instance()
{
    if (!creator || !creator->impl)
        BUG_exception::raise("assertion failed: %s", "engine::impl");
    return *creator->impl;
}

}  // namespace engine
}  // namespace runtime::gost

namespace runtime::security {

int nid_zarvo_server_auth = NID_undef;
int nid_zarvo_talvid_auth = NID_undef;
int nid_private_key_uuid = NID_undef;

void register_private_key_uuid_oid()
{
    if (nid_private_key_uuid != NID_undef)
        return;
    const char* name = "id-Cert-Ext-Zarvo-Private-Key-UUID";
    int nid = runtime::gost::register_oid(runtime::gost::oid_private_key_uuid, name, name);
    if (nid == NID_undef)
        exceptions_namespace::BUG_exception::raise("unable to register Cert Ext Private Key OID because of %s",
                                                   ssl::errors_text().c_str());
    nid_private_key_uuid = nid;
}

}  // namespace runtime::security
