#pragma once
// Shared checks of the value tests: the two failure forms of the typed-value
// convention, and the output of an independent tool.

#include "frame/values/lex_value.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

#include "temp_dir.hpp"

// The value a parser makes of `list` on a fresh message.
template <class T>
T parsed(const cf_lex_list_t& list)
{
    T out;
    cf_lex_cast(&out, list);
    return out;
}

// Runs `body`; true when it raised the plain invalid-value system error.
inline ::testing::AssertionResult fails_with_code(zv::ErrorCode code, const std::function<void()>& body)
{
    try {
        body();
    } catch (const boost::system::system_error& e) {
        if (e.code() == zv::make_error_code(code))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "system_error " << e.code().category().name() << ":"
                                             << e.code().value() << " " << e.what();
    } catch (const std::exception& e) {
        return ::testing::AssertionFailure() << "other exception: " << e.what();
    }
    return ::testing::AssertionFailure() << "no exception";
}

inline ::testing::AssertionResult fails_invalid(const std::function<void()>& body)
{
    return fails_with_code(zv::EC_INVALID_OPTION_VALUE, body);
}

// Standard output of a shell command; empty when it cannot run.
inline std::string command_output(const std::string& command)
{
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
            out.append(buffer, n);
        pclose(pipe);
    }
    return out;
}

// Output of `command` followed by the path of a temporary file holding `input`.
inline std::string command_output_for(const std::string& command, const std::string& input)
{
    const temp_dir_t scratch;
    if (scratch.path().empty())
        return {};
    put_file(scratch / "input", input);
    return command_output(command + " " + (scratch / "input"));
}
