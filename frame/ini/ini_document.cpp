#include "frame/ini/ini_document.hpp"

#include "frame/values/lex_value.hpp"

#include <ostream>

namespace {

// White space of the C locale.
bool is_c_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// A bare value reads back as itself unless blanks at its ends would be
// skipped or kept differently, a character would end or open a quoted list,
// or a final backslash would join the next line to it.
bool needs_quotes(const std::string& value)
{
    if (value.empty())
        return false;
    if (is_c_space(value.front()) || is_c_space(value.back()) || value.back() == '\\')
        return true;
    for (char c : value)
        if (c == '\n' || c == '\r' || c == '\'' || c == '"' || c == '\0')
            return true;
    return false;
}

}  // namespace

void cf_ini_slice_t::print(std::ostream& out) const
{
    std::string text_out;
    print(text_out);
    out << text_out;
}

void cf_ini_slice_t::ensure_line_end()
{
    if (!text.empty() && text.back() != '\n')
        text += '\n';
}

void cf_ini_comment_t::print(std::string& out) const { out += text; }

void cf_ini_comment_t::ensure_line_end()
{
    if (text.empty() || text.back() != '\n')
        text += '\n';
}

void cf_ini_section_t::print(std::string& out) const
{
    if (!text.empty()) {
        out += text;
        return;
    }
    out += '[';
    out += name;
    out += "]\n";
}

std::string cf_ini_value_form(const std::string& value) { return needs_quotes(value) ? cf_quote(value) : value; }

void cf_ini_option_t::print(std::string& out) const
{
    if (!text.empty()) {
        out += text;
        return;
    }
    if (values.empty()) {
        out += key;
        out += " =\n";
        return;
    }
    for (const std::string& value : values) {
        out += key;
        out += " = ";
        out += cf_ini_value_form(value);
        out += '\n';
    }
}

std::string cf_ini_print(const cf_ini_slices_t& document)
{
    size_t size = 0;
    for (const auto& slice : document)
        size += slice->text.size();
    std::string out;
    out.reserve(size);
    for (const auto& slice : document)
        slice->print(out);
    return out;
}
