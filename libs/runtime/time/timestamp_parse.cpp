// The timestamp parsers: the 17-digit form, the date-time text and the
// RFC 1123 date.

#include <cstring>

#include "runtime/time/calendar.hpp"
#include "runtime/errors/exceptions.hpp"
#include "runtime/text/numbers.hpp"
#include "runtime/time/timestamp.hpp"

namespace runtime {

namespace {

using exceptions_namespace::number_format_exception;
using exceptions_namespace::timestamp_format_exception;

int width(const lstr_t& text) { return static_cast<int>(text.len); }

// The value of date and time fields, 0 when all six are 0.
int64_t fields_value(const int f[7])
{
    if (f[0] == 0 && f[1] == 0 && f[2] == 0 && f[3] == 0 && f[4] == 0 && f[5] == 0)
        return 0;
    int64_t out = 0;
    time::from_fields(out, f[5], f[4], f[3], f[2], f[1], f[0]);
    return out;
}

// ---- date-time text ----

constexpr const char* text_error = "unable convert string \"%s\" to timestamp because of %s";

// Reads a field of `len` characters at `pos` with the number parser, then
// requires `delimiter` after it (the end of the text reads as NUL).
int read_field(const std::string& text, size_t& pos, size_t len, char delimiter)
{
    const int value = static_cast<int>(numbers::parse_signed(lstr_t(text.data() + pos, len), 10, typeid(int)));
    pos += len;
    const char found = pos < text.size() ? text[pos] : '\0';
    if (found != delimiter)
        timestamp_format_exception::raise("unknown delimiter %c", found);
    ++pos;
    return value;
}

// ---- RFC 1123 ----

// The parts of the text still to read, and the whole for the messages.
struct rfc1123_reader_t {
    lstr_t whole;
    lstr_t rest;

    // Skips leading `delimiter`s, takes the text up to the next one and reads
    // it as an unsigned decimal. When no delimiter follows, the text may end
    // there only if `end_allowed`.
    int number(char delimiter, const char* word, bool end_allowed)
    {
        while (!rest.empty() && rest.ptr[0] == delimiter)
            rest = lstr_t(rest.ptr + 1, rest.len - 1);
        const void* found = rest.empty() ? nullptr : std::memchr(rest.ptr, delimiter, rest.len);
        lstr_t token = rest;
        if (found) {
            token = lstr_t(rest.ptr, static_cast<size_t>(static_cast<const char*>(found) - rest.ptr));
            rest = lstr_t(token.ptr + token.len + 1, rest.len - token.len - 1);
        } else if (!end_allowed) {
            timestamp_format_exception::raise("expected %s number at \"%.*s\" in \"%.*s\"", word, width(rest), rest.ptr,
                                              width(whole), whole.ptr);
        } else {
            rest = lstr_t(rest.ptr + rest.len, 0);
        }
        try {
            return static_cast<int>(numbers::parse(token, 10, typeid(int)));
        } catch (const number_format_exception::shell& e) {
            timestamp_format_exception::raise_because(e, "invalid %s number \"%.*s\" before \"%.*s\" in \"%.*s\" because of %s",
                                                      word, width(token), token.ptr, width(rest), rest.ptr,
                                                      width(whole), whole.ptr, e.what());
        }
    }

