// The received-command parser on arbitrary bytes cut at arbitrary points. The
// first byte picks sequence numbers on or off and the cut pattern; names
// starting with 'B' want a data descriptor, and bodies go to memory or, for
// names starting with 'W', to a counting writer. No crash, no leak, memory
// held by the parser bounded by the header and in-memory body caps.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "proto/text/cmd_parser.hpp"
#include "proto/text/errors.hpp"

namespace {

struct counting_writer_t : network::proto::body_writer_iface {
    void write(const char*, size_t) override {}
};

struct receiver_t : network::proto::text_proto_cmd_parser_events_t {
    network::proto::cmd_parser* parser = nullptr;
    bool wants_body_descriptor(const std::string& name) override { return name[0] == 'B' || name[0] == 'W'; }
    void on_command(uint32_t, std::optional<uint32_t> length, const runtime::lstr_t&) override
    {
        if (length && parser->name()[0] == 'W')
            parser->set_body_writer(std::make_shared<counting_writer_t>());
    }
    void on_command_complete(uint32_t, std::optional<uint32_t> length, const runtime::lstr_t&,
                             std::vector<char>& body) override
    {
        if (body.size() > network::proto::cmd_parser::max_memory_body || (!length && !body.empty()))
            __builtin_trap();
    }
    void on_body_progress(uint32_t length, uint32_t received) override
    {
        if (received > length)
            __builtin_trap();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const uint8_t mode = data[0];
    auto receiver = std::make_shared<receiver_t>();
    network::proto::parser_owner_t owner{"fuzz", mode & 0x80 ? 0u : 1u, receiver};
    network::proto::cmd_parser parser(&owner, (mode & 0x80) != 0, "rcv");
    receiver->parser = &parser;
    const size_t step = 1 + (mode & 0x7F);
    const char* bytes = reinterpret_cast<const char*>(data + 1);
    try {
        for (size_t at = 0; at < size - 1; at += step)
            parser.feed(bytes + at, std::min(step, size - 1 - at));
    } catch (const network::proto::exceptions_namespace::internal_parser_violation::shell&) {
    } catch (const exceptions::impl::exception::shell&) {
    }
    return 0;
}
