#include "runtime/process/env.hpp"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <typeinfo>
#include <unistd.h>

#include "runtime/text/numbers.hpp"


namespace runtime::env {

namespace {

enum class file_state_t { not_loaded, loaded, missing, unreadable, untrusted };

std::atomic<file_state_t> g_file_state{file_state_t::not_loaded};
std::atomic<int32_t> g_cpus{0};
char*** g_block = nullptr;

uint64_t suffix_multiplier(char c)
{
    switch (c) {
    case 'K':
    case 'k':
        return 1024;
    case 'M':
    case 'm':
        return 1024 * 1024;
    case 'G':
    case 'g':
        return 1024 * 1024 * 1024;
    default:
        return 1;
    }
}

bool number_of(const char* text, uint64_t& out)
{
    lstr_t digits(text);
    uint32_t i = 0;
    while (i < digits.len && digits.ptr[i] >= '0' && digits.ptr[i] <= '9')
        ++i;
    uint64_t multiplier = 1;
    if (i < digits.len) {
        multiplier = suffix_multiplier(digits.ptr[i]);
        if (multiplier != 1 && i + 1 == digits.len)
            digits.len = i;
    }
    try {
        const uint64_t number = numbers::parse(digits, 0, typeid(unsigned long long));
        // A product beyond 64 bits is as unparsable as any other bad text.
        if (__builtin_mul_overflow(number, multiplier, &out))
            return false;
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

const lstr_t blank(" ", 1);

}  // namespace

char* get(const char* name, char* fallback)
{
    char* found = std::getenv(name);
    return found ? found : fallback;
}

int set(const char* name, const char* value) { return ::setenv(name, value, 1); }

bool defined(const char* name) { return std::getenv(name) != nullptr; }

uint64_t value(const char* name, uint64_t fallback, uint64_t min, uint64_t max)
{
    uint64_t candidate = fallback;
    if (const char* text = std::getenv(name)) {
        if (!number_of(text, candidate))
            candidate = fallback;
    }
    if (min != 0 && candidate <= min)
        return min;
    return candidate < max ? candidate : max;
}

int32_t cpus()
{
    int32_t known = g_cpus.load(std::memory_order_relaxed);
    if (known > 0)
        return known;
    auto count = static_cast<int64_t>(value("ZRVCSD_CPUs", 0, 0, 0x7FFFFFFF));
    if (count <= 0)
        count = ::sysconf(_SC_NPROCESSORS_CONF);
    if (count <= 0)
        count = 1;
    known = static_cast<int32_t>(count);
    g_cpus.store(known, std::memory_order_relaxed);
    return known;
}

std::string file_path()
{
    const char* path = std::getenv("ZRVCSD_ENVVAR_FILE");
    return path ? path : "/var/zrvcs/etc/envvars.conf";
}

bool trusted_file(unsigned mode, unsigned uid)
{
    return S_ISREG(mode) && uid == 0 && (mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool apply_line(const lstr_t& raw)
{
    lstr_t line = raw.trim(blank);
    if (line.empty())
        return true;
    line = line.cut('#').trim(blank);
    if (line.empty())
        return true;
    const void* eq = std::memchr(line.ptr, '=', line.len);
    if (!eq)
        return true;
    const auto at = static_cast<uint32_t>(static_cast<const char*>(eq) - line.ptr);
    const lstr_t name = lstr_t(line.ptr, at).trim(blank);
    const lstr_t val = lstr_t(line.ptr + at + 1, line.len - at - 1).trim(blank);
    if (name.empty())
        return true;
    if (name.len >= 3 && std::memcmp(name.ptr, "LD_", 3) == 0)
        return false;
    set(name.to_string().c_str(), val.to_string().c_str());
    return true;
}

bool read_stream(FILE* stream)
{
    std::string line;
    unsigned refused = 0;
    auto finish_line = [&] {
        if (!apply_line(line))
            ++refused;
        line.clear();
    };
    bool ok = true;
    for (;;) {
        const int c = std::fgetc(stream);
        if (c == EOF) {
            if (std::ferror(stream))
                ok = false;
            else
                finish_line();
            break;
        }
        if (c == '\n' || c == '\r')
            finish_line();
        else
            line.push_back(static_cast<char>(c));
    }
    if (refused)
        std::fprintf(stderr, "Environment variables file: %u line%s setting LD_ variables ignored\n", refused,
                     refused == 1 ? "" : "s");
    return ok;
}

bool load_file()
{
    const std::string path = file_path();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        g_file_state = errno == ENOENT ? file_state_t::missing : file_state_t::unreadable;
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !trusted_file(st.st_mode, st.st_uid)) {
        ::close(fd);
        g_file_state = file_state_t::untrusted;
        return false;
    }
    FILE* stream = ::fdopen(fd, "r");
    if (!stream) {
        ::close(fd);
        g_file_state = file_state_t::unreadable;
        return false;
    }
    const bool ok = read_stream(stream);
    std::fclose(stream);
    g_file_state = ok ? file_state_t::loaded : file_state_t::unreadable;
    return ok;
}

void set_block(char*** registered) { g_block = registered; }
char** block() { return g_block ? *g_block : nullptr; }

void report(logging::handle_t handle)
{
    if (!logging::is_logged(handle))
        return;
    const std::string path = file_path();
    switch (g_file_state.load()) {
    case file_state_t::loaded:
        logging::message(handle, "Environment variables were read from file %s", path.c_str());
        break;
    case file_state_t::untrusted:
        logging::message(handle, "Environment variables file %s is ignored: not a regular file owned by root and "
                                 "writable by root only",
                         path.c_str());
        break;
    default:
        if (::access(path.c_str(), F_OK) == 0)
            logging::message(handle, "Environment variables file %s is not readable", path.c_str());
        else
            logging::message(handle, "Environment variables file %s does not exist", path.c_str());
        break;
    }
    unsigned count = 0;
    char** entries = block();
    if (entries)
        while (entries[count])
            ++count;
    logging::message(handle, "Total %u environment variable%s found", count, count == 1 ? "" : "s");
    for (unsigned i = 0; i < count; ++i)
        logging::message(handle, "  %s", entries[i]);
}

}  // namespace runtime::env
