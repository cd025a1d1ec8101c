#include "runtime/unicode/case_map.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>

namespace unicode::local {

namespace {

icu::Locale locale_of(const char* name)
{
    return name ? icu::Locale::createCanonical(name) : icu::Locale::getDefault();
}

void map_in_place(icu::UnicodeString& text, mapping_t mapping, const icu::Locale& locale)
{
    if (mapping == mapping_t::upper)
        text.toUpper(locale);
    else
        text.toLower(locale);
}

std::u16string map_first(const std::u16string& in, mapping_t mapping)
{
    if (in.empty())
        return in;
    UChar32 c;
    size_t end = 0;
    U16_NEXT(in.data(), end, in.size(), c);
    if (c < 0 || U_IS_SURROGATE(c))
        return in;
    icu::UnicodeString first(c);
    map_in_place(first, mapping, icu::Locale::getDefault());
    if (first.isBogus() || first.isEmpty())
        return in;
    std::u16string out(first.getBuffer(), static_cast<size_t>(first.length()));
    out.append(in, end, std::u16string::npos);
    return out;
}

std::string narrow(const text_t& in, std::u16string (*map)(const std::u16string&))
{
    if (in.empty())
        return std::string();
    return to_native(map(from_native(in)));
}

}  // namespace

void case_map(std::u16string& out, mapping_t mapping, const std::u16string& in, const char* locale)
{
    if (in.empty()) {
        out.clear();
        return;
    }
    icu::UnicodeString text(in.data(), static_cast<int32_t>(in.size()));
    map_in_place(text, mapping, locale_of(locale));
    if (text.isBogus())
        out = in;
    else
        out.assign(text.getBuffer(), static_cast<size_t>(text.length()));
}

std::u16string to_upper(const std::u16string& in)
{
    std::u16string out;
    case_map(out, mapping_t::upper, in, nullptr);
    return out;
}

std::u16string to_lower(const std::u16string& in)
{
    std::u16string out;
    case_map(out, mapping_t::lower, in, nullptr);
    return out;
}

std::u16string upper_first(const std::u16string& in) { return map_first(in, mapping_t::upper); }
std::u16string lower_first(const std::u16string& in) { return map_first(in, mapping_t::lower); }

std::string to_upper(const text_t& in) { return narrow(in, &to_upper); }
std::string to_lower(const text_t& in) { return narrow(in, &to_lower); }
std::string upper_first(const text_t& in) { return narrow(in, &upper_first); }
std::string lower_first(const text_t& in) { return narrow(in, &lower_first); }

}  // namespace unicode::local
