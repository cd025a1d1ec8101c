#include "runtime/errors/tidy_message.hpp"

#include <cctype>

namespace runtime {

namespace {
inline unsigned char uc(char c) { return static_cast<unsigned char>(c); }
}  // namespace

void tidy_message(std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\n')
            out += ' ';
        else if (!std::iscntrl(uc(c)))
            out += c;
    }
    size_t begin = 0;
    while (begin < out.size() && std::isspace(uc(out[begin])))
        ++begin;
    size_t end = out.size();
    while (end > begin && (out[end - 1] == '.' || out[end - 1] == ' '))
        --end;
    out = out.substr(begin, end - begin);
    if (out.size() >= 2 && std::isupper(uc(out[0])) && !std::isupper(uc(out[1])))
        out[0] = static_cast<char>(std::tolower(uc(out[0])));
    text.swap(out);
}

}  // namespace runtime
