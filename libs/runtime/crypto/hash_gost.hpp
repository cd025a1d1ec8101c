#pragma once
// runtime::hash::gost_t: the GOST R 34.11-94 digest (CryptoPro parameter set)
// of the GOST engine binding, as a kind of the runtime's digest interface.
// Building one fails when the binding has no digest.

#include <cstddef>
#include <cstdint>

#include "runtime/crypto/hash.hpp"

namespace runtime::hash {

namespace stat {
extern counters_t gost;
}

class gost_t : public iface_t {
public:
    gost_t() : iface_t(&init) {}
    // The digest of one buffer, finalized at once.
    gost_t(const void* data, size_t length);

    static void init(iface_t* self);
    // The digest of one buffer into a 32-byte value.
    static void compute(const void* data, size_t length, void* out);

    const char* name() const override { return "GOST-R-34.11-94"; }

    // The 32-byte digest, copied once from raw_digest().
    const uint8_t* digest32();
    void copy_digest(uint8_t (&out)[32]) { copy_to(out); }
    void copy_digest(uint32_t (&out)[8]) { copy_to(out); }

private:
    void copy_to(void* out);
    uint8_t copy_[32] = {};
    bool filled_ = false;
};

}  // namespace runtime::hash
