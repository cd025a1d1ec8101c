#include "frame/values/pair_values.hpp"

#include <boost/lexical_cast.hpp>
#include <boost/regex.hpp>

namespace {

const std::string blanks = R"([[:space:]]*)";

const boost::regex& pair_pattern()
{
    static const boost::regex pattern(blanks + "\\{" + blanks + "(" + cf_quoted_pattern + ")" + blanks + "," + blanks +
                                      "(" + cf_quoted_pattern + ")" + blanks + "\\}" + blanks);
    return pattern;
}

const boost::regex& match_pattern()
{
    const std::string item = std::string("(") + cf_quoted_pattern + "|\\*)";
    static const boost::regex pattern(blanks + "\\{" + blanks + item + blanks + "," + blanks + item + blanks + "," +
                                      blanks + "(\\*|[0-9]*)" + blanks + "\\}" + blanks);
    return pattern;
}

std::string quoted_or_star(bool present, const std::string& text) { return present ? cf_quote(text) : "*"; }

}  // namespace

template <>
void cf_lex_cast<zv::StringPair>(zv::StringPair* out, const cf_lex_list_t& in)
{
    const std::string& text = cf_lex_last(in);
    boost::smatch match;
    if (!boost::regex_match(text, match, pair_pattern()))
        cf_throw_invalid_value();
    out->set_first(cf_unquote(match[1].str()));
    out->set_second(cf_unquote(match[2].str()));
}

cf_lex_list_t cf_lex_print(const zv::StringPair& value)
{
    return {"{" + cf_quote(value.first()) + ", " + cf_quote(value.second()) + "}"};
}

template <>
void cf_lex_cast<zv::ConnectionMatch>(zv::ConnectionMatch* out, const cf_lex_list_t& in)
{
    const std::string& text = cf_lex_last(in);
    boost::smatch match;
    if (!boost::regex_match(text, match, match_pattern()))
        cf_throw_invalid_value();
    if (match[1] != "*")
        out->set_exe_path(cf_unquote(match[1].str()));
    if (match[2] != "*")
        out->set_address(cf_unquote(match[2].str()));
    if (match[3] != "*")
        out->set_port(cf_lex_unsigned<unsigned short>(match[3].str()));
}

cf_lex_list_t cf_lex_print(const zv::ConnectionMatch& value)
{
    std::string text = "{" + quoted_or_star(value.has_exe_path(), value.exe_path()) + ", " +
        quoted_or_star(value.has_address(), value.address()) + ", ";
    text += value.has_port() ? std::to_string(value.port()) : "*";
    return {text + "}"};
}
