#pragma once
// A record's text as it reaches every log target: one line. Line ends closing
// it are dropped (the target ends the line), control characters (with the
// Unicode separators and bidirectional controls) and ill-formed UTF-8 inside
// it become "\xHH" (unicode::local::escape_controls), so text from a peer
// cannot start a line that reads like a record of its own nor reorder one on
// screen. The runtime log applies it to every record, the agent log to every
// message.

#include <string>

namespace runtime::logging {

std::string& one_line(std::string& text);
// True when one_line would leave `text` as it is.
bool is_one_line(const std::string& text);

}  // namespace runtime::logging
