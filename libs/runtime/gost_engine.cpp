#include "runtime/gost_engine.hpp"

#include <openssl/objects.h>

#include "runtime/exceptions.hpp"
#include "runtime/ssl-utils.hpp"

namespace runtime::security {

namespace {
// The system's object-identifier arc: a UUID arc (2.25), which needs no
// registration; the certificate extension sits at .3.1.2.
#define ZV_OID_ARC "2.25.234544263813765240992535767191484679778"
const char* const oid_private_key_uuid = ZV_OID_ARC ".3.1.2";
}  // namespace

int nid_private_key_uuid = NID_undef;

void register_private_key_uuid_oid()
{
    if (nid_private_key_uuid != NID_undef)
        return;
    const char* name = "id-Cert-Ext-Zarvo-Private-Key-UUID";
    int nid = OBJ_sn2nid(name);
    if (nid == NID_undef)
        nid = OBJ_create(oid_private_key_uuid, name, name);
    if (nid == NID_undef)
        exceptions_namespace::BUG_exception::raise("unable to register Cert Ext Private Key OID because of %s",
                                                   ssl::errors_text().c_str());
    nid_private_key_uuid = nid;
}

}  // namespace runtime::security
