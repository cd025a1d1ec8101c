#pragma once
// Runs a Python snippet over lines of input and gives back its output lines:
// the independent oracle of address and name texts.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "temp_dir.hpp"

inline std::vector<std::string> python_lines(const std::string& script, const std::vector<std::string>& input)
{
    temp_dir_t dir;
    std::string text;
    for (const auto& line : input)
        text += line + "\n";
    put_file(dir / "in.txt", text);
    put_file(dir / "script.py", script);
    const int status = run("/usr/bin/python3 " + dir / "script.py" + " < " + dir / "in.txt" + " > " + dir / "out.txt");
    EXPECT_EQ(status, 0) << script;
    std::vector<std::string> lines;
    const std::string out = get_file(dir / "out.txt");
    size_t start = 0;
    for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(out.substr(start, nl - start));
    return lines;
}
