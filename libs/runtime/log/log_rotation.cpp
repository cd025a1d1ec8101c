#include "runtime/log/log_rotation.hpp"

#include <cctype>
#include <climits>
#include <cstring>

#include "runtime/text/ascii_case.hpp"
#include "runtime/time/calendar.hpp"
#include "runtime/errors/exceptions.hpp"
#include "runtime/text/format.hpp"
#include "runtime/text/numbers.hpp"

namespace runtime::logging {

namespace {

constexpr int64_t ticks_per_minute = int64_t(6) * 1000000000;
constexpr int64_t mib = int64_t(1) << 20;

struct limit_suffix_t {
    const char* suffix;
    int64_t bytes;  // 0 for a time limit
    int64_t ticks;
    const char* unit;
};

const limit_suffix_t limit_suffixes[] = {
    {"", mib, 0, "MiB"},
    {"m", mib, 0, "MiB"},
    {"k", int64_t(1) << 10, 0, "KiB"},
    {"g", int64_t(1) << 30, 0, "GiB"},
    {"i", 0, ticks_per_minute, "minute"},
    {"h", 0, 60 * ticks_per_minute, "hour"},
    {"d", 0, 24 * 60 * ticks_per_minute, "day"},
    {"w", 0, 7 * 24 * 60 * ticks_per_minute, "week"},
};

bool same_word(const lstr_t& a, const char* b)
{
    const size_t n = std::strlen(b);
    if (a.len != n)
        return false;
    for (size_t i = 0; i < n; ++i)
        if (ascii_tolower(a.ptr[i]) != ascii_tolower(b[i]))
            return false;
    return true;
}

// Leading decimal digits of `part` (`fallback` when none, 0 counts as 1); the
// rest is left in `rest`. False when the number exceeds `max`.
bool leading_count(const lstr_t& part, uint64_t fallback, uint64_t max, uint64_t& count, lstr_t& rest)
{
    size_t i = 0;
    uint64_t value = 0;
    while (i < part.len && part.ptr[i] >= '0' && part.ptr[i] <= '9') {
        const unsigned digit = static_cast<unsigned>(part.ptr[i] - '0');
        if (value > (max - digit) / 10)
            return false;
        value = value * 10 + digit;
        ++i;
    }
    count = i == 0 ? fallback : value == 0 ? 1 : value;
    rest = lstr_t(part.ptr + i, part.len - i);
    return true;
}

[[noreturn]] void bad_suffix(const char* where, const lstr_t& rest, const lstr_t& part, const lstr_t& whole)
{
    exceptions_namespace::logger_create_exception::raise(
        "invalid suffix \"%.*s\" in %s part \"%.*s\" of rotation \"%.*s\"", static_cast<int>(rest.len),
        rest.ptr ? rest.ptr : "", where, static_cast<int>(part.len), part.ptr ? part.ptr : "",
        static_cast<int>(whole.len), whole.ptr ? whole.ptr : "");
}

[[noreturn]] void bad_count(const char* where, const lstr_t& part, const lstr_t& whole)
{
    exceptions_namespace::logger_create_exception::raise(
        "number out of range in %s part \"%.*s\" of rotation \"%.*s\"", where, static_cast<int>(part.len),
        part.ptr ? part.ptr : "", static_cast<int>(whole.len), whole.ptr ? whole.ptr : "");
}

void parse_files(const lstr_t& part, const lstr_t& whole, rotation_t& out)
{
    uint64_t count;
    lstr_t rest;
    if (!leading_count(part, 10, UINT32_MAX, count, rest))
        bad_count("file number", part, whole);
    out.files = static_cast<uint32_t>(count);
    if (rest.len == 0 || same_word(rest, "z"))
        out.compress = true;
    else if (same_word(rest, "p"))
        out.compress = false;
    else
        bad_suffix("file number", rest, part, whole);
}

void parse_limit(const lstr_t& part, const lstr_t& whole, rotation_t& out)
{
    uint64_t count;
    lstr_t rest;
    if (!leading_count(part, 100, UINT64_MAX, count, rest))
        bad_count("limit", part, whole);
    for (const auto& s : limit_suffixes) {
        if (!same_word(rest, s.suffix))
            continue;
        if (s.bytes) {
            if (count > uint64_t(INT64_MAX / s.bytes))
                bad_count("limit", part, whole);
            out.size_count = count;
            out.size_unit = s.unit;
            out.size_limit = static_cast<int64_t>(count) * s.bytes;
            out.time_limit = 0;
            out.time_count = 0;
            out.time_unit.clear();
        } else {
            if (count > UINT32_MAX || count > uint64_t(INT64_MAX / s.ticks))
                bad_count("limit", part, whole);
            out.time_count = static_cast<uint32_t>(count);
            out.time_unit = s.unit;
            out.time_limit = static_cast<int64_t>(count) * s.ticks;
        }
        return;
    }
    bad_suffix("limit", rest, part, whole);
}

}  // namespace

void parse_rotation(const char* text, rotation_t& out)
{
    const lstr_t whole(text ? text : "");
    if (same_word(whole, "NONE")) {
        out.size_limit = 0;
        out.time_limit = 0;
        return;
    }
    const char* comma = static_cast<const char*>(std::memchr(whole.ptr, ',', whole.len));
    if (comma) {
        parse_files(lstr_t(whole.ptr, static_cast<size_t>(comma - whole.ptr)), whole, out);
        parse_limit(lstr_t(comma + 1, whole.len - static_cast<size_t>(comma + 1 - whole.ptr)), whole, out);
    } else {
        parse_limit(whole, whole, out);
    }
    if (out.time_limit)
        out.size_limit = 0;
    else if (out.size_limit < mib)
        out.size_limit = mib;
}

uint32_t number_position(const std::string& path)
{
    for (size_t i = path.size(); i-- > 0;) {
        if (path[i] == '.')
            return static_cast<uint32_t>(i);
        if (path[i] == '/' || path[i] == '\\')
            return 0;
    }
    return 0;
}

std::string number_format(uint32_t files)
{
    unsigned digits = 1;
    for (uint32_t v = files > 0 ? files - 1 : 0; v >= 10; v /= 10)
        ++digits;
    return ".%." + std::to_string(digits) + "u";
}

std::string rotated_name(const std::string& path, uint32_t insert_at, const std::string& format, uint32_t n, bool gz)
{
    const std::string number = runtime::format_unchecked(format.c_str(), n);
    std::string out = insert_at ? path.substr(0, insert_at) + number + path.substr(insert_at) : path + number;
    if (gz)
        out += ".gz";
    return out;
}

localtime_t next_boundary(int64_t local, int64_t period)
{
    const int64_t next = local + period;
    const int64_t boundary = next - next % period;
    // The bias is the one in force at the boundary itself.
    localtime_t at{timestamp_t(boundary)};
    for (int i = 0; i < 2; ++i) {
        at.utc = timestamp_t(boundary + at.bias);
        at.update_bias();
    }
    at.utc = timestamp_t(boundary + at.bias);
    return at;
}

std::string first_header_line(const std::string& header, bool empty_file, const std::string& program,
                              const char* version, const char* system)
{
    if (!header.empty())
        return header;
    return std::string("Logfile was ") + (empty_file ? "created" : "opened") + " by " + program +
           " Version HEAD Build " + version + " (" + system + ")";
}

std::string second_header_line(const rotation_t& r, const localtime_t& scheduled)
{
    if (!r.size_limit && !r.time_limit)
        return "Disable log rotation";
    std::string line = "Keep " + std::to_string(r.files) + " old " + (r.compress ? "compressed" : "plain") +
                       " file" + (r.files == 1 ? "" : "s") + " based on ";
    if (r.time_limit)
        line += std::to_string(r.time_count) + " " + r.time_unit + (r.time_count == 1 ? "" : "s") +
                " time limit (scheduled at " + scheduled.to_text(true) + ")";
    else
        line += format_size(static_cast<uint64_t>(r.size_limit)) + " size limit";
    return line;
}

namespace {

bool digits(const char* p, size_t n, int& value)
{
    value = 0;
    for (size_t i = 0; i < n; ++i) {
        if (p[i] < '0' || p[i] > '9')
            return false;
        value = value * 10 + (p[i] - '0');
    }
    return true;
}

bool dotted_time(const char* p, int64_t& local)
{
    if (p[8] != '.' || p[15] != '.')
        return false;
    int year, month, day, hour, minute, second, centis;
    if (!digits(p, 4, year) || !digits(p + 4, 2, month) || !digits(p + 6, 2, day) || !digits(p + 9, 2, hour) ||
        !digits(p + 11, 2, minute) || !digits(p + 13, 2, second) || !digits(p + 16, 2, centis))
        return false;
    if (year < 1 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59)
        return false;
    time::from_fields(local, second, minute, hour, day, month, year);
    local += int64_t(centis) * 1000000;
    return true;
}

}  // namespace

bool first_record_time(const std::string& text, int64_t& local)
{
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
            ++i;
        const size_t start = i;
        while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i])))
            ++i;
        if (i - start == 18 && dotted_time(text.data() + start, local))
            return true;
    }
    return false;
}

}  // namespace runtime::logging
