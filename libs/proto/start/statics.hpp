#pragma once
// Process-wide objects of the protocol library (text protocol, shaper, SFTP),
// built before main by the library's start-up object, after the network's.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>

#include "network/start/statics.hpp"
#include "proto/shaper/bandwidths.hpp"
#include "runtime/start/static_slot.hpp"
#include "runtime/text/lstr.hpp"

namespace runtime::logging {
extern subsystem_t SS_P2TEXTPROTO, SS_P2SHAPER, SS_P2SFTP, SS_P2CFG;
// The text-protocol client: "TextProto/Client" and its children.
extern subsystem_t SS_P2TEXT_CLIENT, SS_P2TEXT_C2S, SS_P2TEXT_A2S, SS_P2TEXT_A2S_SES, SS_P2TEXT_A2S_SCH;
}

namespace network::proto {
extern std::atomic<uint64_t> commands_sent, commands_received;
namespace shaper {
extern runtime::static_slot_t<std::shared_ptr<const bandwidths_t>> empty_bandwidths;
namespace stat {
extern uint64_t chunks, bytes;
}
}  // namespace shaper
namespace sftp::statics {
using packet_types_t = std::map<uint8_t, runtime::lstr_t>;
extern runtime::static_slot_t<packet_types_t> packet_types;
}  // namespace sftp::statics
}  // namespace network::proto

namespace network::proto::startup {
// The library's start-up steps, run by its start-up object, and their teardown.
void build();
void release();
}  // namespace network::proto::startup

#include "proto/detail/startup_link.hpp"
