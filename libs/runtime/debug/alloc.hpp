#pragma once
// Optional hooks into the product's allocator library, looked up once by name
// in the next-object scope. Without the library every wrapper takes its
// fallback.

#include <cstddef>
#include <cstdint>

#include "runtime/log/logging.hpp"

namespace runtime::alloc {

using write_cb_t = void (*)(void* opaque, const char* text);

// Looks the hooks up by name in the objects loaded after the program
// (start-up); absent ones keep their fallbacks.
void lookup_hooks();

size_t usable_size(void* block);  // the system's malloc_usable_size; 0 for null
void stats_print(write_cb_t write, void* opaque, const char* options);        // nothing
int ctl(const char* name, void* old_value, size_t* old_length, void* new_value, size_t new_length);  // EFAULT
void set_stat_flag(bool* flag);                                               // nothing

uint64_t stat_malloc_calls();
uint64_t stat_malloc_size();
uint64_t stat_malloc_time();
uint64_t stat_realloc_calls();
uint64_t stat_realloc_time();
uint64_t stat_memalign_calls();
uint64_t stat_memalign_size();
uint64_t stat_memalign_time();
uint64_t stat_free_calls();
uint64_t stat_free_size();
uint64_t stat_free_time();

// Hands the measuring switch to the allocator library; returns true.
bool share_monitoring_flag();
// Logs "Using malloc library V<version>" ("0.0" without the library).
void log_version();
// Logs the library's statistics through `handle`, one record per line.
void print_stats(logging::handle_t handle);

}  // namespace runtime::alloc
