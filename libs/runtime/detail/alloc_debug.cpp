#include "runtime/detail/alloc_debug.hpp"

#include <string>

#include "runtime/debug/alloc.hpp"
#include "runtime/errors/errno_guard.hpp"
#include "runtime/text/hex.hpp"
#include "runtime/text/numbers.hpp"

namespace runtime::detail::alloc_debug {

namespace {

std::string grouped(uint64_t value) { return runtime::to_grouped_string(value, 11, ' '); }

// "<owner> <action> <block> <bytes>B" at DEBUG.
void log_block(logging::subsystem_t subsystem, const char* action, const void* owner, const void* block, uint64_t bytes)
{
    errno_guard_t guard;
    if (auto h = logging::is_logged(subsystem, logging::LL_DEBUG))
        logging::message(h, "%s %s %s %sB", hex_text(owner).c_str(), action, hex_text(block).c_str(),
                         grouped(bytes).c_str());
}

}  // namespace

void on_alloc(logging::subsystem_t subsystem, const void* owner, void* block, uint32_t& current, uint32_t& peak)
{
    const size_t usable = block ? runtime::alloc::usable_size(block) : 0;
    log_block(subsystem, "allc", owner, block, usable);
    current += static_cast<uint32_t>(usable);
    if (current > peak)
        peak = current;
}

void on_free(logging::subsystem_t subsystem, const void* owner, void* block, uint32_t& current)
{
    const size_t usable = block ? runtime::alloc::usable_size(block) : 0;
    log_block(subsystem, "free", owner, block, usable);
    current -= static_cast<uint32_t>(usable);
}

void log_peak(logging::subsystem_t subsystem, const void* owner, uint32_t peak, uint32_t current)
{
    errno_guard_t guard;
    if (auto h = logging::is_logged(subsystem, logging::LL_ERROR))
        logging::message(h, "%s maxmem %sB (%sB now)", hex_text(owner).c_str(), grouped(peak).c_str(),
                         grouped(current).c_str());
}

}  // namespace runtime::detail::alloc_debug
