#include "runtime/unicode/collation.hpp"

#include <algorithm>
#include <cstdio>
#include <memory>

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/sortkey.h>

#include "runtime/unicode/charset.hpp"

namespace unicode::local {

collator_t::collator_t(int32_t strength_, const char* locale)
    : strength(strength_), name(locale ? locale : "DEFAULT")
{
    trace("collator ctor %p \"%s\":%d", static_cast<void*>(this), name.c_str(), strength);
    UErrorCode status = U_ZERO_ERROR;
    collator = icu::Collator::createInstance(
        locale ? icu::Locale::createCanonical(locale) : icu::Locale::getDefault(), status);
    try {
        check(status);
        if (!collator)
            throw icu_exception(U_MEMORY_ALLOCATION_ERROR);
        collator->setStrength(static_cast<icu::Collator::ECollationStrength>(strength));
        if (strength > 1)
            collator->setAttribute(UCOL_CASE_FIRST, UCOL_UPPER_FIRST, status);
        check(status);
    } catch (...) {
        delete collator;
        trace("collator dtor %p \"%s\":%d", static_cast<void*>(this), name.c_str(), strength);
        throw;
    }
}

collator_t::~collator_t()
{
    delete collator;
    trace("collator dtor %p \"%s\":%d", static_cast<void*>(this), name.c_str(), strength);
}

int collator_t::compare(const char16_t* a, size_t na, const char16_t* b, size_t nb) const
{
    UErrorCode status = U_ZERO_ERROR;
    const UCollationResult r = collator->compare(a, static_cast<int32_t>(na), b, static_cast<int32_t>(nb), status);
    check(status);
    if (r < -1 || r > 1) {
        char text[80];
        std::snprintf(text, sizeof text, "unknown UCollationResult value #%d", static_cast<int>(r));
        throw icu_exception(std::string(text));
    }
    return static_cast<int>(r);
}

int compare(const char16_t* a, size_t na, const char16_t* b, size_t nb, int32_t strength, const char* locale)
{
    const collator_t collator(strength, locale);
    return collator.compare(a, na, b, nb);
}

namespace {

template <class C>
size_t measure(const C* s, size_t n)
{
    size_t i = 0;
    while (i < n && s[i])
        ++i;
    return i;
}

int icompare_native(const char* a, size_t na, const char* b, size_t nb)
{
    std::u16string ua, ub;
    from_native(ua, a, na);
    from_native(ub, b, nb);
    return compare(ua.data(), ua.size(), ub.data(), ub.size(), 1, nullptr);
}

}  // namespace

int icompare(const char* a, const char* b) { return icompare(a, b, SIZE_MAX); }

int icompare(const char* a, const char* b, size_t n)
{
    return icompare_native(a, measure(a, n), b, measure(b, n));
}

int icompare(const char16_t* a, const char16_t* b) { return icompare(a, b, SIZE_MAX); }

int icompare(const char16_t* a, const char16_t* b, size_t n)
{
    return compare(a, measure(a, n), b, measure(b, n), 1, nullptr);
}

int icompare(const std::u16string& a, const std::u16string& b) { return icompare(a, b, nullptr); }

int icompare(const std::u16string& a, const std::u16string& b, const char* locale)
{
    return compare(a.data(), a.size(), b.data(), b.size(), 1, locale);
}

int compare(const std::u16string& a, const std::u16string& b) { return compare(a, b, nullptr); }

int compare(const std::u16string& a, const std::u16string& b, const char* locale)
{
    return compare(a.data(), a.size(), b.data(), b.size(), 2, locale);
}

void sort(std::vector<std::u16string>& v, bool ignore_case, const char* locale)
{
    if (v.size() < 2)
        return;
    const collator_t collator(ignore_case ? 1 : 2, locale);
    struct record_t {
        std::u16string text;
        icu::CollationKey key;
    };
    // Keys first, texts moved only once nothing can throw: a failure leaves v whole.
    std::vector<record_t> records(v.size());
    for (size_t i = 0; i < v.size(); ++i) {
        UErrorCode status = U_ZERO_ERROR;
        const icu::UnicodeString alias(false, v[i].data(), static_cast<int32_t>(v[i].size()));
        collator.icu().getCollationKey(alias, records[i].key, status);
        check(status);
    }
    for (size_t i = 0; i < v.size(); ++i)
        records[i].text = std::move(v[i]);
    std::sort(records.begin(), records.end(), [](const record_t& x, const record_t& y) {
        UErrorCode status = U_ZERO_ERROR;
        return x.key.compareTo(y.key, status) == UCOL_LESS;
    });
    for (size_t i = 0; i < v.size(); ++i)
        v[i] = std::move(records[i].text);
}

}  // namespace unicode::local
