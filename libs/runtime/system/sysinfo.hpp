#pragma once
// What the process knows of its machine: the OS code and description, the
// executable's place, the companion probe's processor and hypervisor answers,
// load and memory figures, and the mounted device file systems.

#include <array>
#include <cstdint>
#include <list>
#include <string>

namespace runtime::logging {
using handle_t = uint32_t;
using subsystem_t = uint32_t;
}  // namespace runtime::logging

namespace runtime::sysinfo {

// OS code: bits 24-30 platform class (1 POSIX, 2 Windows); POSIX bits 16-23
// the system, Windows bits 16-19 the line and 20-23 the architecture; bits
// 8-15 version; bits 0-7 edition. Bit 31 is ignored.
struct ids_t {
    ids_t();

    uint32_t os;
    uint32_t os_extra;
    char description[512];  // "<sysname> <release> <machine>[; <last word of version>]"
    char short_id[128];     // "<system>-<machine>"
    char sysname[128];
    char machine[128];
};

// The process-wide record, built on first use.
const ids_t& ids();

std::string os_name(uint32_t code);

// The running executable's full path; "./zrv" when the system cannot say.
std::string executable_path();
std::string executable_dir();

// Silence limit of the probe, per byte (milliseconds). Tests shorten it.
extern int probe_silence_ms;

// Runs "zrvvmx" from `dir` (null or empty: the executable's directory) and
// appends its first output line to `cpu` and its second to `vm`. On failure
// both hold the failure text. Blocks while the probe runs.
void probe_machine(std::string& cpu, std::string& vm, const char* dir);
std::string vm_name(const char* dir);

// 1-, 5- and 15-minute load averages; -1.0 where unavailable.
std::array<double, 3> load_average();

// The NOTICE lines of the host report ("Runtime"), then the command line
// under `cmdline_subsystem`.
void report_host(const ids_t& ids, logging::subsystem_t cmdline_subsystem, int argc, char** argv,
                 const char* dir);
void report_load_memory(logging::handle_t log);

// The command-line text of the host report: arguments joined by blanks, those
// with a byte outside 0x21..0x7E in double quotes.
std::string command_line_text(int argc, char** argv);

// Snapshot of the mounted file systems whose source is a /dev/ device, in
// ascending byte order of mount point.
class mounts_t {
public:
    struct entry_t {
        std::string mount_point;  // UTF-8
        std::string device;       // UTF-8, begins with "/dev/"
        uint64_t total_kbytes = 0;
        uint64_t avail_kbytes = 0;  // available to unprivileged users
    };

    mounts_t();
    const std::list<entry_t>& entries() const { return entries_; }
    size_t count() const { return entries_.size(); }

private:
    std::list<entry_t> entries_;
};

}  // namespace runtime::sysinfo
