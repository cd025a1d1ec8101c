#include "frame/main/start_signals.hpp"

#include <csignal>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// The kernel's form of a signal set, signal n at bit n - 1. The entry runs
// before any library is initialised (the sanitizers' interceptors of the C
// library's signal-set calls among them), so it makes the system call itself.
using kernel_sigset_t = unsigned long;

constexpr kernel_sigset_t bit(int signal) { return kernel_sigset_t(1) << (signal - 1); }

constexpr kernel_sigset_t start_signals = bit(SIGTERM) | bit(SIGINT) | bit(SIGHUP);
kernel_sigset_t start_mask = 0;

void block_start_signals(int, char**, char**)
{
    ::syscall(SYS_rt_sigprocmask, SIG_BLOCK, &start_signals, &start_mask, sizeof(kernel_sigset_t));
}

// Only an executable has this array; the agent's own sources are linked
// whole, so the entry is never dropped as an unused archive member.
[[gnu::used, gnu::section(".preinit_array")]] void (*const block_at_start)(int, char**,
                                                                           char**) = &block_start_signals;

}  // namespace

void release_start_signals()
{
    const kernel_sigset_t mask = start_mask & ~start_signals;
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &mask, nullptr, sizeof(kernel_sigset_t));
}
