#pragma once
// Test data for the filter and connection tests: random and compressible
// bytes from a seed, and hexadecimal texts for comparisons.

#include <random>
#include <string>

inline std::string random_bytes(size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s)
        c = static_cast<char>(gen());
    return s;
}

// Compressible text: log-like lines with numbers.
inline std::string text_bytes(size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    static const char* const words[] = {"scan", "update", "server", "station", "policy", "threat", "ok", "failed"};
    std::string s;
    while (s.size() < n)
        s += std::string(words[gen() % 8]) + " " + std::to_string(gen() % 100000) + (gen() % 5 ? " " : "\n");
    s.resize(n);
    return s;
}

inline std::string hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (unsigned char c : bytes) {
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}