    // The text up to the next blank against the month names over the token's
    // own length: the first name that starts with it wins.
    int month()
    {
        const void* found = rest.empty() ? nullptr : std::memchr(rest.ptr, ' ', rest.len);
        if (!found)
            timestamp_format_exception::raise("expected month at \"%.*s\" in \"%.*s\"", width(rest), rest.ptr,
                                              width(whole), whole.ptr);
        const size_t len = static_cast<size_t>(static_cast<const char*>(found) - rest.ptr);
        for (int m = 0; m < 12 && len <= 3; ++m) {
            if (std::memcmp(time::month_names[m], rest.ptr, len) == 0) {
                rest = lstr_t(rest.ptr + len + 1, rest.len - len - 1);
                return m + 1;
            }
        }
        timestamp_format_exception::raise("invalid month at \"%.*s\" in \"%.*s\"", width(rest), rest.ptr, width(whole),
                                          whole.ptr);
    }
};

}  // namespace

timestamp_t& timestamp_t::from_digits(const std::string& text)
{
    value = 0;
    if (text.empty() || text == "0")
        return *this;
    if (text.size() != 17)
        timestamp_format_exception::raise("not timestamp \"%s\" because of 17 digits expected, not %lu", text.c_str(),
                                          static_cast<unsigned long>(text.size()));
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < '0' || c > '9')
            timestamp_format_exception::raise(
                "not timestamp \"%s\" because of digits expected, not \"%c\" (0x%x) at position #%lu", text.c_str(), c,
                c, static_cast<unsigned long>(i));
    }
    // Fixed-width fields YYYY MM DD hh mm ss mmm.
    static constexpr size_t widths[7] = {4, 2, 2, 2, 2, 2, 3};
    int f[7] = {};
    size_t pos = 0;
    for (int k = 0; k < 7; ++k)
        for (size_t end = pos + widths[k]; pos < end; ++pos)
            f[k] = f[k] * 10 + (text[pos] - '0');
    value = fields_value(f) + int64_t(f[6]) * 100000;
    return *this;
}

timestamp_t& timestamp_t::from_text(const std::string& text)
{
    if (text.size() != 19 && text.size() != 23)
        timestamp_format_exception::raise(text_error, text.c_str(), "is has invalid length");
    const bool with_ms = text.size() == 23;
    const char date = time::date_delimiter();
    int f[7] = {};
    try {
        size_t pos = 0;
        f[0] = read_field(text, pos, 4, date);
        f[1] = read_field(text, pos, 2, date);
        f[2] = read_field(text, pos, 2, ' ');
        f[3] = read_field(text, pos, 2, ':');
        f[4] = read_field(text, pos, 2, ':');
        f[5] = read_field(text, pos, 2, with_ms ? '.' : '\0');
        if (with_ms)
            f[6] = read_field(text, pos, 3, '\0');
    } catch (const number_format_exception::shell& e) {
        timestamp_format_exception::raise_because(e, text_error, text.c_str(), e.what());
    } catch (const timestamp_format_exception::shell& e) {
        timestamp_format_exception::raise_because(e, text_error, text.c_str(), e.what());
    }
    int64_t result = fields_value(f);
    if (f[6] != 0)
        result += int64_t(f[6]) * 100000;
    value = result;
    return *this;
}

timestamp_t& timestamp_t::from_rfc1123(const lstr_t& text)
{
    const void* comma = text.empty() ? nullptr : std::memchr(text.ptr, ',', text.len);
    if (!comma)
        timestamp_format_exception::raise("expected week day at \"%.*s\" in \"%.*s\"", width(text), text.ptr,
                                          width(text), text.ptr);
    const char* after = static_cast<const char*>(comma) + 1;
    rfc1123_reader_t reader{text, lstr_t(after, static_cast<size_t>(text.end() - after))};
    const int day = reader.number(' ', "day", false);
    const int month = reader.month();
    const int year = reader.number(' ', "year", false);
    const int hours = reader.number(':', "hours", false);
    const int minutes = reader.number(':', "minutes", false);
    const int seconds = reader.number(' ', "seconds", true);
    if (!reader.rest.empty() && reader.rest.view() != "GMT")
        timestamp_format_exception::raise("expected word \"GMT\" or nothing at \"%.*s\" in \"%.*s\"",
                                          width(reader.rest), reader.rest.ptr, width(text), text.ptr);
    int64_t out = 0;
    time::from_fields(out, seconds, minutes, hours, day, month, year);
    value = out;
    return *this;
}

}  // namespace runtime
