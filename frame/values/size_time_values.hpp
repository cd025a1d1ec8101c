#pragma once
// Sizes (bytes) and time intervals (milliseconds) in their configuration text
// forms, for example "1gb 512m" and "1h30m" or "1.5s". The parsers match the
// whole text and raise boost::system::system_error with
// EC_INVALID_OPTION_VALUE for any text outside the grammar, and for a value
// that does not fit 64 bits. The printers write the shortest exact form,
// which parses back to the same value.

#include <cstdint>
#include <string>

uint64_t cf_parse_size(const std::string& text);
uint64_t cf_parse_time(const std::string& text);
// "None" in any case gives 0; an interval that comes to 0 is refused.
uint64_t cf_parse_optional_time(const std::string& text);

std::string cf_format_size(uint64_t bytes);
std::string cf_format_time(uint64_t milliseconds);
// 0 gives "None".
std::string cf_format_optional_time(uint64_t milliseconds);
