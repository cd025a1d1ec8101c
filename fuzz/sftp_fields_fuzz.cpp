// The SFTP field parsers on arbitrary packet bytes: the first byte picks the
// field list (and whether an ATTRS block follows), the second the piece size.
// Fed whole and in pieces, the parsers must agree, never take more than the
// packet's length and never keep a string longer than the cap.
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "proto/sftp/field_parser.hpp"

using namespace network::proto::sftp;
using commands::attributes_parser_t;
using commands::parser_t;

namespace {

const std::vector<uint8_t> lists[] = {
    {0}, {2}, {0, 2}, {0, 2, 1, 0}, {0, 2, 2}, {1, 1}, {2, 0, 2},
};

// The parsed values as one text, or the error.
std::string run(const std::string& bytes, uint8_t pick, size_t piece)
{
    packet_context_t context{uint8_t(pick), uint32_t(bytes.size())};
    const auto& meta = lists[pick % std::size(lists)];
    parser_t fields(context, meta);
    attributes_parser_t attrs(context);
    const bool with_attrs = pick & 0x80;
    std::string pending, out;
    try {
        bool done = false;
        for (size_t at = 0; at < bytes.size() && !done; at += piece) {
            pending += bytes.substr(at, piece);
            runtime::lstr_t data(pending);
            done = fields.parse(data) && (!with_attrs || attrs.parse(data));
            pending.erase(0, pending.size() - data.size());
        }
        if (!done)
            return "incomplete";
        for (unsigned i = 0; i < meta.size(); ++i) {
            if (meta[i] == 2) {
                if (fields.string(i).size() > max_string_length)
                    __builtin_trap();
                out += fields.string(i) + "|";
            } else {
                out += std::to_string(meta[i] ? fields.u64(i) : fields.u32(i)) + "|";
            }
        }
        out += std::to_string(attrs.attributes().flags()) + "|" + std::to_string(attrs.attributes().extensions.size());
    } catch (const std::exception& e) {
        out = e.what();
    }
    if (context.remaining > bytes.size())
        __builtin_trap();
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const std::string bytes(reinterpret_cast<const char*>(data + 2), size - 2);
    const size_t piece = size_t(data[1] % 16) + 1;
    if (run(bytes, data[0], bytes.size() + 1) != run(bytes, data[0], piece))
        __builtin_trap();
    return 0;
}
