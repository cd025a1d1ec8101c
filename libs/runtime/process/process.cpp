#include "runtime/process/process.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include "runtime/detail/decimal.hpp"
#include "runtime/errors/errno_guard.hpp"
#include "runtime/log/logging.hpp"
#include "runtime/platform/process_memory.hpp"
#include "runtime/errors/errno_text.hpp"
#include "runtime/process/inherited_fds.hpp"
#include "runtime/process/sync_children.hpp"
#include "runtime/system/retry_eintr.hpp"

extern char** environ;

namespace runtime::sysinfo {

std::string host_name()
{
    struct utsname u {};
    if (::uname(&u) != 0)
        return {};
    std::string name = u.nodename;
    for (char& c : name)
        if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r')
            c = '_';
    return name;
}

}  // namespace runtime::sysinfo

namespace runtime::process {

namespace {

constexpr size_t first_buffer = 2048;
constexpr size_t largest_buffer = 1048576;

bool parse_id(const std::string& text, uint32_t& id)
{
    uint64_t v = 0;
    if (!detail::parse_decimal(text, uint64_t{UINT32_MAX} + 1, v))
        return false;
    id = static_cast<uint32_t>(v);
    return true;
}

// Calls a *_r lookup, doubling its buffer while it answers ERANGE.
// `lookup(buffer, size)` returns the error number and sets whether found.
template <class Lookup>
void with_growing_buffer(Lookup lookup)
{
    for (size_t size = first_buffer; size <= largest_buffer; size *= 2) {
        auto buffer = std::make_unique<char[]>(size);
        if (lookup(buffer.get(), size) != ERANGE)
            return;
    }
}

// The passwd and group databases behind one lookup shape.
struct users_t {
    using entry_t = struct passwd;
    static int by_name(const char* n, entry_t* e, char* b, size_t s, entry_t** r) { return ::getpwnam_r(n, e, b, s, r); }
    static int by_id(uint32_t id, entry_t* e, char* b, size_t s, entry_t** r) { return ::getpwuid_r(id, e, b, s, r); }
    static uint32_t id(const entry_t& e) { return e.pw_uid; }
    static const char* name(const entry_t& e) { return e.pw_name; }
};

struct groups_t {
    using entry_t = struct group;
    static int by_name(const char* n, entry_t* e, char* b, size_t s, entry_t** r) { return ::getgrnam_r(n, e, b, s, r); }
    static int by_id(uint32_t id, entry_t* e, char* b, size_t s, entry_t** r) { return ::getgrgid_r(id, e, b, s, r); }
    static uint32_t id(const entry_t& e) { return e.gr_gid; }
    static const char* name(const entry_t& e) { return e.gr_name; }
};

template <class Db>
bool find_id(const std::string& name, uint32_t& id)
{
    bool found = false;
    with_growing_buffer([&](char* buf, size_t size) {
        typename Db::entry_t entry {};
        typename Db::entry_t* result = nullptr;
        const int rc = Db::by_name(name.c_str(), &entry, buf, size, &result);
        if (rc == 0 && result) {
            id = Db::id(*result);
            found = true;
        }
        return rc;
    });
    return found;
}

template <class Db>
bool find_name(uint32_t id, std::string& name)
{
    bool found = false;
    with_growing_buffer([&](char* buf, size_t size) {
        typename Db::entry_t entry {};
        typename Db::entry_t* result = nullptr;
        const int rc = Db::by_id(id, &entry, buf, size, &result);
        if (rc == 0 && result) {
            name = Db::name(*result);
            found = true;
        }
        return rc;
    });
    return found;
}

// The entry's name; the id in decimal when there is none.
template <class Db>
std::string name_of(uint32_t id)
{
    std::string name;
    return find_name<Db>(id, name) ? name : std::to_string(id);
}

// The last id looked up and its name; the lookup itself runs outside the lock.
struct name_cache_t {
    std::mutex lock;
    uint32_t id = UINT32_MAX;
    std::string name;

