#pragma once
// Shared checks of the value tests: the two failure forms of the typed-value
// convention, and the output of an independent tool.

#include "frame/values/lex_value.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>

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
    char path[] = "/tmp/value_input_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0)
        return {};
    close(fd);
    std::ofstream(path) << input;
    const std::string out = command_output(command + " " + path);
    unlink(path);
    return out;
}
