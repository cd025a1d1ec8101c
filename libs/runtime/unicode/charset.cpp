#include "runtime/unicode/charset.hpp"

#include "runtime/start/static_slot.hpp"
#include "runtime/system/version.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>

#include <sys/utsname.h>
#include <unicode/uclean.h>
#include <unicode/ucnv.h>
#include <unicode/uloc.h>
#include <unicode/uversion.h>


namespace unicode::local {

bool debug = false;
static char version[20];

icu_exception::icu_exception(UErrorCode status) : std::runtime_error(u_errorName(status)) {}

void check(UErrorCode& status)
{
    if (U_FAILURE(status))
        throw icu_exception(status);
    status = U_ZERO_ERROR;
}

void trace(const char* format, ...)
{
    if (!debug)
        return;
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
}

const char* version_text() { return version; }

const char* banner()
{
    static const std::string text = runtime::library_banner("UNICODE Library (ICU Version)");
    return text.c_str();
}

void icu_start()
{
    UErrorCode status = U_ZERO_ERROR;
    u_init(&status);
    status = U_ZERO_ERROR;
    uloc_setDefault(nullptr, &status);
    trace("locale: ICU_ctor");
}

void release_icu()
{
    ucnv_flushCache();
    u_cleanup();
}

void icu_stop()
{
    release_icu();
    trace("locale: ICU_dtor");
}

// One converter per conversion call; null name = the process charset.
class converter_t {
public:
    explicit converter_t(const char* charset) : name(charset ? charset : "DEFAULT")
    {
        UErrorCode status = U_ZERO_ERROR;
        converter = ucnv_open(charset, &status);
        trace("%p converter: ctor \"%s\"", static_cast<void*>(this), name.c_str());
        if (U_FAILURE(status)) {
            if (converter)
                ucnv_close(converter);
            converter = nullptr;
            trace("%p converter: dtor \"%s\"", static_cast<void*>(this), name.c_str());
            throw icu_exception(status);
        }
    }
    converter_t(const converter_t&) = delete;
    converter_t& operator=(const converter_t&) = delete;
    ~converter_t()
    {
        ucnv_close(converter);
        trace("%p converter: dtor \"%s\"", static_cast<void*>(this), name.c_str());
    }

    const char* canonical_name() const
    {
        UErrorCode status = U_ZERO_ERROR;
        const char* n = ucnv_getName(converter, &status);
        check(status);
        return n;
    }

    std::string name;
    UConverter* converter = nullptr;
};

// Scratch space: 1,024 elements inside the object, an exact heap block beyond.
template <class T>
class buffer_t {
public:
    static constexpr size_t inline_size = 1024;

    explicit buffer_t(size_t n) { resize(n); }
    buffer_t(const buffer_t&) = delete;
    buffer_t& operator=(const buffer_t&) = delete;

