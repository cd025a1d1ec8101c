#pragma once
// Test helpers: run the openssl command line (with the GOST engine) as an
// independent fixture tool, and scratch files.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace gost_test {

// Runs a shell command line; returns its standard output, sets `status`.
inline std::string run(const std::string& command, int* status = nullptr)
{
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0)
        out.append(buf, n);
    int rc = ::pclose(pipe);
    if (status)
        *status = rc;
    return out;
}

// A fresh scratch directory below the build tree.
inline std::string scratch_dir(const char* name)
{
    std::string dir = std::string(TEST_BINARY_DIR) + "/scratch/" + name + "." + std::to_string(::getpid());
    run("rm -rf '" + dir + "' && mkdir -p '" + dir + "'");
    return dir;
}

inline void write_file(const std::string& path, const std::string& data)
{
    std::ofstream(path, std::ios::binary) << data;
}

inline std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline std::string to_hex(const void* data, size_t n)
{
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<const unsigned char*>(data)[i];
        s += d[c >> 4];
        s += d[c & 15];
    }
    return s;
}

}  // namespace gost_test
