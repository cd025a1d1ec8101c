#include "runtime/process/sync_children.hpp"

#include <csignal>
#include <unistd.h>

namespace runtime::process {

void sync_children_enter() { sync_children.fetch_add(1); }

void sync_children_leave()
{
    if (sync_children.fetch_sub(1) == 1)
        ::kill(::getpid(), SIGCHLD);
}

bool no_sync_children() { return sync_children.load() == 0; }

sync_children_guard_t::~sync_children_guard_t()
{
    if (armed_) {
        armed_ = false;
        sync_children_leave();
    }
}

}  // namespace runtime::process
