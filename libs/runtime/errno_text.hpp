#pragma once
// Interim: the few text helpers of the string unit that the file layer uses
// (errno guard, errno text, random names, working directory), until the
// string unit of the runtime lands.

#include <cerrno>
#include <cstddef>
#include <string>

namespace runtime {

// Saves errno at construction and restores it at destruction.
class errno_guard_t {
public:
    errno_guard_t() : saved_(errno) {}
    ~errno_guard_t() { errno = saved_; }
    errno_guard_t(const errno_guard_t&) = delete;
    errno_guard_t& operator=(const errno_guard_t&) = delete;

private:
    int saved_;
};

// The system message for `e` followed by " (errno=<e>)".
std::string errno_text(const int& e);

// Appends random characters of the 62-character name alphabet: exactly
// max(a, b) of them when a == b, else between min and max.
void random_name(std::string& out, size_t a, size_t b);

// The working directory, always ending in "/" ("./" when unreadable).
std::string& current_dir(std::string& out);

}  // namespace runtime
