#include "runtime/debug/alloc.hpp"

#include <cerrno>
#include <cstring>
#include <string>

#include <dlfcn.h>
#include <malloc.h>

#include "runtime/errors/errno_guard.hpp"
#include "runtime/debug/monitoring.hpp"

namespace runtime::alloc {

namespace {

using stat_fn = uint64_t (*)();

template <class F>
F lookup(const char* name)
{
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

// The allocator library's own, else the system's.
size_t (*usable_size_hook())(void*)
{
    if (auto own = lookup<size_t (*)(void*)>("zarvo_malloc_usable_size"))
        return own;
    if (auto system = lookup<size_t (*)(void*)>("malloc_usable_size"))
        return system;
    return &::malloc_usable_size;
}

struct hooks_t {
    size_t (*usable_size)(void*) = usable_size_hook();
    void (*stats_print)(write_cb_t, void*, const char*) =
        lookup<void (*)(write_cb_t, void*, const char*)>("zarvo_malloc_stats_print");
    int (*mallctl)(const char*, void*, size_t*, void*, size_t) =
        lookup<int (*)(const char*, void*, size_t*, void*, size_t)>("zarvo_mallctl");
    void (*set_flag)(bool*) = lookup<void (*)(bool*)>("zarvo_alloc_stat_enabled_ptr_set");
    stat_fn malloc_calls = lookup<stat_fn>("zarvo_alloc_stat_malloc_calls");
    stat_fn malloc_size = lookup<stat_fn>("zarvo_alloc_stat_malloc_size");
    stat_fn malloc_time = lookup<stat_fn>("zarvo_alloc_stat_malloc_time");
    stat_fn realloc_calls = lookup<stat_fn>("zarvo_alloc_stat_realloc_calls");
    stat_fn realloc_time = lookup<stat_fn>("zarvo_alloc_stat_realloc_time");
    stat_fn memalign_calls = lookup<stat_fn>("zarvo_alloc_stat_memalign_calls");
    stat_fn memalign_size = lookup<stat_fn>("zarvo_alloc_stat_memalign_size");
    stat_fn memalign_time = lookup<stat_fn>("zarvo_alloc_stat_memalign_time");
    stat_fn free_calls = lookup<stat_fn>("zarvo_alloc_stat_free_calls");
    stat_fn free_size = lookup<stat_fn>("zarvo_alloc_stat_free_size");
    stat_fn free_time = lookup<stat_fn>("zarvo_alloc_stat_free_time");
};

const hooks_t& hooks()
{
    static const hooks_t h;
    return h;
}

}  // namespace

void lookup_hooks() { hooks(); }

namespace {

uint64_t call(stat_fn f) { return f ? f() : 0; }

struct line_writer_t {
    logging::handle_t handle;
};

// Splits each text at line feeds and logs every piece.
void write_lines(void* opaque, const char* text)
{
    const auto* w = static_cast<const line_writer_t*>(opaque);
    const char* p = text;
    while (p && *p) {
        const char* nl = std::strchr(p, '\n');
        const size_t n = nl ? static_cast<size_t>(nl - p) : std::strlen(p);
        logging::message(w->handle, "%.*s", static_cast<int>(n), p);
        p = nl ? nl + 1 : p + n;
    }
}

}  // namespace

size_t usable_size(void* block) { return block ? hooks().usable_size(block) : 0; }

void stats_print(write_cb_t write, void* opaque, const char* options)
{
    if (hooks().stats_print)
        hooks().stats_print(write, opaque, options);
}

int ctl(const char* name, void* old_value, size_t* old_length, void* new_value, size_t new_length)
{
    return hooks().mallctl ? hooks().mallctl(name, old_value, old_length, new_value, new_length) : EFAULT;
}

void set_stat_flag(bool* flag)
{
    if (hooks().set_flag)
        hooks().set_flag(flag);
}

uint64_t stat_malloc_calls() { return call(hooks().malloc_calls); }
uint64_t stat_malloc_size() { return call(hooks().malloc_size); }
uint64_t stat_malloc_time() { return call(hooks().malloc_time); }
uint64_t stat_realloc_calls() { return call(hooks().realloc_calls); }
uint64_t stat_realloc_time() { return call(hooks().realloc_time); }
uint64_t stat_memalign_calls() { return call(hooks().memalign_calls); }
uint64_t stat_memalign_size() { return call(hooks().memalign_size); }
uint64_t stat_memalign_time() { return call(hooks().memalign_time); }
uint64_t stat_free_calls() { return call(hooks().free_calls); }
uint64_t stat_free_size() { return call(hooks().free_size); }
uint64_t stat_free_time() { return call(hooks().free_time); }

bool share_monitoring_flag()
{
    set_stat_flag(&monitoring::stat::enabled_s_);
    return true;
}

void log_version()
{
    const char* version = nullptr;
    size_t length = sizeof version;
    if (ctl("version", &version, &length, nullptr, 0) != 0 || !version)
        version = "0.0";
    errno_guard_t guard;
    if (const auto h = logging::is_logged(logging::SS_PROCESS, logging::LL_INFO))
        logging::message(h, "Using malloc library V%s", version);
}

void print_stats(logging::handle_t handle)
{
    if (!handle)
        return;
    line_writer_t writer{handle};
    stats_print(write_lines, &writer, "");
}

}  // namespace runtime::alloc
