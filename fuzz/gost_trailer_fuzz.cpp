// The signature trailer check: any data gives one of its four results.
#include <cstdint>
#include <cstdlib>

#include "gost_fixture.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    int result = gost_fuzz::fixed_key().verify_signed(data, size);
    if (result < 0 || result > 3)
        std::abort();
    return 0;
}
