// Interim text helpers (see errno_text.hpp).
#include "runtime/errno_text.hpp"

#include <sys/random.h>
#include <unistd.h>

#include <cstdint>
#include <system_error>
#include <vector>

#include "runtime/exceptions.hpp"

namespace runtime {

std::string errno_text(const int& e)
{
    errno_guard_t guard;
    std::string text = std::system_category().message(e);
    text += " (errno=" + std::to_string(e) + ")";
    return text;
}

namespace {
const char alphabet[] = "qwertyuiopasdfghjklzxcvbnm1234567890QWERTYUIOPASDFGHJKLZXCVBNM";

uint32_t next_random()
{
    uint32_t r = 0;
    if (getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r))
        exceptions_namespace::api_exception::raise("random generator failed because of %s",
                                                   errno_text(errno).c_str());
    return r;
}
}  // namespace

void random_name(std::string& out, size_t a, size_t b)
{
    const size_t hi = a > b ? a : b, lo = a > b ? b : a;
    if (hi == 0)
        return;
    const size_t count = lo == hi ? hi : lo + next_random() % (hi - lo);
    for (size_t i = 0; i < count; ++i)
        out += alphabet[next_random() % 62];
}

std::string& current_dir(std::string& out)
{
    std::vector<char> buffer(65536);
    if (getcwd(buffer.data(), buffer.size()))
        out = buffer.data();
    else
        out = ".";
    if (out.empty() || out.back() != '/')
        out += '/';
    return out;
}

}  // namespace runtime
