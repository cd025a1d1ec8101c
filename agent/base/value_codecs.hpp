#pragma once
// Conversions of one setting value between the server's text form and the
// local components' form, chosen by the option's value kind, and the small
// decoders of single enterprise values. Stateless free functions.

#include <functional>
#include <string>

#include "schemas/action.pb.h"

namespace qe::conf {

enum class value_kind_t { plain, absolute_path, interval, size };

// Receives each produced value, in order; owned by the caller.
using value_sink_t = std::function<void(const std::string&)>;

enum class list_mode_t { whole = 0, comma_list = 1 };

// Server form to local form, at most one value. A failure (also one thrown by
// the sink) is logged at Error and produces nothing; never throws. With
// `secret` the value and any text quoting it read "***" in every log line.
void decode_value(value_kind_t kind, const std::string& server_value, const value_sink_t& sink, bool secret = false);
// Local form to server form: an interval as whole seconds with an optional
// ".mmm", a size in bytes. Failures as for decode_value.
void encode_value(value_kind_t kind, const std::string& local_value, const value_sink_t& sink, bool secret = false);

// Exactly "0", "1" or "2" set `out` and give true; any other text leaves it.
bool decode_compression_mode(const std::string& text, int& out);
bool decode_encryption_mode(const std::string& text, int& out);

// The server's scan action code; std::runtime_error "unknown action" for a
// code outside the table (combinations included).
zv::FileAction decode_scan_action(unsigned code);

// `whole` passes the value on as one item, `comma_list` splits it; exceptions
// of the sink reach the caller.
void for_each_list_item(list_mode_t mode, const std::string& value, const value_sink_t& sink);
// One empty item for an empty value; otherwise every non-empty run between
// commas, blanks kept, quotes not honoured.
void split_comma_list(const std::string& value, const value_sink_t& sink);

// What a log line may show of a value: "***" for a secret one; CR, LF and
// NUL spelt "\r", "\n", "\0", so that a server value cannot forge log lines.
std::string loggable_value(const std::string& value, bool secret);
// `text` with every occurrence of a secret `value` replaced by "***".
std::string mask_value_in(std::string text, const std::string& value, bool secret);

}  // namespace qe::conf
