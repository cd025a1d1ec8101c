#pragma once
// Runs a shell command line (an independent tool as a test fixture) and
// returns what it wrote on standard output; `status` gets its exit status.

#include <cstdio>
#include <string>

inline std::string shell_output(const std::string& command, int* status = nullptr)
{
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) {
        if (status)
            *status = -1;
        return out;
    }
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    const int rc = ::pclose(pipe);
    if (status)
        *status = rc;
    return out;
}
