#pragma once
// One update file: the server's offer, the components' file lists and the
// downloader all describe files by this record.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "proto/a2s/server_command_decoders.hpp"

namespace qe::update {

struct file_state_t {
    std::string name;  // as offered (may hold directories), or the last path component
    uint32_t size = 0;
    std::string md5;  // lower-case hexadecimal

    bool operator==(const file_state_t&) const = default;
};

// The offer as the server client decodes it: name, size and digest.
std::vector<file_state_t> from_offer(const std::vector<network::proto::a2s::file_state_t>& files);

// The last path component of an offered name: the text after its last '/'.
std::string last_component(const std::string& name);

// Why the offer cannot be taken, or nothing: a name longer than a file
// system allows, two files under one cache name (the last component), or two
// under one destination (the last component without a trailing ".lzma").
std::optional<std::string> offer_fault(const std::vector<file_state_t>& files);

}  // namespace qe::update
