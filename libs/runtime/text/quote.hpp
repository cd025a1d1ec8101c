#pragma once
// %-quoting: a reversible form of any byte string with no blank, no control
// byte and no byte above 0x7E, so that it stands as one field of a
// space-separated line. The form is stored and transmitted; its codes are
// fixed: "%XX" (upper-case hex) for 0x00-0x1F and 0x7F-0xFF, "%S" blank,
// "%P" '%', "%L" CR LF, "%M" ", ", "%Z" the empty text.
//
//   runtime::quote(data, n, line);               // appends the quoted form
//   runtime::quote::dequote(field, text);        // raises quoted_format_exception
//
// `quote` is a class so that both names above read as written: constructing
// it appends, and it scopes the decoder and the statistics.

#include <cstddef>
#include <cstdint>
#include <string>

#include "runtime/errors/exceptions.hpp"
#include "runtime/text/lstr.hpp"

namespace runtime {

class quote {
public:
    // Appends the quoted form of the bytes to `out`.
    quote(const void* data, size_t length, std::string& out);

    // Replaces `out` with the decoded text. On a malformed text raises
    // quoted_format_exception, leaving in `out` what was decoded before.
    static void dequote(const lstr_t& text, std::string& out);

    // Process-wide counters, changed only while monitoring is enabled.
    struct stat {
        struct quote {
            static inline uint64_t calls = 0, size = 0, time = 0;
        };
        struct dequote {
            static inline uint64_t calls = 0, size = 0, time = 0;
        };
    };
};

// Writes the quoted form into `out`, which holds at least max(3 * length, 2)
// bytes; returns the bytes written.
size_t quote_to(const void* data, size_t length, char* out);

// Sum of the per-byte code lengths (pairs not counted); 2 for an empty text.
size_t quoted_size(const std::string& s);
// Whether `s` is empty or holds a byte written as more than itself.
bool needs_quoting(const std::string& s);

namespace quotes {
inline constexpr lstr_t qs_pl("%L", 2);  // CR LF
inline constexpr lstr_t qs_pz("%Z", 2);  // the empty text

// The light form: "%Z" for the empty text, else blanks as "%S" and '%' as
// "%P", every other byte copied.
std::string encode(const lstr_t& text);
// Inverse of the light form; never fails ("%x" stays "%x", a final '%' stays).
std::string decode(const lstr_t& text);
}  // namespace quotes

}  // namespace runtime
