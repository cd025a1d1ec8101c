#pragma once
// Shared helpers of the ini tests: documents as readable one-line-per-slice
// descriptions, and scans that report the error text.

#include "frame/ini/ini_scanner.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

// Line ends, carriage returns and tabs made visible.
inline std::string visible(const std::string& text)
{
    std::string out;
    for (char c : text) {
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\t')
            out += "\\t";
        else
            out += c;
    }
    return out;
}

// One string per slice: `# text`, `[name] text` or `key=<v1|v2> text`.
inline std::vector<std::string> describe(const cf_ini_slices_t& document)
{
    std::vector<std::string> out;
    for (const auto& slice : document) {
        if (const auto* section = dynamic_cast<const cf_ini_section_t*>(slice.get())) {
            out.push_back("[" + section->name + "] " + visible(slice->text));
        } else if (const auto* option = dynamic_cast<const cf_ini_option_t*>(slice.get())) {
            std::string values;
            for (size_t i = 0; i < option->values.size(); ++i)
                values += (i ? "|" : "") + visible(option->values[i]);
            out.push_back(option->key + "=<" + values + "> " + visible(slice->text));
        } else {
            out.push_back("# " + visible(slice->text));
        }
    }
    return out;
}

inline cf_ini_slices_t scan(const std::string& text) { return cf_ini_parse(text.data(), text.size()); }

// The scanner's error text, or "" when the text scans.
inline std::string scan_error(const std::string& text)
{
    try {
        scan(text);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return {};
}
