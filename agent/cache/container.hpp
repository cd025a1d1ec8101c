#pragma once
// The frame of the cache file: a Container holding the serialized Metadata
// and the AES-256-GCM sealed State, the Metadata bytes as additional
// authenticated data. The key is the installation's cache key material. Each
// write seals with a fresh random IV kept in the Metadata; a Metadata without
// one names the installation's fixed IV, the form older files were written in.
// A container keeps nothing of its last write.

#include <cstdint>
#include <vector>

#include "agent/cache/aes_gcm.hpp"

namespace qe::cache {

class container_t {
public:
    // True when the container was accepted and the callback got the plaintext;
    // refusals are logged at Error.
    bool read(const void* data, unsigned size, const bytes_callback_t& callback) const;
    // True when `sealed` holds the serialized container.
    bool seal(const void* data, unsigned size, std::vector<uint8_t>& sealed);
    // True when the callback got the serialized container.
    bool write(const void* data, unsigned size, const bytes_callback_t& callback);
};

}  // namespace qe::cache
