#pragma once
// The object identifier of the certificate extension that carries a
// private key's UUID.

namespace runtime::security {
// Numeric identifier of "id-Cert-Ext-Zarvo-Private-Key-UUID".
extern int nid_private_key_uuid;

// Registers the private-key UUID certificate extension; an internal error
// when the crypto library refuses. Called once by the start-up code.
void register_private_key_uuid_oid();
}  // namespace runtime::security
