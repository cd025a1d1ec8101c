#pragma once
// For targets whose parsers may look names up: the resolver points at a
// closed local port, and texts with name letters are left out.

#include <cctype>
#include <string>

#include "network/dns/resolver.hpp"

inline void use_closed_resolver()
{
    static const bool once = [] {
        dns::set_servers("127.0.0.1:1");
        dns::set_timeout(1, 1);
        return true;
    }();
    (void)once;
}

// No letter beyond the hexadecimal digits once `words` are taken out.
inline bool literal_only(std::string text, std::initializer_list<const char*> words = {})
{
    for (const char* word : words)
        for (size_t at; (at = text.find(word)) != std::string::npos;)
            text.erase(at, std::char_traits<char>::length(word));
    for (char c : text)
        if (std::isalpha(static_cast<unsigned char>(c)) && !std::isxdigit(static_cast<unsigned char>(c)))
            return false;
    return true;
}
