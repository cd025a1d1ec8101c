// Older installations' cache files: the container (first byte even: the rest
// sealed with a valid digest, so the "agent-state" archive reader sees it;
// odd: the rest taken as the file itself). Whatever the bytes, the reader
// either hands over exactly the content before the digest or throws.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>

#include "agent/cache/deprecated.hpp"
#include "agent/cache/deprecated_connection.hpp"
#include "frame/app/cache_keys.hpp"
#include "runtime/crypto/gost_cipher.hpp"
#include "runtime/crypto/hash.hpp"

namespace {

std::string seal(const std::string& plain)
{
    runtime::hash::md5_t md5;
    md5.update(runtime::lstr_t(plain.data(), plain.size()));
    const std::string body = plain + md5.finalize().hex_digest();
    std::string sealed(body.size(), '\0');
    runtime::gost::cipher_t cipher;
    const std::string& key = deprecated_key_text();
    cipher.init(key.data(), key.size(), 0, 0);
    cipher.encrypt(body.data(), sealed.data(), body.size());
    return sealed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    const bool sealed = data[0] % 2 == 0;
    const std::string file = sealed ? seal(rest) : rest;
    int calls = 0;
    try {
        qe::cache::decrypt_deprecated_container(file.data(), unsigned(file.size()), [&](const void* p, unsigned n) {
            ++calls;
            if (file.size() < 32 || n != file.size() - 32)
                std::abort();
            if (sealed && std::string(static_cast<const char*>(p), n) != rest)
                std::abort();
            try {
                (void)qe::cache::convert_deprecated_connection(p, n);
            } catch (const std::exception&) {
            }
        });
    } catch (const std::exception&) {
        if (sealed)
            std::abort();  // a valid digest is never refused
    }
    if (sealed && calls != 1)
        std::abort();
    return 0;
}