    void append(uint32_t wanted, std::string& out, std::string (*lookup)(uint32_t))
    {
        {
            std::lock_guard<std::mutex> guard(lock);
            if (id == wanted) {
                out += name;
                return;
            }
        }
        const std::string found = lookup(wanted);
        out += found;
        std::lock_guard<std::mutex> guard(lock);
        id = wanted;
        name = found;
    }
};

name_cache_t unx_sec_user;
name_cache_t unx_sec_group;

std::mutex signal_name_lock;

uint64_t to_ticks(const struct timeval& tv)
{
    return static_cast<uint64_t>(tv.tv_sec) * 100000000ULL + static_cast<uint64_t>(tv.tv_usec) * 100;
}

bool usage(struct rusage& ru)
{
    std::memset(&ru, 0, sizeof ru);
    return ::getrusage(RUSAGE_SELF, &ru) == 0;
}

void set(uint64_t* out, uint64_t value)
{
    if (out)
        *out = value;
}

void log_trace3_execution(const std::string& path, const std::vector<std::string>& args, bool synchronous)
{
    errno_guard_t guard;
    const auto h = logging::is_logged(logging::SS_RUNTIME, logging::LL_TRACE3);
    if (!h)
        return;
    std::string quoted;
    for (const auto& a : args) {
        if (!quoted.empty())
            quoted.push_back(' ');
        quoted += "'" + a + "'";
    }
    logging::message(h, " %synchronously executing '%s'%s%s", synchronous ? "S" : "As", path.c_str(),
                     args.empty() ? "" : " ", quoted.c_str());
}

// The child's environment: ours with LD_PRELOAD cleaned. Built before fork so
// that the child only closes descriptors and executes.
std::vector<std::string> child_environment()
{
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        if (std::strncmp(*e, "LD_PRELOAD=", 11) == 0) {
            std::string kept;
            if (cleaned_preload(*e + 11, kept))
                env.push_back("LD_PRELOAD=" + kept);
            continue;
        }
        env.emplace_back(*e);
    }
    return env;
}

std::vector<char*> pointers(std::vector<std::string>& texts)
{
    std::vector<char*> out;
    out.reserve(texts.size() + 1);
    for (auto& t : texts)
        out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

int wait_status(pid_t child)
{
    int status = 0;
    if (retry_eintr([&] { return ::waitpid(child, &status, 0); }) < 0)
        return errno == ECHILD ? 0 : -1;
    if (WIFEXITED(status)) {
        const int code = WEXITSTATUS(status);
        return code == 255 ? -1 : code;
    }
    if (WIFSIGNALED(status)) {
        if (WTERMSIG(status) == SIGKILL) {
            errno = ENOENT;
            return -1;
        }
        return -WTERMSIG(status);
    }
    return -1;
}

}  // namespace

bool user_id(const std::string& name, uint32_t& id)
{
    if (parse_id(name, id))
        return true;
    return find_id<users_t>(name, id);
}

bool group_id(const std::string& name, uint32_t& id)
{
    if (parse_id(name, id))
        return true;
    return find_id<groups_t>(name, id);
}

void append_user_name(uint32_t uid, std::string& out) { unx_sec_user.append(uid, out, name_of<users_t>); }

bool find_user_name(uint32_t uid, std::string& name) { return find_name<users_t>(uid, name); }

void append_group_name(uint32_t gid, std::string& out) { unx_sec_group.append(gid, out, name_of<groups_t>); }

void append_owner(uint32_t uid, uint32_t gid, std::string& out)
{
    append_user_name(uid, out);
    out.push_back(':');
    append_group_name(gid, out);
}

const char* signal_name(int signal)
{
    thread_local std::string copy;
    std::lock_guard<std::mutex> guard(signal_name_lock);
    const char* text = ::strsignal(signal);
    copy = text ? text : "";
    return copy.c_str();
}

void info(info_t& out)
{
    out = {};
    struct rusage ru;
    if (usage(ru)) {
        out.context_switches = ru.ru_nvcsw + ru.ru_nivcsw;
        out.page_faults = ru.ru_minflt + ru.ru_majflt;
    }
    platform::process_status_t status;
    if (platform::read_process_status(status)) {
        out.threads = status.threads;
        out.virtual_size = status.virtual_bytes;
        out.resident_size = status.resident_bytes;
        return;
    }
    errno_guard_t guard;
    const std::string reason = errno_text(guard.saved());
    if (const auto h = logging::is_logged(logging::SS_PROCESS, logging::LL_ERROR))
        logging::message(h, "Unable to get process info because of %s", reason.c_str());
}

void times(uint64_t* user_ticks, uint64_t* system_ticks)
{
    struct rusage ru;
    const bool ok = usage(ru);
    set(user_ticks, ok ? to_ticks(ru.ru_utime) : 0);
    set(system_ticks, ok ? to_ticks(ru.ru_stime) : 0);
}

void block_io(uint64_t* blocks_read, uint64_t* blocks_written)
{
    struct rusage ru;
    const bool ok = usage(ru);
    set(blocks_read, ok ? static_cast<uint64_t>(ru.ru_inblock) : 0);
    set(blocks_written, ok ? static_cast<uint64_t>(ru.ru_oublock) : 0);
}

void faults(uint64_t* minor, uint64_t* major, uint64_t* swaps)
{
    struct rusage ru;
    const bool ok = usage(ru);
    set(minor, ok ? static_cast<uint64_t>(ru.ru_minflt) : 0);
    set(major, ok ? static_cast<uint64_t>(ru.ru_majflt) : 0);
    set(swaps, ok ? static_cast<uint64_t>(ru.ru_nswap) : 0);
}

void thread_times(uint64_t* user_ticks, uint64_t* system_ticks)
{
    set(user_ticks, 0);
    set(system_ticks, 0);
}

void thread_block_io(uint64_t* blocks_read, uint64_t* blocks_written)
{
    set(blocks_read, 0);
    set(blocks_written, 0);
}

uint64_t open_descriptors()
{
    const int64_t n = platform::count_open_descriptors();
    return n > 0 ? static_cast<uint64_t>(n) : 0;
}

bool wait_fd(int fd, bool for_reading, int timeout_ms)
{
    struct pollfd p {};
    p.fd = fd;
    p.events = for_reading ? POLLIN : POLLOUT;
    // An invalid descriptor also makes poll answer 1; that is no readiness.
    return ::poll(&p, 1, timeout_ms) == 1 && !(p.revents & POLLNVAL);
}

bool enable_core_dumps()
{
    struct rlimit rl {};
    rl.rlim_cur = RLIM_INFINITY;
    rl.rlim_max = RLIM_INFINITY;
    return ::setrlimit(RLIMIT_CORE, &rl) == 0;
}

int execute(const std::string& path, const std::vector<std::string>& args, bool synchronous)
{
    std::vector<std::string> argv_texts;
    argv_texts.reserve(args.size() + 1);
    argv_texts.push_back(path);
    argv_texts.insert(argv_texts.end(), args.begin(), args.end());
    std::vector<char*> argv = pointers(argv_texts);
    std::vector<std::string> env_texts = child_environment();
    std::vector<char*> envp = pointers(env_texts);

    log_trace3_execution(path, args, synchronous);

    if (synchronous)
        sync_children_enter();
    sync_children_guard_t leave;
    if (!synchronous)
        leave.disarm();

    const pid_t child = ::fork();
    if (child == 0) {
        close_inherited_fds();
        ::execve(path.c_str(), argv.data(), envp.data());
        ::_exit(errno);
    }
    if (child < 0)
        return -1;
    if (!synchronous)
        return child;
    return wait_status(child);
}

std::vector<std::string> split_words(const std::string& text)
{
    std::vector<std::string> words;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(' ', start);
        if (end == std::string::npos)
            end = text.size();
        if (end > start)
            words.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return words;
}

bool cleaned_preload(const char* value, std::string& out)
{
    out = value ? value : "";
    if (!value || !std::strstr(value, "libzrv"))
        return value != nullptr;
    out.clear();
    const std::string all = value;
    size_t start = 0;
    while (start <= all.size()) {
        size_t end = all.find_first_of(" :", start);
        if (end == std::string::npos)
            end = all.size();
        const std::string entry = all.substr(start, end - start);
        if (!entry.empty() && entry.find("libzrv") == std::string::npos) {
            if (!out.empty())
                out.push_back(':');
            out += entry;
        }
        start = end + 1;
    }
    return !out.empty();
}

void clean_preload()
{
    const char* value = std::getenv("LD_PRELOAD");
    if (!value || !std::strstr(value, "libzrv"))
        return;
    std::string kept;
    if (cleaned_preload(value, kept))
        ::setenv("LD_PRELOAD", kept.c_str(), 1);
    else
        ::unsetenv("LD_PRELOAD");
}

}  // namespace runtime::process
