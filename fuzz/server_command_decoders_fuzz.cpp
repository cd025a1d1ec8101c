// The decoders of server-command forms on arbitrary input: either a protocol
// error (or a decimal-cast error) or a decoded value; the first byte picks
// the decoder and, for SRS_UPDATE, the agreed version. The credential
// maskers must leave no planted password in what they return.
#include <boost/lexical_cast.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>

#include "proto/a2s/server_command_decoders.hpp"
#include "proto/cmd/handler.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace network::proto::a2s;
    if (size == 0)
        return 0;
    const runtime::lstr_t text(reinterpret_cast<const char*>(data + 1), size - 1);
    try {
        // Low seven bits: the original four decoders; with the high bit the
        // later ones.
        switch (data[0] & 0x80 ? 4 + (data[0] & 0x7f) % 4 : data[0] % 4u) {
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
        case 4: {
            const auto groups = parse_peruser_config_list(network::proto::cmd::handler::base_impl::split_params(text, true));
            // Only the last group must name someone.
            if (!groups.empty() && groups.back().names.empty())
                __builtin_trap();
            break;
        }
        case 5: {
            // Planted after a secret name and a separator, the value never survives.
            static const char* const forms[] = {"password=", "pwd: ", "\"secret\":\"", "<token>", "passwd='"};
            const char* form = forms[(data[0] >> 3) % 5];
            const std::string marker = "Hunter2Planted";
            auto count = [&](const std::string& in) {
                size_t n = 0;
                for (size_t at = in.find(marker); at != std::string::npos; at = in.find(marker, at + 1))
                    ++n;
                return n;
            };
            const std::string original = text.to_string();
            const std::string planted = original + " " + form + marker;
            // The input may hold the marker itself; the planted one must go.
            if (count(mask_secrets(runtime::lstr_t(planted))) > count(original))
                __builtin_trap();
            break;
        }
        case 6: {
            if (text.len < 8) {
                decide_time_sync(0, 0, 0);
                break;
            }
            int64_t v[3] = {};
            std::memcpy(v, text.ptr, std::min<size_t>(sizeof v, text.len));
            const auto d = decide_time_sync(v[0], v[1], v[2]);
            if (d.apply == (d.reason != nullptr))
                __builtin_trap();
            break;
        }
        case 3:
            force_update_mode(text.to_string());
            break;
        default: {
            network::proto::cfg::config_t tree;
            tree.parse(text, data[0] % 3);
            const std::string shown = masked_config_text(tree, data[0] % 3);
            break;
        }
        }
    } catch (const boost::bad_lexical_cast&) {
    } catch (const std::exception&) {
    }
    return 0;
}
