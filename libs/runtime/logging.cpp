// Interim log: default TRACE through the root, records written to standard
// error. The registry with targets replaces this.
#include "runtime/logging.hpp"

#include <cstdio>
#include <mutex>

#include "runtime/format.hpp"

namespace runtime::logging {

subsystem_t SS_ALL, SS_LOGGER, SS_RUNTIME, SS_DynaLIB, SS_FILESYS, SS_CACHE, SS_REGEXP, SS_PROCESS,
    SS_SVC, SS_ZLIB, SS_ZIP, SS_UNZIP, SS_ZrvArFS, SS_GOST, SS_GOST_PK, SS_GOST_X509, SS_GOST_VKO,
    SS_BROTLI, SS_ENVIRON;

namespace {

std::mutex& table_mutex()
{
    static std::mutex m;
    return m;
}

subsystem_t last_handle = 0;

struct runtime_subsystems_t {
    runtime_subsystems_t()
    {
        const subsystem_t none = 0;
        register_subsystem(SS_ALL, none, "");
        register_subsystem(SS_LOGGER, SS_ALL, "Logger");
        register_subsystem(SS_RUNTIME, SS_ALL, "Runtime");
        register_subsystem(SS_DynaLIB, SS_RUNTIME, "DynaLIB");
        register_subsystem(SS_FILESYS, SS_RUNTIME, "FileSys");
        register_subsystem(SS_CACHE, SS_RUNTIME, "Cache");
        register_subsystem(SS_REGEXP, SS_RUNTIME, "RegExp");
        register_subsystem(SS_PROCESS, SS_RUNTIME, "Process");
        register_subsystem(SS_SVC, SS_PROCESS, "Service");
        register_subsystem(SS_ZLIB, SS_RUNTIME, "ZLib");
        register_subsystem(SS_ZIP, SS_ZLIB, "Zip");
        register_subsystem(SS_UNZIP, SS_ZLIB, "UnZip");
        register_subsystem(SS_ZrvArFS, SS_RUNTIME, "ZARFS");
        register_subsystem(SS_GOST, SS_RUNTIME, "GOST");
        register_subsystem(SS_GOST_PK, SS_GOST, "GOST/PK");
        register_subsystem(SS_GOST_X509, SS_GOST, "GOST/X509");
        register_subsystem(SS_GOST_VKO, SS_GOST, "GOST/VKO");
        register_subsystem(SS_BROTLI, SS_RUNTIME, "Brotli");
        register_subsystem(SS_ENVIRON, SS_RUNTIME, "Environ");
    }
};
runtime_subsystems_t runtime_subsystems __attribute__((init_priority(101)));

}  // namespace

subsystem_t register_subsystem(subsystem_t& out, const subsystem_t& /*parent*/, const lstr_t& /*name*/)
{
    std::lock_guard<std::mutex> lock(table_mutex());
    out = ++last_handle;
    return out;
}

handle_t is_logged(subsystem_t subsystem, unsigned level)
{
    level &= 15;
    if (subsystem == 0 || level == 0 || level > LL_TRACE)
        return 0;
    return subsystem * 16 + level;
}

handle_t is_logged(handle_t key) { return key ? is_logged(key / 16, key % 16) : 0; }

void vmessage(unsigned number, handle_t handle, const char* format, va_list args)
{
    if (!handle)
        return;
    std::string text;
    runtime::format(text, format, args);
    message_text(std::move(text), number, handle);
}

void message(handle_t handle, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vmessage(0, handle, format, args);
    va_end(args);
}

void message(unsigned number, handle_t handle, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vmessage(number, handle, format, args);
    va_end(args);
}

void message_text(std::string&& text, unsigned /*number*/, handle_t handle)
{
    if (!handle)
        return;
    std::fprintf(stderr, "%s\n", text.c_str());
}

void critical(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vmessage(0, SS_ALL * 16 + LL_CRIT, format, args);
    va_end(args);
}

}  // namespace runtime::logging
