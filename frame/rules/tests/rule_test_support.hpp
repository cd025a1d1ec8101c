#pragma once
// Shared helpers of the rule-language tests: rule sets written in protobuf
// text format, and the failure a call raised.

#include "frame/app/error_category.hpp"
#include "frame/rules/rule_parser.hpp"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

// The rule set a protobuf text-format text describes; fails the test when the
// text does not parse.
inline zv::RuleSet rules_in_text_format(const std::string& text)
{
    zv::RuleSet set;
    EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &set)) << text;
    return set;
}

inline std::string text_format(const google::protobuf::Message& message)
{
    std::string text;
    google::protobuf::TextFormat::Printer printer;
    printer.SetSingleLineMode(true);
    printer.PrintToString(message, &text);
    return text;
}

// What a call raised: the system error's code and what(); `raised` false when
// it returned.
struct raised_t {
    bool raised = false;
    boost::system::error_code code;
    std::string what;
};

inline raised_t raised_by(const std::function<void()>& body)
{
    raised_t out;
    try {
        body();
    } catch (const boost::system::system_error& e) {
        out = {true, e.code(), e.what()};
    }
    return out;
}

inline const boost::system::error_code invalid_value = zv::make_error_code(zv::EC_INVALID_OPTION_VALUE);
