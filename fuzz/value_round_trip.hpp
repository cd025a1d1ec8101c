#pragma once
// Round trips of typed configuration values for the fuzz targets: a text
// the parser accepts must print to a form that parses back to an equal value.

#include "frame/values/lex_value.hpp"

#include <boost/lexical_cast.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>

[[noreturn]] inline void mismatch(const std::string& text, const std::string& printed)
{
    std::fprintf(stderr, "printed form does not parse back: \"%s\" -> \"%s\"\n", text.c_str(), printed.c_str());
    std::abort();
}

// Texts a parser refuses end the case; every refusal form is one of these.
template <class F>
bool accepted(F&& parse)
{
    try {
        parse();
        return true;
    } catch (const boost::system::system_error&) {
    } catch (const cf_proto_exception_t&) {
    } catch (const boost::bad_lexical_cast&) {
    }
    return false;
}

template <class T>
void message_round_trip(const std::string& text)
{
    T value;
    if (!accepted([&] { cf_lex_cast(&value, {text}); }))
        return;
    const cf_lex_list_t printed = cf_lex_print(value);
    T back;
    cf_lex_cast(&back, printed);
    if (back.SerializeAsString() != value.SerializeAsString())
        mismatch(text, printed.empty() ? "" : printed.back());
}
