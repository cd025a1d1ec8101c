#pragma once
// The receiver of the commands that a received-command parser reads, and
// what the parser needs of the text protocol layer that owns it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/text/lstr.hpp"

namespace network::proto {

class text_proto_cmd_parser_events_t {
public:
    virtual ~text_proto_cmd_parser_events_t() = default;

    // Once per command, while its header is split; the receiver creates the
    // command's handler here.
    virtual bool wants_body_descriptor(const std::string& name) = 0;
    // After the header line; `body_length` is set exactly when a t or T
    // descriptor was read. A body writer may be installed from here.
    virtual void on_command(uint32_t seq, std::optional<uint32_t> body_length, const runtime::lstr_t& params) = 0;
    // When the command is whole; `body` is empty when a writer took the bytes.
    virtual void on_command_complete(uint32_t seq, std::optional<uint32_t> body_length, const runtime::lstr_t& params,
                                     std::vector<char>& body) = 0;
    virtual void on_body_progress(uint32_t length, uint32_t received) = 0;
};

// The connection state a parser shares with its text protocol layer.
struct parser_owner_t {
    std::string name;                                         // the connection's name, for log lines
    uint32_t incoming = 0;                                    // next expected sequence number
    std::weak_ptr<text_proto_cmd_parser_events_t> receiver;  // the layer above
    // Set by a handler: parsing stops behind the command being handled.
    bool hold = false;
};

}  // namespace network::proto
