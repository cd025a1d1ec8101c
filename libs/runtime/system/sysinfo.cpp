#include "runtime/system/sysinfo.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include "runtime/system/retry_eintr.hpp"
#include "runtime/unicode/charset.hpp"
#include "runtime/time/durations.hpp"
#include "runtime/errors/errno_guard.hpp"
#include "runtime/errors/exception_log.hpp"
#include "runtime/errors/errno_text.hpp"
#include "runtime/text/format.hpp"
#include "runtime/log/logging.hpp"
#include "runtime/threads/lwp.hpp"
#include "runtime/files/path_parts.hpp"
#include "runtime/platform/executable_path.hpp"
#include "runtime/platform/mount_table.hpp"
#include "runtime/platform/system_memory.hpp"
#include "runtime/process/process.hpp"
#include "runtime/time/time_units.hpp"

namespace runtime::sysinfo {

namespace {

// This build runs on Linux: the POSIX family's Linux code and short name.
constexpr uint32_t this_os = 0x01010000;
constexpr const char* this_short_id = "linux";

template <size_t N>
void copy_text(char (&field)[N], const char* text)
{
    std::snprintf(field, N, "%s", text);
}

template <size_t N>
void append_text(char (&field)[N], const char* text)
{
    const size_t used = std::strlen(field);
    std::snprintf(field + used, N - used, "%s", text);
}

}  // namespace

ids_t::ids_t() : os(this_os), os_extra(0), description{}, short_id{}, sysname{}, machine{}
{
    copy_text(machine, "i386");
    copy_text(short_id, this_short_id);
    struct utsname u {};
    if (::uname(&u) != 0)
        return;
    append_text(short_id, "-");
    copy_text(description, u.sysname);
    append_text(description, " ");
    append_text(description, u.release);
    append_text(description, " ");
    append_text(description, u.machine);
    copy_text(sysname, u.sysname);
    append_text(short_id, u.machine);
    copy_text(machine, u.machine);
    if (const char* blank = std::strrchr(u.version, ' ')) {
        append_text(description, "; ");
        append_text(description, blank + 1);
    }
}

const ids_t& ids()
{
    static const ids_t record;
    return record;
}

std::string executable_path()
{
    std::string path = platform::read_executable_path();
    return path.empty() ? "./zrv" : path;
}

std::string executable_dir()
{
    const std::string path = executable_path();
    return runtime::path::parts_t(lstr_t(path.data(), path.size())).dir();
}

int probe_silence_ms = 30000;

namespace {

// Starts `path` with its standard output and error on a pipe; the read end, or -1.
int start_probe(const std::string& path, pid_t& pid)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return -1;
    pid = ::fork();
    if (pid < 0) {
        const int e = errno;
        ::close(fds[0]);
        ::close(fds[1]);
        errno = e;
        return -1;
    }
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDONLY);
        if (null >= 0)
            ::dup2(null, 0);
        ::dup2(fds[1], 1);
        ::dup2(fds[1], 2);
        ::close_range(3, ~0u, 0);
        char* const argv[] = {const_cast<char*>(path.c_str()), nullptr};
        ::execv(path.c_str(), argv);
        ::_exit(127);
    }
    ::close(fds[1]);
    return fds[0];
}

// A probe that stays silent past the limit is killed, so the caller never
// waits on it beyond the limit.
void finish_probe(int fd, pid_t pid, bool stopped_early)
{
    ::close(fd);
    if (stopped_early)
        ::kill(pid, SIGKILL);
    int status;
    retry_eintr([&] { return ::waitpid(pid, &status, 0); });
}

void probe_failed(std::string& cpu, std::string& vm, const std::string& path, const char* reason)
{
    const int e = errno;
    cpu.append("unable to execute \"").append(path).append("\" because of unable to ").append(reason);
    cpu.append(" because of ").append(errno_text(e));
    vm = cpu;
}

}  // namespace

void probe_machine(std::string& cpu, std::string& vm, const char* dir)
{
    std::string where;
    if (dir && *dir)
        where = dir;
    else {
        const std::string exe = executable_path();
        where = exe.empty() ? std::string() : executable_dir();
    }
    if (where.empty())
        where = "./";
    if (where.back() != '/')
        where.push_back('/');
    const std::string path = where + "zrvvmx";

    // Only an absolute path is run: never a probe from the working directory.
    int rc = -1;
    if (path[0] == '/') {
        rc = retry_eintr([&] { return ::access(path.c_str(), F_OK); });
    } else {
        errno = ENOENT;
    }
    if (rc != 0)
        return probe_failed(cpu, vm, path, "find file");
    pid_t pid = -1;
    const int fd = start_probe(path, pid);
    if (fd < 0)
        return probe_failed(cpu, vm, path, "create process");

    std::string* line = &cpu;
    bool complete = false;
    for (;;) {
        if (!runtime::process::wait_fd(fd, true, probe_silence_ms))
            break;
        unsigned char byte;
        const ssize_t n = retry_eintr([&] { return ::read(fd, &byte, 1); });
        if (n != 1) {
            complete = n == 0;
            break;
        }
        if (byte == 0xFF)
            break;
        if (byte == '\r')
            continue;
        if (byte == '\n') {
            if (line == &vm)
                break;
            line = &vm;
            continue;
        }
        line->push_back(static_cast<char>(byte));
    }
    finish_probe(fd, pid, !complete);
}

