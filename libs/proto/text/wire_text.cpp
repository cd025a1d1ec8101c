#include "proto/text/wire_text.hpp"

#include "proto/text/secrets.hpp"
#include "runtime/text/quote.hpp"
#include "runtime/unicode/utf8.hpp"

namespace network::proto {

using runtime::lstr_t;

std::string wire_text(const lstr_t& text, size_t limit)
{
    const bool cut = text.len > limit;
    std::string out(text.ptr, cut ? limit : text.len);
    // A sequence cut at the limit counts as ill-formed: escaped, not dropped.
    unicode::local::escape_controls(out);
    if (cut)
        out += "...";
    return out;
}

std::string cut_for_log(std::string text, size_t limit)
{
    if (text.size() <= limit)
        return text;
    // A sequence cut at the limit is escaped by the log, as in wire_text.
    const size_t rest = text.size() - limit;
    text.resize(limit);
    return text + "... " + std::to_string(rest) + " more bytes";
}

std::string quoted_rest(const lstr_t& rest)
{
    const bool cut = rest.len > wire_quote_limit;
    const lstr_t shown(rest.ptr, cut ? wire_quote_limit : rest.len);
    // Line by line: the first words of a line are its name, or a sequence
    // number and its name.
    size_t end = shown.len;
    for (lstr_t line_start = shown; !line_start.empty() && end == shown.len;) {
        const size_t cr = line_start.find('\r');
        lstr_t words(line_start.ptr, cr == lstr_t::npos ? line_start.len : cr);
        for (int word = 0; word < 2 && !words.empty(); ++word) {
            words = words.trim();
            const lstr_t name = words.cut(' ', false);
            if (has_secret_parameters(name)) {
                end = name.ptr + name.len - shown.ptr;
                break;
            }
        }
        line_start.cut_front(cr == lstr_t::npos ? line_start.len : cr + 1);
    }
    std::string out;
    runtime::quote(shown.ptr, end, out);
    if (end < shown.len)
        out += "%S***";
    else if (cut)
        out += "...";
    return out;
}

}  // namespace network::proto
