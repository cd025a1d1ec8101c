#pragma once
// Texts taken from the wire, made fit for a log line or an error text: a
// server must not be able to write what reads like the agent's own lines, nor
// make credentials reach a log.

#include <cstddef>
#include <string>

#include "runtime/text/lstr.hpp"

namespace network::proto {

// What a line may quote of one text from the wire.
inline constexpr size_t wire_quote_limit = 256;

// `text` cut at `limit` bytes ("..." marks the cut), control bytes and the
// bytes of ill-formed UTF-8 written as "\xHH". Idempotent: its own output
// passes unchanged, so a line may pass a reason through it again.
std::string wire_text(const runtime::lstr_t& text, size_t limit = wire_quote_limit);

// What one log line may carry of a long text from the wire (a configuration
// as read, a body).
inline constexpr size_t wire_dump_limit = 64u << 10;

// `text` cut at `limit` bytes, the cut shown as "... <n> more bytes".
std::string cut_for_log(std::string text, size_t limit = wire_dump_limit);

// Received bytes behind a framing fault (the rest of a chunk: commands,
// perhaps with sequence numbers, and bodies) in the %-quoted form, cut at the
// limit. As in the framing log, the parameters of a credential command are
// shown as "***"; nothing after one is shown, since its body may follow.
std::string quoted_rest(const runtime::lstr_t& rest);

}  // namespace network::proto
