#include "runtime/unicode/locale_choice.hpp"

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <locale>
#include <set>
#include <stdexcept>
#include <strings.h>

#include <unicode/ucnv.h>
#include <unicode/uloc.h>
#include <unicode/ures.h>

#include "runtime/unicode/charset.hpp"
#include "runtime/unicode/collation.hpp"

namespace unicode::local {

namespace {

// ICU's global clean-up is allowed only while the start-up choice runs, when no
// other thread can hold ICU objects.
bool choosing = false;

const char* check_text(bool ok) { return ok ? "OK" : "bad"; }

// The C library follows a named global locale (std::locale::global calls
// setlocale); its numeric category is put back to "C" every time.
void install_global(const std::locale& loc)
{
    std::locale::global(loc);
    std::setlocale(LC_NUMERIC, "C");
}

}  // namespace

const char* inspect_env(const char* variable, const char* label)
{
    const char* value = std::getenv(variable);
    trace("%s: inspecting \"%s\" -> \"%s\"", label, variable, value ? value : "(not-set)");
    return value;
}

bool collation_ok()
{
    try {
        return icompare("lower", "LOWER") == 0;
    } catch (const std::exception&) {
        return false;
    }
}

bool set_cxx_locale(const char* name)
{
    struct dot : std::numpunct<char> {
        char do_decimal_point() const override { return '.'; }
    };
    struct wdot : std::numpunct<wchar_t> {
        wchar_t do_decimal_point() const override { return L'.'; }
    };
    trace("C++ locale: try to set global locale to \"%s\"", name);
    try {
        const std::locale named(name);
        const std::locale combined(std::locale(named, new dot), new wdot);
        trace("C++ locale: try to set global locale to \"%s\" \"%s\" \"%s\"", name, named.name().c_str(),
              combined.name().c_str());
        install_global(combined);
        trace("C++ locale: global locale set to \"%s\" with name \"%s\"", name, std::locale().name().c_str());
        return true;
    } catch (const std::runtime_error& e) {
        trace("C++ locale: unable to setglobal locale to \"%s\" (std::runtime_error) because of %s", name, e.what());
    } catch (...) {
        trace("C++ locale: unable to setglobal locale to \"%s\" (...) because of %s", name, "unknown exception");
    }
    return false;
}

void choose_cxx_locale()
{
    static const char* const label = "C++ locale";
    trace("C++ locale: default conversion is %s", check_text(collation_ok()));
    std::string remembered;
    try {
        const std::locale env("");
        remembered = env.name();
        install_global(env);
        trace("C++ locale: default locale was set to \"%s\" - conversion is %s", remembered.c_str(),
              check_text(collation_ok()));
    } catch (const std::runtime_error& e) {
        trace("C++ locale: std::locale::global error \"%s\"", e.what());
        remembered = std::locale().name();
    } catch (...) {
        trace("C++ locale: std::locale::global error \"%s\"", "unknown exception");
        remembered = std::locale().name();
    }

    std::string preferred;
    const char* language = inspect_env("ZRVCSD_LC_LANGUAGE", label);
    const char* charset = inspect_env("ZRVCSD_LC_CHARSET", label);
    if (language) {
        preferred = language;
        if (charset)
            preferred.append(".").append(charset);
    }

    const char* candidates[15] = {
        "",
        preferred.empty() ? nullptr : preferred.c_str(),
        inspect_env("LC_CTYPE", label),
        inspect_env("LC_COLLATE", label),
        inspect_env("LC_MESSAGES", label),
        inspect_env("LC_ALL", label),
        inspect_env("LANG", label),
        inspect_env("LANGUAGE", label),
        remembered.empty() || remembered == "*" ? nullptr : remembered.c_str(),
        "en_US.UTF-8", "en_US.UTF8", "en_US", "en.UTF-8", "en", "POSIX",
    };
    std::set<std::string> tried;
    for (const char* candidate : candidates) {
        if (!candidate || icompare(candidate, "C") == 0 || !tried.insert(candidate).second)
            continue;
        if (!set_cxx_locale(candidate))
            continue;
        const bool ok = collation_ok();
        trace("C++ locale: conversion is %s", check_text(ok));
        if (ok)
            return;
    }
}

bool set_icu_locale(const char* name)
{
    char canonical[128] = {};
    UErrorCode status = U_ZERO_ERROR;
    uloc_canonicalize(name, canonical, sizeof canonical, &status);
    trace("locale: uloc_canonicalize \"%s\" -> \"%s\" error is %u", name, canonical, static_cast<unsigned>(status));
    if (status != U_ZERO_ERROR || canonical[0] == '\0')
        return false;
    canonical[sizeof canonical - 1] = '\0';

    // Only a bundle of exactly this locale counts, not a fallback to a parent.
    status = U_ZERO_ERROR;
    UResourceBundle* bundle = ures_open(nullptr, canonical, &status);
    if (bundle)
        ures_close(bundle);
    trace("locale: ures_open \"%s\" error is %u", canonical, static_cast<unsigned>(status));
    if (status != U_ZERO_ERROR || !bundle)
        return false;

    if (choosing)
        release_icu();
    status = U_ZERO_ERROR;
    uloc_setDefault(canonical, &status);
    trace("locale: set locale to \"%s\" error is %u", canonical, static_cast<unsigned>(status));
    return status == U_ZERO_ERROR;
}

bool set_locale(const char* name)
{
    set_cxx_locale(name);
    return set_icu_locale(name);
}

bool choose_icu_locale()
{
    static const char* const label = "locale";
    const std::string remembered = uloc_getDefault();
    const bool default_ok = collation_ok();
    trace("locale: default locale \"%s\" is %s", remembered.c_str(), check_text(default_ok));

    const char* candidates[10] = {
        inspect_env("ZRVCSD_LC_LANGUAGE", label),
        inspect_env("LC_COLLATE", label),
        inspect_env("LC_ALL", label),
        inspect_env("LANG", label),
        inspect_env("LANGUAGE", label),
        default_ok ? remembered.c_str() : nullptr,
        "en_US", "en", "POSIX", "C",
    };
    for (const char* candidate : candidates) {
        if (!candidate)
            continue;
        trace("locale: trying to set to \"%s\"", candidate);
        if (!set_icu_locale(candidate))
            continue;
        const bool ok = collation_ok();
        trace("locale: set \"%s\" -> %s", candidate, check_text(ok));
        trace("charset: ICU default converter is \"%s\"", ucnv_getDefaultName());
        if (ok)
            return true;
    }
    const bool ok = collation_ok();
    trace("locale: good locale not found%s", ok ? ", but check is OK" : "");
    trace("charset: ICU default converter is \"%s\"", ucnv_getDefaultName());
    return ok;
}

bool same_charset(const char* name, const char* candidate, const char* label)
{
    if (::strcasecmp(name, candidate) == 0) {
        trace("charset: %s: compare \"%s\" to \"%s\" - SAME", label, name, candidate);
        return true;
    }
    for (int index = 0; index < 65535; ++index) {
        UErrorCode status = U_ZERO_ERROR;
        const char* alias = ucnv_getAlias(candidate, static_cast<uint16_t>(index), &status);
        const bool same = alias && status == U_ZERO_ERROR && ::strcasecmp(alias, name) == 0;
        trace("charset: %s: compare \"%s\" to \"%s\" alias \"%s\" (idx=%d err=%d) - %s", label, name, candidate,
              alias ? alias : "(null)", index, static_cast<int>(status), same ? "SAME" : "differ");
        if (same)
            return true;
        if (!alias || status != U_ZERO_ERROR)
            return false;
    }
    return false;
}

bool try_charset(const char* name)
{
    const std::string old = ucnv_getDefaultName();
    trace("charset: guessing \"%s\", old default is \"%s\"", name, old.c_str());
    if (same_charset(old.c_str(), name, "check")) {
        trace("charset: well, no needs to set to \"%s\", was \"%s\" already", name, old.c_str());
        return true;
    }
    ucnv_setDefaultName(name);
    const std::string now = ucnv_getDefaultName();
    if (same_charset(old.c_str(), now.c_str(), "set")) {
        trace("charset: \"%s\" tryed unsuccessfully, still \"%s\"", name, old.c_str());
        return false;
    }
    trace("charset: well, now we have \"%s\", setting to \"%s\", was \"%s\"", now.c_str(), name, old.c_str());
    return true;
}

void choose_charset()
{
    static const char* const label = "charset";
    const std::string kept = std::string("*.") + ucnv_getDefaultName();
    trace("charset: ICU: default is \"%s\"", ucnv_getDefaultName());
    const char* forced = inspect_env("ZRVCSD_LC_CHARSET", label);
    const std::string forced_candidate = forced ? std::string("*.") + forced : std::string();
    const char* candidates[7] = {
        forced ? forced_candidate.c_str() : nullptr,
        inspect_env("LC_MESSAGES", label),
        inspect_env("LC_ALL", label),
        inspect_env("LANG", label),
        inspect_env("LANGUAGE", label),
        "*.UTF-8",
        kept.c_str(),
    };
    for (const char* candidate : candidates) {
        if (!candidate)
            continue;
        trace("charset: try \"%s\"", candidate);
        const char* dot = std::strchr(candidate, '.');
        if (!dot || std::strchr(dot + 1, '.') || dot[1] == '\0')
            continue;
        if (try_charset(dot + 1))
            return;
    }
    if (!debug)
        return;
    std::fprintf(stderr, "charset: using default \"%s\"\nknown:", ucnv_getDefaultName());
    for (int32_t i = 0; i < 2147483646; ++i) {
        const char* known = ucnv_getAvailableName(i);
        if (!known)
            break;
        std::fprintf(stderr, " %s", known);
    }
    std::fputc('\n', stderr);
}

bool setup_locale()
{
    choosing = true;
    bool icu_ok = false;
    try {
        choose_cxx_locale();
        icu_ok = choose_icu_locale();
        if (icu_ok)
            choose_charset();
    } catch (const std::exception& e) {
        trace("locale: choice stopped because of %s", e.what());
    }
    choosing = false;
    return icu_ok;
}

std::string charset() { return ucnv_getDefaultName(); }

std::string describe_locale()
{
    std::string text = uloc_getDefault();
    text.append(".").append(ucnv_getDefaultName()).append("/");
    const std::string global = std::locale().name();
    if (!global.empty() && global != "*")
        return text.append(global);
    const char* system = std::setlocale(LC_ALL, nullptr);
    return text.append(system ? system : global);
}

}  // namespace unicode::local
