#pragma once
// The process-wide text settings, chosen once at start from the environment
// with fixed fallbacks: the C++ global locale, ICU's default locale and ICU's
// default converter (the process charset). Each choice is checked with a
// case-blind collation of "lower" and "LOWER".
//
// Whatever locale is chosen, the C library's numeric category stays "C" and
// stream numeric punctuation is the classic one, so number texts keep '.'.
// Call setup_locale() on the main thread before other threads use ICU: it
// runs ICU's global clean-up.

#include <string>

namespace unicode::local {

// Global locale, ICU locale, then (only when the ICU step succeeded) the
// charset. Returns the ICU step's result; never throws.
bool setup_locale();

void choose_cxx_locale();
bool choose_icu_locale();
void choose_charset();

// Installs the named locale with '.' as decimal point as the global locale.
bool set_cxx_locale(const char* name);
// Makes `name` ICU's default locale when ICU has data for exactly it.
bool set_icu_locale(const char* name);
bool set_locale(const char* name);
// Makes `name` ICU's default converter when ICU takes it.
bool try_charset(const char* name);

std::string charset();
// ICU locale "." ICU converter "/" global (or system) locale name.
std::string describe_locale();

// Pieces of the choice, for tests and diagnostics.
const char* inspect_env(const char* variable, const char* label);
bool collation_ok();
bool same_charset(const char* name, const char* candidate, const char* label);

}  // namespace unicode::local