std::string vm_name(const char* dir)
{
    std::string cpu, vm;
    probe_machine(cpu, vm, dir);
    return vm;
}

std::array<double, 3> load_average()
{
    std::array<double, 3> out{-1.0, -1.0, -1.0};
    double figures[3];
    const int n = ::getloadavg(figures, 3);
    for (int i = 0; i < n && i < 3; ++i)
        out[static_cast<size_t>(i)] = figures[i];
    return out;
}

std::string command_line_text(int argc, char** argv)
{
    std::string text;
    for (int i = 0; i < argc; ++i) {
        const char* arg = argv[i] ? argv[i] : "";
        if (!text.empty())
            text.push_back(' ');
        const bool plain = std::all_of(arg, arg + std::strlen(arg), [](char c) {
            return static_cast<unsigned char>(c) >= 0x21 && static_cast<unsigned char>(c) <= 0x7E;
        });
        if (plain)
            text.append(arg);
        else
            text.append("\"").append(arg).append("\"");
    }
    return text;
}

void report_host(const ids_t& record, logging::subsystem_t cmdline_subsystem, int argc, char** argv,
                 const char* dir)
{
    runtime::errno_guard_t guard;
    if (auto h = logging::is_logged(logging::SS_RUNTIME, logging::LL_NOTICE)) {
        std::string account;
        runtime::process::append_owner(::geteuid(), ::getegid(), account);
        std::string cpu, vm;
        probe_machine(cpu, vm, dir);
        const bool guest = !vm.empty();
        logging::message(h, "Running at \"%s\" %s%s%s under \"%s\" operating system", host_name().c_str(),
                         guest ? "\"" : "", guest ? vm.c_str() : "", guest ? "\" guest" : "computer",
                         record.description);
        if (!cpu.empty())
            logging::message(h, "CPU features are \"%s\"", cpu.c_str());
        logging::message(h, "Running under \"%s\" account", account.c_str());
        runtime::lwp::report_stack_size(h);
        report_load_memory(h);
    }
    if (auto h = logging::is_logged(cmdline_subsystem, logging::LL_NOTICE))
        logging::message(h, "Using command line: %s", command_line_text(argc, argv).c_str());
}

void report_load_memory(logging::handle_t log)
{
    runtime::errno_guard_t guard;
    int64_t boot = 0;
    if (platform::read_boot_time(boot)) {
        int64_t ticks = 0;
        runtime::time::units_to_ticks(ticks, static_cast<int64_t>(std::time(nullptr)) - boot, 0);
        std::string uptime;
        runtime::uptime_text(ticks, uptime);
        const auto load = load_average();
        const std::string averages = runtime::format("%.02f %.02f %.02f", load[0], load[1], load[2]);
        logging::message(log, "System uptime is %s, load average: %s", uptime.c_str(), averages.c_str());
    }
    uint32_t page = 4096;
    platform::read_page_size(page);
    platform::vm_totals_t vm;
    if (!platform::read_vm_totals(vm, page))
        return;
    auto mb = [page](int64_t pages) {
        return static_cast<unsigned long long>(static_cast<uint64_t>(pages * int64_t(int32_t(page))) >> 20);
    };
    const long phys = ::sysconf(_SC_PHYS_PAGES);
    logging::message(log,
                     "Physical memory: %lluMB total, %lluMB in use, %lluMB free, %lluMB active, %lluMB shared, "
                     "%lluMB shared active",
                     mb(phys > 0 ? phys : 0), mb(vm.t_rm), mb(vm.t_free), mb(vm.t_arm), mb(vm.t_rmshr),
                     mb(vm.t_armshr));
    logging::message(log, "Virtual memory: %lluMB total, %lluMB active, %lluMB shared, %lluMB shared active",
                     mb(vm.t_vm), mb(vm.t_avm), mb(vm.t_vmshr), mb(vm.t_avmshr));
}

mounts_t::mounts_t()
{
    std::vector<platform::mount_record_t> records;
    if (!platform::read_mount_table(records, "/dev/") || records.empty())
        return;
    try {
        for (const auto& r : records) {
            if (r.source.compare(0, 5, "/dev/") != 0 || r.mount_point.empty())
                continue;
            entry_t e;
            e.mount_point = unicode::local::native_to_utf8(r.mount_point);
            e.device = unicode::local::native_to_utf8(r.source);
            e.total_kbytes = (r.blocks * r.block_size) >> 10;
            e.avail_kbytes = (r.bavail * r.block_size) >> 10;
            entries_.push_back(std::move(e));
        }
    } catch (const std::exception& e) {
        runtime::errno_guard_t guard;
        exceptions::log_exception(0, logging::SS_FILESYS, "Unable to enumerate filesystems/volumes because of %s", &e);
        return;
    } catch (...) {
        runtime::errno_guard_t guard;
        exceptions::log_exception(0, logging::SS_FILESYS, "Unable to enumerate filesystems/volumes because of %s",
                                  nullptr);
        return;
    }
    entries_.sort([](const entry_t& a, const entry_t& b) { return a.mount_point < b.mount_point; });
}

}  // namespace runtime::sysinfo
