#pragma once
// The runtime's text library base (ICU): start and release, the version and
// banner texts, and conversions between the process charset ("native": ICU's
// default converter), named charsets, UTF-8 and UTF-16.
//
// Conversions throw icu_exception on ICU failures; undecodable bytes and
// unencodable characters take ICU's default substitutes. An empty input gives
// an empty output without touching ICU (even for an invalid charset name).

#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <string>

#include <unicode/utypes.h>

namespace unicode::local {

// Read-only bytes: pointer, then length.
struct text_t {
    const char* ptr = nullptr;
    size_t len = 0;

    text_t() = default;
    text_t(const std::string& s) : ptr(s.data()), len(s.size()) {}
    text_t(const char* s) : ptr(s), len(s ? std::strlen(s) : 0) {}
    text_t(const char* p, size_t n) : ptr(p), len(n) {}

    bool empty() const { return len == 0; }
};

// ICU failure: the text is ICU's name of the status (u_errorName).
class icu_exception : public std::runtime_error {
public:
    explicit icu_exception(UErrorCode status);
    explicit icu_exception(const std::string& text) : std::runtime_error(text) {}
};

// Throws icu_exception for a failure status; clears a warning status.
void check(UErrorCode& status);

// True when ZRVCSD_SET_LOCALE_DEBUG was in the environment at start: the
// library then traces to standard error.
extern bool debug;
void trace(const char* format, ...) __attribute__((format(printf, 1, 2)));

const char* version_text();
const char* banner();

void icu_start();
void icu_stop();
// Flushes ICU's converter cache, then runs ICU's global clean-up.
void release_icu();

std::string native_to_utf8(const text_t& in);
std::string utf8_to_native(const text_t& in);
// A null charset name is the process charset.
void convert(std::string& out, const text_t& in, const char* to, const char* from);

void to_utf16(std::u16string& out, const char* bytes, size_t n, const char* charset);
void from_utf16(std::string& out, const char16_t* units, size_t n, const char* charset);

std::u16string from_utf8(const text_t& in);
void from_utf8(std::u16string& out, const char* bytes, size_t n);
void from_utf8(std::u16string& out, const char* text);

std::u16string from_native(const text_t& in);
void from_native(std::u16string& out, const char* bytes, size_t n);

std::string to_utf8(const std::u16string& in);
void to_utf8(std::string& out, const std::u16string& in);
void to_utf8(std::string& out, const char16_t* units, size_t n);
void to_utf8(std::string& out, const char16_t* text);

std::string to_native(const std::u16string& in);
void to_native(std::string& out, const char16_t* units, size_t n);

}  // namespace unicode::local

namespace unicode::init {
// The text library's start (switch, ICU, version) and its release: steps of
// the runtime start-up.
void start();
void stop();
}  // namespace unicode::init
