#include "frame/values/local_user_value.hpp"

#include <boost/lexical_cast.hpp>
#include <boost/regex.hpp>

#include <charconv>
#include <cstdint>

namespace {

const boost::regex& digits_pattern()
{
    static const boost::regex pattern("[0-9]+");
    return pattern;
}

const boost::regex& prefixed_pattern()
{
    static const boost::regex pattern(R"(name:\s*(\w+))", boost::regex::icase);
    return pattern;
}

const boost::regex& word_pattern()
{
    static const boost::regex pattern(R"(\w+)");
    return pattern;
}

int64_t signed_64(const std::string& digits)
{
    int64_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size())
        throw boost::bad_lexical_cast();
    return value;
}

}  // namespace

template <>
void cf_lex_cast<zv::LocalUser>(zv::LocalUser* out, const cf_lex_list_t& in)
{
    const std::string& text = cf_lex_last(in);
    out->Clear();
    boost::smatch match;
    if (boost::regex_match(text, digits_pattern()))
        out->set_uid(signed_64(text));
    else if (boost::regex_match(text, match, prefixed_pattern()))
        out->set_name(match[1].str());
    else if (boost::regex_match(text, word_pattern()))
        out->set_name(text);
    else
        cf_throw_invalid_value();
}

cf_lex_list_t cf_lex_print(const zv::LocalUser& value)
{
    if (value.has_name())
        return {boost::regex_match(value.name(), digits_pattern()) ? "name:" + value.name() : value.name()};
    if (value.has_uid())
        return {std::to_string(value.uid())};
    return {""};
}