    void resize(size_t n)
    {
        if constexpr (sizeof(T) == 2) {
            if (n > 1073741822)
                throw std::bad_array_new_length();
        }
        if (n <= inline_size) {
            heap_.reset();
            data_ = inline_;
            capacity_ = inline_size;
        } else {
            heap_.reset(new T[n]);
            data_ = heap_.get();
            capacity_ = n;
        }
    }
    T* data() { return data_; }
    int32_t capacity() const { return static_cast<int32_t>(capacity_ > INT32_MAX ? INT32_MAX : capacity_); }

private:
    T inline_[inline_size];
    std::unique_ptr<T[]> heap_;
    T* data_ = inline_;
    size_t capacity_ = inline_size;
};

namespace {

int32_t checked_length(size_t n)
{
    if (n > static_cast<size_t>(INT32_MAX))
        throw icu_exception(U_INDEX_OUTOFBOUNDS_ERROR);
    return static_cast<int32_t>(n);
}

// Runs `step` into `buffer`; when ICU asks for more room, grows the buffer to
// the reported length and runs again from the start.
template <class T, class Step>
int32_t run_growing(buffer_t<T>& buffer, UConverter* converter, Step step)
{
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = step(buffer.data(), buffer.capacity(), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        buffer.resize(static_cast<size_t>(length));
        ucnv_reset(converter);
        status = U_ZERO_ERROR;
        length = step(buffer.data(), buffer.capacity(), &status);
    }
    check(status);  // the not-terminated warning is normal
    return length;
}

int32_t decode(buffer_t<UChar>& out, converter_t& from, const char* bytes, size_t n)
{
    const int32_t len = checked_length(n);
    return run_growing(out, from.converter, [&](UChar* dst, int32_t cap, UErrorCode* st) {
        return ucnv_toUChars(from.converter, dst, cap, bytes, len, st);
    });
}

int32_t encode(buffer_t<char>& out, converter_t& to, const UChar* units, int32_t n)
{
    return run_growing(out, to.converter, [&](char* dst, int32_t cap, UErrorCode* st) {
        return ucnv_fromUChars(to.converter, dst, cap, units, n, st);
    });
}

}  // namespace

void convert(std::string& out, const text_t& in, const char* to, const char* from)
{
    if (in.empty()) {
        out.clear();
        return;
    }
    converter_t target(to);
    converter_t source(from);
    if (std::strcmp(target.canonical_name(), source.canonical_name()) == 0) {
        out.assign(in.ptr, in.len);
        return;
    }
    buffer_t<UChar> units(in.len);
    const int32_t count = decode(units, source, in.ptr, in.len);
    buffer_t<char> bytes(static_cast<size_t>(count) * 2);
    const int32_t size = encode(bytes, target, units.data(), count);
    out.assign(bytes.data(), static_cast<size_t>(size));
}

std::string native_to_utf8(const text_t& in)
{
    std::string out;
    convert(out, in, "UTF8", nullptr);
    return out;
}

std::string utf8_to_native(const text_t& in)
{
    std::string out;
    convert(out, in, nullptr, "UTF8");
    return out;
}

void to_utf16(std::u16string& out, const char* bytes, size_t n, const char* charset)
{
    if (n == 0) {
        out.clear();
        return;
    }
    converter_t source(charset);
    buffer_t<UChar> units(n);
    const int32_t count = decode(units, source, bytes, n);
    out.assign(reinterpret_cast<const char16_t*>(units.data()), static_cast<size_t>(count));
}

void from_utf16(std::string& out, const char16_t* units, size_t n, const char* charset)
{
    if (n == 0) {
        out.clear();
        return;
    }
    converter_t target(charset);
    buffer_t<char> bytes(n * 2);
    const int32_t size = encode(bytes, target, reinterpret_cast<const UChar*>(units), checked_length(n));
    out.assign(bytes.data(), static_cast<size_t>(size));
}

std::u16string from_utf8(const text_t& in)
{
    std::u16string out;
    to_utf16(out, in.ptr, in.len, "UTF8");
    return out;
}

void from_utf8(std::u16string& out, const char* bytes, size_t n) { to_utf16(out, bytes, n, "UTF8"); }

void from_utf8(std::u16string& out, const char* text) { to_utf16(out, text, text ? std::strlen(text) : 0, "UTF8"); }

std::u16string from_native(const text_t& in)
{
    std::u16string out;
    to_utf16(out, in.ptr, in.len, nullptr);
    return out;
}

void from_native(std::u16string& out, const char* bytes, size_t n) { to_utf16(out, bytes, n, nullptr); }

std::string to_utf8(const std::u16string& in)
{
    std::string out;
    from_utf16(out, in.data(), in.size(), "UTF8");
    return out;
}

void to_utf8(std::string& out, const std::u16string& in) { from_utf16(out, in.data(), in.size(), "UTF8"); }

void to_utf8(std::string& out, const char16_t* units, size_t n) { from_utf16(out, units, n, "UTF8"); }

void to_utf8(std::string& out, const char16_t* text)
{
    size_t n = 0;
    if (text)
        while (text[n])
            ++n;
    from_utf16(out, text, n, "UTF8");
}

std::string to_native(const std::u16string& in)
{
    std::string out;
    from_utf16(out, in.data(), in.size(), nullptr);
    return out;
}

void to_native(std::string& out, const char16_t* units, size_t n) { from_utf16(out, units, n, nullptr); }

}  // namespace unicode::local

namespace unicode::init {

// Started by the start-up; released at exit.
struct version_init_t {
    version_init_t()
    {
        local::debug = std::getenv("ZRVCSD_SET_LOCALE_DEBUG") != nullptr;
        local::icu_start();
        UVersionInfo info;
        u_getVersion(info);
        u_versionToString(info, local::version);
    }
    ~version_init_t() { local::icu_stop(); }
};

constinit runtime::static_slot_t<version_init_t> version_init;

void start() { version_init.construct(); }
void stop() { version_init.destroy(); }

}  // namespace unicode::init
