#pragma once
// The pieces of log-file rotation that need no open file: the rotation
// specification, numbered names of rotated files, the time boundaries of
// time-based rotation, the two header lines and the time of a file's first
// record.
//
// Rotation specification (case-insensitive): "NONE", a limit part alone, or
// a file part "," a limit part. File part: count (none 10, 0 counts as 1) and
// "z" compressed (default) or "p" plain. Limit part: count (none 100, 0 counts
// as 1) and "m" (default), "k", "g" bytes, or "i", "h", "d", "w" minutes to
// weeks. A time limit switches size rotation off; a size limit below 1 MiB
// becomes 1 MiB.

#include <cstdint>
#include <string>

#include "runtime/time/timestamp.hpp"

namespace runtime::logging {

struct rotation_t {
    uint32_t files = 10;
    bool compress = true;
    int64_t size_limit = int64_t(100) << 20;  // bytes; 0: no size rotation
    uint64_t size_count = 100;
    std::string size_unit = "MiB";
    int64_t time_limit = 0;  // ticks; 0: no time rotation
    uint32_t time_count = 0;
    std::string time_unit;  // "minute", "hour", "day", "week"
};

// Raises logger_create_exception for a bad suffix or a count out of range.
void parse_rotation(const char* text, rotation_t& out);

// Where the number of a rotated file goes into `path`: the last '.' of the
// file name, or 0 (appended at the end).
uint32_t number_position(const std::string& path);
// ".%.<digits of files - 1>u".
std::string number_format(uint32_t files);
std::string rotated_name(const std::string& path, uint32_t insert_at, const std::string& format, uint32_t n,
                         bool gz);

// The first multiple of `period` after the local tick count `local`, counted
// from 0001-01-01 00:00 local time, as a point in time.
localtime_t next_boundary(int64_t local, int64_t period);

// "Logfile was opened|created by <program> Version HEAD Build <version> (<system>)",
// or `header` when it is not empty.
std::string first_header_line(const std::string& header, bool empty_file, const std::string& program,
                              const char* version, const char* system);
std::string second_header_line(const rotation_t& rotation, const localtime_t& scheduled);

// Local tick count of the first token of the form YYYYMMDD.hhmmss.cc in
// `text`; false when there is none.
bool first_record_time(const std::string& text, int64_t& local);

}  // namespace runtime::logging
