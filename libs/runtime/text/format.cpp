#include "runtime/text/format.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "runtime/errors/errno_text.hpp"

namespace runtime {

namespace detail {
vsnprintf_fn format_vsnprintf = [](char* buffer, size_t size, const char* format, va_list args) {
    return std::vsnprintf(buffer, size, format, args);
};
}  // namespace detail

namespace {

constexpr size_t first_pass = 2048;
constexpr size_t max_format_suffix = 1048576;

void append_format_suffix(std::string& out, const char* format)
{
    out += ", format=\"";
    out.append(format ? format : "", format ? ::strnlen(format, max_format_suffix) : 0);
    out += "\"";
}

}  // namespace

void format(std::string& out, const char* format, va_list args)
{
    int failure = 0;
    try {
        out.resize(first_pass);
        va_list copy;
        va_copy(copy, args);
        int n = detail::format_vsnprintf(out.data(), first_pass, format, copy);
        va_end(copy);
        if (n >= 0 && static_cast<size_t>(n) + 1 <= first_pass) {
            out.resize(static_cast<size_t>(n));
            return;
        }
        if (n >= 0) {
            out.resize(static_cast<size_t>(n) + 1);
            va_copy(copy, args);
            n = detail::format_vsnprintf(out.data(), out.size(), format, copy);
            va_end(copy);
            if (n >= 0) {
                out.resize(static_cast<size_t>(n));
                return;
            }
        }
        failure = errno;
        out = "vsnprintf: ";
        out += errno_text(failure);
        append_format_suffix(out, format);
        errno = failure;
    } catch (const std::bad_alloc&) {
        try {
            out = "d_runtime::format: no enough memory to format message";
            append_format_suffix(out, format);
        } catch (const std::bad_alloc&) {
            out = "?";
        }
    }
}

void format(std::string& out, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    format(out, fmt, args);
    va_end(args);
}

std::string vformat(const char* fmt, va_list args)
{
    std::string out;
    format(out, fmt, args);
    return out;
}

std::string format(const char* fmt, ...)
{
    std::string out;
    va_list args;
    va_start(args, fmt);
    format(out, fmt, args);
    va_end(args);
    return out;
}

std::string format_unchecked(const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    std::string out = vformat(fmt, args);
    va_end(args);
    return out;
}

size_t format_n(char* buffer, size_t size, const char* fmt, ...)
{
    if (size == 0)
        return 0;
    std::string out;
    va_list args;
    va_start(args, fmt);
    format(out, fmt, args);
    va_end(args);
    const size_t n = out.size() < size - 1 ? out.size() : size - 1;
    std::memcpy(buffer, out.data(), n);
    buffer[n] = '\0';
    return n;
}

}  // namespace runtime
