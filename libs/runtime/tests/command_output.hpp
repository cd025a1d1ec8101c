#pragma once
// Standard output of a shell command run by a test; a failing exit status
// fails the calling test.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace testing_support {

inline std::string command_output(const std::string& command)
{
    std::FILE* pipe = ::popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr) << command;
    if (!pipe)
        return std::string();
    std::string out;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    EXPECT_EQ(::pclose(pipe), 0) << command;
    return out;
}

}  // namespace testing_support
