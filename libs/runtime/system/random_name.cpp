#include "runtime/system/random_name.hpp"

#include "runtime/system/random.hpp"

namespace runtime {

namespace {
constexpr char alphabet[] = "qwertyuiopasdfghjklzxcvbnm1234567890QWERTYUIOPASDFGHJKLZXCVBNM";
constexpr size_t alphabet_size = sizeof alphabet - 1;
static_assert(alphabet_size == 62);
}  // namespace

void random_name(std::string& out, size_t a, size_t b)
{
    const size_t hi = a > b ? a : b;
    const size_t lo = a > b ? b : a;
    if (hi == 0)
        return;
    const size_t count = lo == hi ? hi : lo + random::next_u32() % (hi - lo);
    out.reserve(out.size() + count);
    for (size_t i = 0; i < count; ++i)
        out += alphabet[random::next_u32() % alphabet_size];
}

}  // namespace runtime
