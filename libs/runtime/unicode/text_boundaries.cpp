#include "runtime/unicode/text_boundaries.hpp"

#include <memory>

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "runtime/unicode/charset.hpp"

namespace unicode::local {

namespace {

using make_t = icu::BreakIterator* (*)(const icu::Locale&, UErrorCode&);

// An iterator over a read-only alias of `units`, which must outlive it.
std::unique_ptr<icu::BreakIterator> iterator_over(make_t make, const char16_t* units, size_t n,
                                                  icu::UnicodeString& alias)
{
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(make(icu::Locale::getDefault(), status));
    check(status);
    if (!it)
        throw icu_exception(U_MEMORY_ALLOCATION_ERROR);
    alias.setTo(false, units, static_cast<int32_t>(n));
    it->setText(alias);
    return it;
}

int32_t boundary(make_t make, const std::u16string& text, int32_t offset)
{
    icu::UnicodeString alias;
    auto it = iterator_over(make, text.data(), text.size(), alias);
    return it->isBoundary(offset) ? offset : it->preceding(offset);
}

// Length of the well-formed UTF-8 sequence at `pos`, or 1.
size_t sequence_length(const std::string& s, size_t pos)
{
    int32_t i = static_cast<int32_t>(pos);
    UChar32 c;
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, static_cast<int32_t>(s.size()), c);
    return c < 0 ? 1 : static_cast<size_t>(i) - pos;
}

}  // namespace

int32_t line_boundary(const std::u16string& text, int32_t offset)
{
    return boundary(&icu::BreakIterator::createLineInstance, text, offset);
}

int32_t word_boundary(const std::u16string& text, int32_t offset)
{
    return boundary(&icu::BreakIterator::createWordInstance, text, offset);
}

const char16_t* advance_chars(const char16_t* begin, const char16_t* end, size_t& n)
{
    if (n == 0 || begin >= end) {
        n = 0;
        return begin;
    }
    icu::UnicodeString alias;
    auto it = iterator_over(&icu::BreakIterator::createCharacterInstance, begin, static_cast<size_t>(end - begin), alias);
    int32_t last = 0;
    size_t passed = 0;
    while (passed < n) {
        const int32_t next = it->next();
        if (next == icu::BreakIterator::DONE)
            break;
        last = next;
        ++passed;
    }
    n = passed;
    return begin + last;
}

size_t char_start(const std::string& utf8, size_t pos)
{
    if (pos == 0)
        return 0;
    if (pos >= utf8.size())
        return utf8.size();
    const size_t end = pos + sequence_length(utf8, pos);
    std::u16string units;
    from_utf8(units, utf8.data(), end);
    icu::UnicodeString alias;
    auto it = iterator_over(&icu::BreakIterator::createCharacterInstance, units.data(), units.size(), alias);
    // Walk the boundaries, keeping the byte offset in step with the UTF-16
    // offset one code point (one UTF-8 sequence) at a time.
    size_t byte = 0, start = 0;
    int32_t unit = 0;
    for (int32_t b = it->first(); b != icu::BreakIterator::DONE; b = it->next()) {
        while (unit < b && byte < end) {
            const size_t len = sequence_length(utf8, byte);
            UChar32 c;
            int32_t i = static_cast<int32_t>(byte);
            U8_NEXT(reinterpret_cast<const uint8_t*>(utf8.data()), i, static_cast<int32_t>(utf8.size()), c);
            unit += (c >= 0x10000) ? 2 : 1;
            byte += len;
        }
        if (byte == pos)
            return pos;
        if (byte > pos)
            break;
        start = byte;
    }
    return start;
}

bool is_print(int32_t c) { return u_isprint(c); }
bool is_cntrl(int32_t c) { return u_iscntrl(c); }
bool is_upper(int32_t c) { return u_isupper(c); }
bool is_lower(int32_t c) { return u_islower(c); }
bool is_space(int32_t c) { return u_isspace(c); }

}  // namespace unicode::local
