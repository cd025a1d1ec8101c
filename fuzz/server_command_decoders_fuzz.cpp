// The decoders of server-command forms on arbitrary input: either a protocol
// error (or a decimal-cast error) or a decoded value; the first byte picks
// the decoder and, for SRS_UPDATE, the agreed version.
#include <boost/lexical_cast.hpp>

#include <cstddef>
#include <cstdint>
#include <exception>

#include "proto/a2s/server_command_decoders.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace network::proto::a2s;
    if (size == 0)
        return 0;
    const runtime::lstr_t text(reinterpret_cast<const char*>(data + 1), size - 1);
    try {
        switch (data[0] % 4) {
        case 0: {
            const auto offer = parse_snf_update_body(text);
            if (offer.files.size() > text.len)
                __builtin_trap();
            break;
        }
        case 1: {
            static const unsigned versions[][2] = {{2, 8}, {2, 20}, {3, 0}, {3, 1}, {3, 62}};
            const auto& v = versions[(data[0] >> 2) % 5];
            const auto piece = parse_srs_update(text, v[0], v[1]);
            // A range that was read is one that can be acknowledged.
            if (!piece.range.empty() && (piece.start > piece.end || piece.end > piece.total || piece.total == 0))
                __builtin_trap();
            break;
        }
        case 2:
            parse_message_body(text);
            break;
        default:
            force_update_mode(text.to_string());
            break;
        }
    } catch (const boost::bad_lexical_cast&) {
    } catch (const std::exception&) {
    }
    return 0;
}
