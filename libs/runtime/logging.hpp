#pragma once
// The runtime log: an enabled test for a (subsystem, level) pair, then a
// printf-style emit through the returned handle.
//
//   runtime::errno_guard_t guard;
//   if (auto h = runtime::logging::is_logged(runtime::logging::SS_FILESYS, runtime::logging::LL_ERROR))
//       runtime::logging::message(h, "cannot open %s", path);

#include <cstdarg>
#include <cstdint>
#include <string>

#include "runtime/exceptions.hpp"
#include "runtime/lstr.hpp"

namespace runtime::logging {

using subsystem_t = uint32_t;  // 1..511, 0 = none
using handle_t = uint32_t;     // subsystem * 16 + level when enabled, else 0

enum level_t : unsigned {
    LL_DISABLED = 0,
    LL_CRIT = 1,
    LL_ERROR = 2,
    LL_WARNING = 3,
    LL_NOTICE = 4,
    LL_INFO = 5,
    LL_TRACE = 6,
    LL_TRACE1 = 7,
    LL_TRACE2 = 8,
    LL_TRACE3 = 9,
    LL_DEBUG = 10,
    LL_DEBUG1 = 11,
    LL_DEBUG2 = 12,
    LL_DEBUG3 = 13,
};

// Subsystems of the runtime library, registered before main.
extern subsystem_t SS_ALL, SS_LOGGER, SS_RUNTIME, SS_DynaLIB, SS_FILESYS, SS_CACHE, SS_REGEXP,
    SS_PROCESS, SS_SVC, SS_ZLIB, SS_ZIP, SS_UNZIP, SS_ZrvArFS, SS_GOST, SS_GOST_PK, SS_GOST_X509,
    SS_GOST_VKO, SS_BROTLI, SS_ENVIRON;

subsystem_t register_subsystem(subsystem_t& out, const subsystem_t& parent, const lstr_t& name);

handle_t is_logged(subsystem_t subsystem, unsigned level);
handle_t is_logged(handle_t key);

void message(handle_t handle, const char* format, ...) ZV_PRINTF(2, 3);
void message(unsigned number, handle_t handle, const char* format, ...) ZV_PRINTF(3, 4);
void vmessage(unsigned number, handle_t handle, const char* format, va_list args) ZV_PRINTF(3, 0);
void message_text(std::string&& text, unsigned number, handle_t handle);
void critical(const char* format, ...) ZV_PRINTF(1, 2);

}  // namespace runtime::logging
