// INTERIM: see random.hpp.
#include "runtime/random.hpp"

#include <openssl/rand.h>

#include <cstdio>

#include "runtime/exceptions.hpp"

namespace runtime::random {

void fill(void* out, size_t length)
{
    if (length && RAND_bytes(static_cast<unsigned char*>(out), static_cast<int>(length)) != 1)
        exceptions_namespace::api_exception::raise("random generator failed");
}

uint8_t next_u8()
{
    uint8_t v;
    fill(&v, 1);
    return v;
}

uint32_t next_u32()
{
    uint32_t v;
    fill(&v, sizeof v);
    return v;
}

}  // namespace runtime::random

namespace runtime::uuid {

std::string new_text()
{
    unsigned char b[16];
    random::fill(b, sizeof b);
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    char text[37];
    std::snprintf(text, sizeof text,
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                  b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return text;
}

}  // namespace runtime::uuid
