#include "agent/cache/container.hpp"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include <algorithm>
#include <string>
#include <vector>

#include "frame/app/cache_keys.hpp"
#include "frame/log/agent_log.hpp"
#include "qe/proto/cache.pb.h"
#include "runtime/system/random.hpp"

namespace qe::cache {

namespace {

bool refuse(const char* text)
{
    cf_log(cf_log_t::Error, text);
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

bool container_t::seal(const void* data, unsigned size, std::vector<uint8_t>& sealed)
{
    using google::protobuf::io::CodedOutputStream;
    using wire = google::protobuf::internal::WireFormatLite;
    uint8_t iv[gcm_iv_size];
    runtime::random::fill(iv, sizeof iv);
    Metadata metadata;
    metadata.set_version(1);
    metadata.set_iv(iv, sizeof iv);
    std::string aad;
    if (!metadata.SerializeToString(&aad))
        return false;
    // The Container as its schema encodes it (version, metadata, payload), the
    // payload sealed in place.
    const uint32_t tags[] = {wire::MakeTag(Container::kVersionFieldNumber, wire::WIRETYPE_VARINT),
                             wire::MakeTag(Container::kMetadataFieldNumber, wire::WIRETYPE_LENGTH_DELIMITED),
                             wire::MakeTag(Container::kPayloadFieldNumber, wire::WIRETYPE_LENGTH_DELIMITED)};
    const size_t payload = size_t(size) + gcm_tag_size;
    size_t total = aad.size() + payload + CodedOutputStream::VarintSize32(1) +
                   CodedOutputStream::VarintSize64(aad.size()) + CodedOutputStream::VarintSize64(payload);
    for (const uint32_t tag : tags)
        total += CodedOutputStream::VarintSize32(tag);
    sealed.assign(total, 0);
    uint8_t* out = sealed.data();
    out = CodedOutputStream::WriteTagToArray(tags[0], out);
    out = CodedOutputStream::WriteVarint32ToArray(1, out);
    out = CodedOutputStream::WriteTagToArray(tags[1], out);
    out = CodedOutputStream::WriteVarint64ToArray(aad.size(), out);
    out = std::copy(aad.begin(), aad.end(), out);
    out = CodedOutputStream::WriteTagToArray(tags[2], out);
    out = CodedOutputStream::WriteVarint64ToArray(payload, out);
    return aes_gcm_encrypt_into(cache_keys().key_table.data(), iv, aad.data(), unsigned(aad.size()), data, size, out);
}

bool container_t::write(const void* data, unsigned size, const bytes_callback_t& callback)
{
    std::vector<uint8_t> sealed;
    if (!seal(data, size, sealed))
        return false;
    callback(sealed.data(), unsigned(sealed.size()));
    return true;
}

}  // namespace qe::cache
