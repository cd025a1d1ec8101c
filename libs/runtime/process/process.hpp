#pragma once
// Process-level services: host name, user and group names with one-entry
// caches, signal names, resource figures, a descriptor wait, core dumps and
// the child start.

#include <cstdint>
#include <string>
#include <vector>

namespace runtime::sysinfo {

// The node name with every whitespace character replaced by '_'.
std::string host_name();

}  // namespace runtime::sysinfo

namespace runtime::process {

// A decimal id is taken as it is; other texts are looked up in the system
// database. False when no entry exists.
bool user_id(const std::string& name, uint32_t& id);
bool group_id(const std::string& name, uint32_t& id);
// Appends the name, or the id in decimal when the database has no entry.
void append_user_name(uint32_t uid, std::string& out);
void append_group_name(uint32_t gid, std::string& out);
// The database's name of `uid`; false, `name` unchanged, when it has none.
bool find_user_name(uint32_t uid, std::string& name);
// "user:group".
void append_owner(uint32_t uid, uint32_t gid, std::string& out);

// The system's description of a signal (valid until the thread asks again).
const char* signal_name(int signal);

struct info_t {
    int64_t threads = 0;
    int64_t virtual_size = 0;   // bytes
    int64_t resident_size = 0;  // bytes
    int64_t context_switches = 0;
    int64_t page_faults = 0;
};

// Zeroes when unavailable; logs an error when the process record is unreadable.
void info(info_t& out);
// Null outputs are skipped; figures are zero when the system does not answer.
void times(uint64_t* user_ticks, uint64_t* system_ticks);
void block_io(uint64_t* blocks_read, uint64_t* blocks_written);
void faults(uint64_t* minor, uint64_t* major, uint64_t* swaps);
// Zeroes: no per-thread usage is read on this platform.
void thread_times(uint64_t* user_ticks, uint64_t* system_ticks);
void thread_block_io(uint64_t* blocks_read, uint64_t* blocks_written);
uint64_t open_descriptors();

// True when `fd` became ready within the timeout (time-out, error and
// interruption give false).
bool wait_fd(int fd, bool for_reading, int timeout_ms);

bool enable_core_dumps();

// Runs `path` with `args` in a child that keeps only descriptors 0, 1, 2 and
// has the runtime's preload libraries taken out of LD_PRELOAD.
// Asynchronous: the child's pid, or -1 when fork fails. Synchronous: the exit
// status (255 gives -1), minus the signal that ended the child (SIGKILL: -1
// with errno ENOENT), -1 for a stop or a failed wait, 0 when the child was
// already reaped elsewhere.
int execute(const std::string& path, const std::vector<std::string>& args, bool synchronous);

std::vector<std::string> split_words(const std::string& text);

// LD_PRELOAD without its "libzrv" entries (removed when none is left).
void clean_preload();
// The value clean_preload would leave; false when the variable would go.
bool cleaned_preload(const char* value, std::string& out);

}  // namespace runtime::process
