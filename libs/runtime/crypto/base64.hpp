#pragma once
// Standard base64 (RFC 4648 alphabet, with padding, no line breaks), with the
// results of the crypto library's base64 filter: canonical text is coded by
// table, anything else decoded through the filter itself.

#include <cstdint>
#include <string>

#include "runtime/errors/exceptions.hpp"
#include "runtime/text/lstr.hpp"

namespace runtime::base64 {

namespace stat {
namespace encode {
extern uint64_t calls, size, time;
}
namespace decode {
extern uint64_t calls, size, time;
}
}  // namespace stat

// Appends the base64 text of `data` to `out`.
void encode(const runtime::lstr_t& data, std::string& out);

// Appends to `out` the bytes of every white-space separated token of `text`,
// each decoded on its own; `text` is consumed. Bad input is not reported: a
// token that does not decode adds fewer or no bytes.
void decode(runtime::lstr_t& text, std::string& out);


}  // namespace runtime::base64
