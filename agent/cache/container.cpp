#include "agent/cache/container.hpp"

#include <string>

#include "frame/app/cache_keys.hpp"
#include "frame/log/agent_log.hpp"
#include "qe/proto/cache.pb.h"
#include "runtime/system/random.hpp"

namespace qe::cache {

namespace {

bool refuse(const char* text)
{
    cf_log_message(cf_log_t::Error, text);
    return false;
}

}  // namespace

bool container_t::read(const void* data, unsigned size, const bytes_callback_t& callback) const
{
    Container container;
    if (!container.ParsePartialFromArray(data, int(size)) || !container.IsInitialized() || container.version() != 1 || !container.has_metadata() ||
        !container.has_payload())
        return refuse("Cannot read container: corrupted data");
    Metadata metadata;
    if (!metadata.ParsePartialFromString(container.metadata()) || !metadata.IsInitialized() || metadata.version() != 1 ||
        (metadata.has_iv() && metadata.iv().size() != gcm_iv_size))
        return refuse("Cannot read container metadata: corrupted data");
    const cache_key_material_t& keys = cache_keys();
    const uint8_t* iv = metadata.has_iv() ? reinterpret_cast<const uint8_t*>(metadata.iv().data()) : keys.iv_table.data();
    if (!aes_gcm_decrypt(keys.key_table.data(), iv, container.metadata().data(), unsigned(container.metadata().size()),
                         container.payload().data(), unsigned(container.payload().size()), callback))
        return refuse("Cannot read container payload: corrupted data");
    return true;
}

bool container_t::write(const void* data, unsigned size, const bytes_callback_t& callback) const
{
    uint8_t iv[gcm_iv_size];
    runtime::random::fill(iv, sizeof iv);
    Metadata metadata;
    metadata.set_version(1);
    metadata.set_iv(iv, sizeof iv);
    Container container;
    container.set_version(1);
    if (!metadata.SerializeToString(container.mutable_metadata()))
        return false;
    const std::string& aad = container.metadata();
    if (!aes_gcm_encrypt_into(cache_keys().key_table.data(), iv, aad.data(), unsigned(aad.size()), data, size,
                              *container.mutable_payload()))
        return false;
    std::string out;
    out.resize(container.ByteSizeLong());
    if (!container.SerializeToArray(out.data(), int(out.size())))
        return false;
    callback(out.data(), unsigned(out.size()));
    return true;
}

}  // namespace qe::cache
