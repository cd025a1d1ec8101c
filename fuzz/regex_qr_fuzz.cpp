// qr{...} parsing, then compile and match of the expression against the rest
// of the input (after the first newline) with every operation.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/errors/exceptions.hpp"
#include "runtime/text/regex.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t newline = input.find('\n');
    const std::string head = input.substr(0, newline);
    const std::string subject = newline == std::string::npos ? std::string() : input.substr(newline + 1);
    std::string expression, letters;
    int flags = 0;
    if (!runtime::pcre::parse_qr(runtime::lstr_t(head), expression, flags, letters, false))
        return 0;
    try {
        runtime::pcre::regex_t re(expression.c_str(), flags);
        runtime::pcre::groups_t groups;
        re.match(groups, subject.c_str(), static_cast<int>(subject.size()), 0);
        std::vector<std::string> parts;
        re.substrings(parts, subject.c_str(), groups);
        std::string out;
        re.format(out, subject.c_str(), static_cast<int>(subject.size()), "\\1-\\0\\", -1);
        re.replace_all(subject.c_str(), static_cast<int>(subject.size()), "R", -1);
        re.split(parts, subject.c_str(), true, 3);
    } catch (const exceptions::impl::exception::shell&) {
    }
    return 0;
}
