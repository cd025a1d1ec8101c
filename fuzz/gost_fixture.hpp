#pragma once
// Fixed keys for the GOST fuzz targets, so that the seed corpus (made with
// them) reaches the checks behind the key operations. Fuzzing fixtures only.

#include <string>

#include "runtime/crypto/gost_engine.hpp"
#include "runtime/crypto/gost_signature.hpp"

namespace gost_fuzz {

inline const char* const private_key_text =
    "; Zarvo (R) Private key file\n; Do not edit!\n"
    "7b52e0f8-fd71-11f1-92fb-02fc00000001\n"
    "9c29aeb12c779fef5c0c76ea68253a4bfb114990b4f025e33e9f70da1d69191c\n"
    "a87b2a1045883c39a4d7cd2ea054d942edafe4274b763c9986da34f5a802bced\n"
    "405b013e65f5f8e8fb2ef293cb9233c12dd18e3ffe4c43e8b851235a8048bd56\n"
    "; ***EOF***\n";

// A key block to that key, with the HMAC-MD5 (key "fuzz") of its stream key.
inline const std::string key_block(
    "\x67\x72\x34\x10\x01\x01\x01\x02\x00\x00\x00\xa7\x30\x81\xa4\x30\x28\x04"
    "\x20\x37\x40\x76\xee\x0a\xed\xe8\x12\xd8\x1a\xd2\x12\xfc\xa6\x2f\xd0\xe5"
    "\xac\x1e\xaf\x23\xc4\xca\xfd\xee\x05\x7c\x9a\x03\xd5\x6b\x07\x04\x04\xfc"
    "\x99\xa4\x90\xa0\x78\x06\x07\x2a\x85\x03\x02\x02\x1f\x01\xa0\x63\x30\x1c"
    "\x06\x06\x2a\x85\x03\x02\x02\x13\x30\x12\x06\x07\x2a\x85\x03\x02\x02\x23"
    "\x01\x06\x07\x2a\x85\x03\x02\x02\x1e\x01\x03\x43\x00\x04\x40\x16\x20\xec"
    "\x3d\x1f\x05\x72\x52\x96\x3c\x4b\x97\xbb\xe3\xad\x5f\xfa\x44\xe1\xc0\x14"
    "\x93\xd2\xdf\xda\x34\xc4\x6c\xd8\xbd\xe2\x79\x4b\xac\x54\x28\xd4\x97\xc6"
    "\x9c\xa5\x57\xae\xe2\xcf\xc4\xbe\xe9\x99\x2e\xb3\x12\x28\xa3\x02\x20\xc2"
    "\x0a\xde\xd0\xab\xdf\x7b\xbc\x04\x08\x9b\xeb\x09\xd1\xf2\xde\x0c\x97\x77"
    "\x8e\x50\x41\xa1\x11\xcd\xcb\x95\xf8\xfd\x08\xc3\x14\x19\x0d\x10\x34\x72"
    "\x67",
    199);

inline const runtime::security::gost_signature_t& fixed_key()
{
    static const runtime::security::gost_signature_t key = [] {
        runtime::gost::engine::create();
        runtime::security::gost_signature_t k;
        k.parse_private(private_key_text);
        return k;
    }();
    return key;
}

}  // namespace gost_fuzz
