#pragma once
// Test helpers: run the openssl command line (with the GOST engine) as an
// independent fixture tool, and scratch files.

#include <gtest/gtest.h>

#include <cstdint>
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

// Words of a big-endian hex number (any length up to 64 digits).
void words_of_plain_hex(std::string hex, uint32_t* w)
{
    hex.insert(0, 64 - hex.size(), '0');
    for (int i = 0; i < 8; ++i)
        w[7 - i] = static_cast<uint32_t>(std::stoul(hex.substr(8 * i, 8), nullptr, 16));
}

std::string field(const std::string& text, const std::string& label)
{
    size_t at = text.find(label);
    if (at == std::string::npos)
        return {};
    at += label.size();
    size_t end = text.find('\n', at);
    return text.substr(at, end - at);
}


// A GOST key made by the command line: its PEM file and its words as the
// key text files hold them.
struct openssl_key_t {
    std::string pem;
    uint32_t d[8], x[8], y[8];
    std::string x_hex;  // as openssl prints it
};

// The long private key text of the key, written here by hand.
inline std::string private_key_text(const openssl_key_t& k, const std::string& uuid)
{
    auto words = [](const uint32_t* w) {
        std::string s;
        char buf[9];
        for (int i = 0; i < 8; ++i) {
            std::snprintf(buf, sizeof buf, "%08x", static_cast<unsigned>(w[i]));
            s += buf;
        }
        return s;
    };
    return "; Zarvo (R) Private key file\n; Do not edit!\n" + uuid + "\n" + words(k.d) + "\n" + words(k.x) + "\n" +
           words(k.y) + "\n; ***EOF***\n";
}

inline openssl_key_t openssl_gost_key(const std::string& dir)
{
    openssl_key_t k;
    k.pem = dir + "/openssl.pem";
    run("openssl genpkey -engine gost -algorithm gost2001 -pkeyopt paramset:A -out " + k.pem + " 2>/dev/null");
    std::string text = run("openssl pkey -engine gost -in " + k.pem + " -text -noout 2>/dev/null");
    words_of_plain_hex(field(text, "Private key: "), k.d);
    k.x_hex = field(text, "X:");
    words_of_plain_hex(k.x_hex, k.x);
    words_of_plain_hex(field(text, "Y:"), k.y);
    return k;
}

}  // namespace gost_test
