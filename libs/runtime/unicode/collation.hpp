#pragma once
// Collation-based comparison and sorting (ICU). Results are -1, 0 or 1: first
// less than, equal to, greater than second. Strength in ICU's numbering:
// 0 primary, 1 secondary (case-blind), 2 tertiary, 3 quaternary, 15 identical.
// A collator is built per call; nothing is cached, any thread may call.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <unicode/coll.h>

namespace unicode::local {

// One ICU collator for one comparison or sort. Above strength 1 upper case
// sorts first, so that "A" < "a" at tertiary strength.
class collator_t {
public:
    // `locale` null: ICU's default locale. Throws icu_exception.
    collator_t(int32_t strength, const char* locale);
    collator_t(const collator_t&) = delete;
    collator_t& operator=(const collator_t&) = delete;
    ~collator_t();

    int compare(const char16_t* a, size_t na, const char16_t* b, size_t nb) const;
    icu::Collator& icu() const { return *collator; }

    icu::Collator* collator = nullptr;
    int32_t strength;
    std::string name;
};

int compare(const char16_t* a, size_t na, const char16_t* b, size_t nb, int32_t strength,
            const char* locale);

// Strength 1, ICU default locale; narrow texts in the process charset. The
// counted forms read at most n elements of each, stopping at a NUL.
int icompare(const char* a, const char* b);
int icompare(const char* a, const char* b, size_t n);
int icompare(const char16_t* a, const char16_t* b);
int icompare(const char16_t* a, const char16_t* b, size_t n);
int icompare(const std::u16string& a, const std::u16string& b);
int icompare(const std::u16string& a, const std::u16string& b, const char* locale);

// Strength 2.
int compare(const std::u16string& a, const std::u16string& b);
int compare(const std::u16string& a, const std::u16string& b, const char* locale);

// Sorts by collation keys (strength 1 with ignore_case, else 2); `locale` null
// is ICU's default. Order among equal keys is unspecified.
void sort(std::vector<std::u16string>& v, bool ignore_case, const char* locale);

}  // namespace unicode::local
