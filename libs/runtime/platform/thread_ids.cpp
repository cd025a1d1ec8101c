#include "runtime/platform/thread_ids.hpp"

#include <pthread.h>
#include <unistd.h>

namespace runtime::platform {

uint32_t process_id() { return static_cast<uint32_t>(::getpid()); }

uint32_t current_thread_id() { return static_cast<uint32_t>(::gettid()); }

bool set_current_thread_name(const std::string& name) noexcept
{
    char cut[thread_name_max + 1] = {};
    name.copy(cut, thread_name_max);
    return ::pthread_setname_np(::pthread_self(), cut) == 0;
}

}  // namespace runtime::platform
