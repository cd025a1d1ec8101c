#include "frame/ini/ini_scanner.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_quote(char c) { return c == '"' || c == '\''; }
bool is_key_char(char c) { return is_letter(c) || is_digit(c) || c == '_'; }
bool is_name_char(char c) { return is_key_char(c) || c == '.'; }

class scanner_t {
public:
    scanner_t(const char* begin, const char* end) : begin_(begin), p_(begin), end_(end) {}

    cf_ini_slices_t run()
    {
        while (p_ < end_) {
            const char* start = p_;
            if (*p_ == '#' || *p_ == ';' || *p_ == '\n') {
                comment(start);
                continue;
            }
            skip_blanks();
            if (p_ < end_ && *p_ == '[')
                section(start);
            else if (p_ < end_ && is_letter(*p_))
                option(start);
            else
                fail(p_);
        }
        return std::move(slices_);
    }

private:
    [[noreturn]] void fail(const char* at) const
    {
        const auto line = 1 + std::count(begin_, at, '\n');
        throw std::runtime_error("ini-file syntax error: line " + std::to_string(line));
    }

    void skip_blanks() { p_ = skip_blanks(p_); }
    const char* skip_blanks(const char* q) const
    {
        while (q < end_ && is_blank(*q))
            ++q;
        return q;
    }
    // Just after the next line end, or the end of the input.
    const char* after_line(const char* q) const
    {
        const void* line_end = std::memchr(q, '\n', static_cast<size_t>(end_ - q));
        return line_end ? static_cast<const char*>(line_end) + 1 : end_;
    }

    void comment(const char* start)
    {
        while (p_ < end_) {
            if (*p_ == '\n')
                ++p_;
            else if (*p_ == '#' || *p_ == ';')
                p_ = after_line(p_);
            else
                break;
        }
        slices_.push_back(std::make_unique<cf_ini_comment_t>(std::string(start, p_)));
    }

    void section(const char* start)
    {
        ++p_;
        skip_blanks();
        const char* name = p_;
        while (p_ < end_ && is_name_char(*p_))
            ++p_;
        if (p_ == name)
            fail(p_);
        const char* name_end = p_;
        skip_blanks();
        if (p_ == end_ || *p_ != ']')
            fail(p_);
        ++p_;
        skip_blanks();
        if (p_ < end_ && *p_ == '\n')
            ++p_;
        slices_.push_back(std::make_unique<cf_ini_section_t>(std::string(start, p_), std::string(name, name_end)));
    }

    void option(const char* start)
    {
        const char* key = p_;
        while (p_ < end_ && is_key_char(*p_))
            ++p_;
        const char* key_end = p_;
        skip_blanks();
        if (p_ == end_ || *p_ != '=')
            fail(p_);
        ++p_;
        skip_blanks();
        std::vector<std::string> values;
        if (p_ == end_ || *p_ == '\n') {
            values.emplace_back();
            if (p_ < end_)
                ++p_;
        } else if (is_quote(*p_)) {
            values = quoted_value();
        } else {
            values.push_back(bare_value());
        }
        slices_.push_back(
            std::make_unique<cf_ini_option_t>(std::string(start, p_), std::string(key, key_end), std::move(values)));
    }

    // Every byte up to the line end; a backslash followed by blanks and the
    // line end joins the next line (its leading blanks kept), unless that
    // line is empty, whose line end then ends the option.
    std::string bare_value()
    {
        std::string value;
        const char* q = p_;
        for (;;) {
            const void* found = std::memchr(q, '\n', static_cast<size_t>(end_ - q));
            if (!found) {
                value.append(q, end_);
                p_ = end_;
                return value;
            }
            const char* line_end = static_cast<const char*>(found);
            const char* t = line_end;
            while (t > q && is_blank(t[-1]))
                --t;
            if (t == q || t[-1] != '\\') {
                value.append(q, line_end);
                p_ = line_end + 1;
                return value;
            }
            value.append(q, t - 1);
            q = line_end + 1;
            if (q == end_ || *q == '\n') {
                p_ = q == end_ ? end_ : q + 1;
                return value;
            }
        }
    }

    // A value part that starts with a quote: a list of quoted elements when
    // its first line has the list form, else that line as one bare value.
    // Once a line end inside an element or after a comma is passed, only the
    // list reading remains, and a list that breaks off ends the option early.
    std::vector<std::string> quoted_value();

    const char* begin_;
    const char* p_;
    const char* end_;
    cf_ini_slices_t slices_;
};

std::vector<std::string> scanner_t::quoted_value()
{
    enum state_t { in_element, after_element, after_comma, after_comma_line };
    const char* const value_start = p_;
    std::vector<std::string> elements;
    std::string element;
    const char* q = p_;
    char quote = *q++;
    state_t state = in_element;
    // The first line end passed inside an element or after a comma; null
    // while the value is still on its first line.
    const char* first_line_end = nullptr;
    const char* comma_line_end = nullptr;  // the line end after the latest comma
    const char* after_last_element = nullptr;  // its closing quote and blanks
    bool element_on_first_line = true;

    const auto bare = [&] {
        p_ = value_start;
        return std::vector<std::string>{bare_value()};
    };
    // The list broke off after its first line: the option's text ends after
    // the first line's trailing comma, at the first line's end inside an
    // element opened there, or else after the last complete element. Its
    // values are what its own text reads as.
    enum break_t { inside_element, after_first_line_comma, elsewhere };
    const auto early_end = [&](break_t where) {
        if (where == after_first_line_comma) {
            p_ = first_line_end;
            return std::vector<std::string>{std::string(value_start, p_)};
        }
        if (where == inside_element && element_on_first_line) {
            p_ = first_line_end;
            return std::vector<std::string>{std::string(value_start, p_)};
        }
        p_ = after_last_element;
        return std::move(elements);
    };
    const auto open_element = [&] {
        quote = *q++;
        element.clear();
        element_on_first_line = first_line_end == nullptr;
        state = in_element;
    };

    for (;;) {
        switch (state) {
        case in_element:
            if (q == end_)
                return first_line_end ? early_end(inside_element) : bare();
            if (*q == quote) {
                if (q + 1 < end_ && q[1] == quote) {
                    element += quote;
                    q += 2;
                    break;
                }
                elements.push_back(std::move(element));
                q = after_last_element = skip_blanks(q + 1);
                state = after_element;
                break;
            }
            if (*q == '\n' && !first_line_end)
                first_line_end = q;
            element += *q++;
            break;
        case after_element:
            if (q == end_ || *q == '\n') {
                p_ = q == end_ ? end_ : q + 1;
                return elements;
            }
            if (*q == ',') {
                q = skip_blanks(q + 1);
                state = after_comma;
                break;
            }
            if (!first_line_end)
                return bare();
            p_ = q;
            return elements;
        case after_comma:
            if (q < end_ && is_quote(*q)) {
                open_element();
                break;
            }
            if (q < end_ && *q == '\n') {
                if (!first_line_end)
                    first_line_end = q;
                comma_line_end = q;
                q = skip_blanks(q + 1);
                state = after_comma_line;
                break;
            }
            if (!first_line_end)
                return bare();
            return early_end(elsewhere);
        case after_comma_line:
            if (q < end_ && is_quote(*q)) {
                open_element();
                break;
            }
            return early_end(comma_line_end == first_line_end ? after_first_line_comma : elsewhere);
        }
    }
}

}  // namespace

cf_ini_slices_t ini_scan(const char* begin, const char* end) { return scanner_t(begin, end).run(); }

cf_ini_slices_t cf_ini_parse(const char* data, size_t size) { return ini_scan(data, data + size); }
