#include "runtime/crypto/hash_gost.hpp"

#include <cstring>

#include "runtime/errors/exceptions.hpp"
#include "runtime/crypto/gost_engine.hpp"

namespace runtime::hash {

namespace stat {
counters_t gost;
}

void gost_t::init(iface_t* self)
{
    auto& binding = gost::engine::instance();
    if (!binding.digest())
        exceptions_namespace::hash_exception::raise("GOST R34.11-94 unavailable because of %s",
                                                    binding.error_text().c_str());
    self->set_method(binding.digest(), binding.engine(), &stat::gost);
}

gost_t::gost_t(const void* data, size_t length) : iface_t(&init)
{
    auto* p = static_cast<const char*>(data);
    do {  // views are 32-bit
        size_t chunk = length > 0x40000000u ? 0x40000000u : length;
        update(lstr_t(p, chunk));
        p += chunk;
        length -= chunk;
    } while (length);
    finalize();
}

void gost_t::compute(const void* data, size_t length, void* out)
{
    gost_t digest(data, length);
    digest.copy_to(out);
}

const uint8_t* gost_t::digest32()
{
    if (!filled_) {
        std::memcpy(copy_, raw_digest(), sizeof copy_);
        filled_ = true;
    }
    return copy_;
}

void gost_t::copy_to(void* out) { std::memcpy(out, digest32(), 32); }

}  // namespace runtime::hash
