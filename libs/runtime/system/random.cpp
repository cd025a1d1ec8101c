#include "runtime/system/random.hpp"

#include <climits>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <unistd.h>

#include "runtime/threads/atomic.hpp"
#include "runtime/time/clocks.hpp"
#include "runtime/time/timestamp.hpp"
#include "runtime/errors/exceptions.hpp"
#include "runtime/debug/monitoring.hpp"
#include "runtime/system/sysids.hpp"

namespace runtime::random {

namespace stat {
uint64_t calls = 0, time = 0, calls_entropy = 0, time_entropy = 0;
}

namespace {

thread_local bool seeded = false;

void feed(const void* data, size_t n)
{
    const auto* p = static_cast<const uint8_t*>(data);
    while (n > 0) {
        const int chunk = n > INT_MAX ? INT_MAX : static_cast<int>(n);
        RAND_seed(p, chunk);
        p += chunk;
        n -= static_cast<size_t>(chunk);
    }
}

void ensure_seeded()
{
    if (!seeded)
        seed_thread();
}

// Times one seeding operation under the entropy statistics.
struct entropy_scope_t : monitoring::scope_t {
    entropy_scope_t() : scope_t(&stat::time_entropy)
    {
        if (active)
            atomic_inc64(&stat::calls_entropy);
    }
};

[[noreturn]] void generator_failed()
{
    char text[256] = "no error text";
    if (const unsigned long code = ERR_get_error())
        ERR_error_string_n(code, text, sizeof text);
    ERR_clear_error();
    exceptions_namespace::api_exception::raise("random generator failed because of %s", text);
}

void draw(void* buffer, size_t n)
{
    ensure_seeded();
    monitoring::scope_t scope(&stat::time);
    if (scope.active)
        atomic_inc64(&stat::calls);
    auto* p = static_cast<uint8_t*>(buffer);
    while (n > 0) {
        const int chunk = n > INT_MAX ? INT_MAX : static_cast<int>(n);
        if (RAND_bytes(p, chunk) != 1)
            generator_failed();
        p += chunk;
        n -= static_cast<size_t>(chunk);
    }
}

}  // namespace

void gather(uint8_t block[32])
{
    const uint64_t words[4] = {static_cast<uint64_t>(runtime::uptime_ns()), static_cast<uint64_t>(timestamp_t::now().value), mix(static_cast<uint64_t>(runtime::thread_cpu_ticks())),
                               mix(static_cast<uint64_t>(runtime::process_cpu_ticks()))};
    std::memcpy(block, words, 32);
}

void seed_thread()
{
    entropy_scope_t scope;
    const uint32_t words[4] = {mix(utilities::sysids::pid()), mix(utilities::sysids::thread_id()),
                               static_cast<uint32_t>(static_cast<uint64_t>(timestamp_t::now().value)),
                               static_cast<uint32_t>(atomic_load64(&stat::calls_entropy))};
    feed(words, sizeof words);
    const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        uint8_t bytes[256];
        const ssize_t got = ::read(fd, bytes, sizeof bytes);
        ::close(fd);
        if (got > 0)
            feed(bytes, static_cast<size_t>(got));
    }
    seeded = true;
}

void fill(void* buffer, size_t n) { draw(buffer, n); }

uint32_t next_u32()
{
    uint32_t v;
    draw(&v, sizeof v);
    return v;
}

uint8_t next_u8()
{
    uint8_t v;
    draw(&v, 1);
    return v;
}

void add_seed(const void* data, size_t n)
{
    ensure_seeded();
    entropy_scope_t scope;
    feed(data, n);
}

void stir(const lstr_t& data)
{
    ensure_seeded();
    entropy_scope_t scope;
    std::vector<uint8_t> buffer(32 + data.size());
    gather(buffer.data());
    if (data.len)
        std::memcpy(buffer.data() + 32, data.ptr, data.len);
    feed(buffer.data(), buffer.size());
}

void reseed()
{
    ensure_seeded();
    entropy_scope_t scope;
    uint8_t block[32];
    gather(block);
    feed(block, sizeof block);
}

void add_entropy() { entropy_scope_t scope; }

}  // namespace runtime::random
