// The server's schedule text: a record count, then six tokens per record
// (section, key, item id, type code, text value, number value), separated by
// single spaces.

#include <stdexcept>
#include <vector>

#include "agent/scheduler/scheduler.hpp"
#include "runtime/text/quote.hpp"

namespace {

// Every space ends a token: adjacent spaces enclose an empty one.
std::vector<std::string> split_tokens(const std::string& text)
{
    std::vector<std::string> tokens;
    if (text.empty())
        return tokens;
    size_t begin = 0;
    for (;;) {
        const size_t end = text.find(' ', begin);
        tokens.push_back(text.substr(begin, end == std::string::npos ? std::string::npos : end - begin));
        if (end == std::string::npos)
            return tokens;
        begin = end + 1;
    }
}

schedule_value_t decode_value(const std::string& type, const std::string& text, const std::string& number)
{
    if (type == "0") {
        std::string out;
        runtime::quote::dequote(text, out);
        return out;
    }
    if (type == "1" || type == "3" || type == "4")
        return schedule_number(number);
    if (type == "2") {
        if (number == "1")
            return true;
        if (number == "0")
            return false;
        throw std::runtime_error("bool format unrecognized: " + number);
    }
    throw std::runtime_error("format unrecognized: " + type);
}

}  // namespace

void scheduler_t::decode_schedule(std::string text, schedule_items_t& items)
{
    items.clear();
    const std::vector<std::string> tokens = split_tokens(text);
    if (tokens.empty())
        throw std::runtime_error("empty schedule");
    const uint64_t records = schedule_number(tokens[0]);
    if (tokens.size() != 6 * records + 1)
        throw std::runtime_error("invalid number of tokens");
    for (size_t at = 1; at < tokens.size(); at += 6) {
        const std::string& section = tokens[at];
        const std::string& key = tokens[at + 1];
        const std::string& id = tokens[at + 2];
        items[id][section][key] = decode_value(tokens[at + 3], tokens[at + 4], tokens[at + 5]);
    }
}
