#include "runtime/debug/symbol_layout.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/errors/errno_text.hpp"
#include "runtime/system/retry_eintr.hpp"
#include "runtime/system/sysinfo.hpp"

namespace runtime::symbols {

namespace {

constexpr uint32_t marker = 0x316D7953;  // "Sym1"
constexpr uint64_t min_size = 44;
constexpr const char* file_name = "zrvlayout.sym";

uint32_t le32(const unsigned char* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

struct line_entry_t {
    uint32_t start, file, dir, line;
};
struct symbol_entry_t {
    uint32_t start, name;
};

bool file_exists(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

struct module_t {
    std::string name;
    uint32_t lines_offset = 0, lines_count = 0, symbols_offset = 0, symbols_count = 0;
};

// One loaded file. The module tables of one module at a time are read on
// demand under `tables_mutex`.
struct data_t {
    explicit data_t(std::string p) : path(std::move(p)) {}
    data_t(const data_t&) = delete;
    data_t& operator=(const data_t&) = delete;
    ~data_t() { close(); }

    std::string path;
    int fd = -1;
    std::string error = "still not opened";
    std::map<std::string, module_t> modules;
    uint64_t size = 0;
    struct timespec mtime {};

    std::mutex tables_mutex;
    const module_t* current = nullptr;
    std::vector<line_entry_t> lines;
    std::vector<symbol_entry_t> symbols;

    void close()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }

    // Reads exactly n bytes at `offset`; false with a reason otherwise.
    bool read_at(uint64_t offset, void* buffer, size_t n, std::string& reason) const
    {
        if (offset > size || n > size - offset) {
            reason = "the file ends before it";
            return false;
        }
        auto* p = static_cast<unsigned char*>(buffer);
        while (n > 0) {
            const ssize_t got = retry_eintr([&] { return ::pread(fd, p, n, static_cast<off_t>(offset)); });
            if (got <= 0) {
                reason = errno_text(got < 0 ? errno : EIO);
                return false;
            }
            p += got;
            n -= static_cast<size_t>(got);
            offset += static_cast<uint64_t>(got);
        }
        return true;
    }

    bool read_u32(uint64_t offset, uint32_t& value, std::string& reason) const
    {
        unsigned char b[4];
        if (!read_at(offset, b, 4, reason))
            return false;
        value = le32(b);
        return true;
    }

    bool read_string(uint64_t offset, std::string& out, std::string& reason) const
    {
        unsigned char b[2];
        if (!read_at(offset, b, 2, reason))
            return false;
        out.resize(size_t(b[0]) | size_t(b[1]) << 8);
        return read_at(offset + 2, out.data(), out.size(), reason);
    }

    void fail(const std::string& text)
    {
        error = text;
        close();
    }

    void fail_read(const std::string& item, uint64_t offset, const std::string& reason)
    {
        fail("unable to read " + item + " (offset " + std::to_string(offset) + ") because of " + reason);
    }

    // Fails the load unless bytes 0 to size - 33 hash to `stored`.
    bool digest_ok(const unsigned char* stored)
    {
        std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
            fail("invalid digest length");
            return false;
        }
        unsigned char chunk[8192];
        const uint64_t end = size - 32;
        for (uint64_t at = 0; at < end;) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(sizeof chunk, end - at));
            std::string why;
            if (!read_at(at, chunk, n, why)) {
                fail_read("content", at, why);
                return false;
            }
            EVP_DigestUpdate(ctx.get(), chunk, n);
            at += n;
        }
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(ctx.get(), digest, &length);
        if (length != 32) {
            fail("invalid digest length");
            return false;
        }
        if (std::memcmp(digest, stored, 32) != 0) {
            fail("invalid digest");
            return false;
        }
        return true;
    }

    void load()
    {
        modules.clear();
        error.clear();
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return fail(errno_text(errno));
        struct stat st {};
        if (::fstat(fd, &st) != 0)
            return fail(errno_text(errno));
        size = static_cast<uint64_t>(st.st_size);
        mtime = st.st_mtim;
        if (size < min_size)
            return fail("too short file");

        std::string reason;
        uint32_t value = 0;
        if (!read_u32(0, value, reason))
            return fail_read("marker", 0, reason);
        if (value != marker)
            return fail("invalid marker");
        unsigned char stored[32];
        if (!read_at(size - 32, stored, 32, reason))
            return fail_read("hash", size - 32, reason);
        if (!digest_ok(stored))
            return;

        uint32_t list = 0;
        if (!read_u32(size - 36, list, reason))
            return fail_read("modules list offset", size - 36, reason);
        if (list == 0)
            return fail("invalid modules count");
        uint32_t count = 0;
        if (!read_u32(list, count, reason))
            return fail_read("modules list size", list, reason);
        // The count is checked against the file before anything is reserved.
        const uint64_t bytes = uint64_t(count) * 12;
        if (bytes > size) {
            return fail_read("modules list", uint64_t(list) + 4, "the file ends before it");
        }
        std::vector<unsigned char> entries(bytes);
        if (!read_at(uint64_t(list) + 4, entries.data(), entries.size(), reason))
            return fail_read("modules list", uint64_t(list) + 4, reason);

        for (uint32_t i = 0; i < count; ++i) {
            const unsigned char* e = entries.data() + 12 * i;
            const uint32_t name_offset = le32(e), lines_offset = le32(e + 4), symbols_offset = le32(e + 8);
            module_t m;
            unsigned char len[2];
            if (!read_at(name_offset, len, 2, reason))
                return fail_read("module name length", name_offset, reason);
            m.name.resize(size_t(len[0]) | size_t(len[1]) << 8);
            if (!read_at(uint64_t(name_offset) + 2, m.name.data(), m.name.size(), reason))
                return fail_read("module name", uint64_t(name_offset) + 2, reason);
            if (!read_u32(lines_offset, m.lines_count, reason))
                return fail_read("module '" + m.name + "' lines number", lines_offset, reason);
            if (!read_u32(symbols_offset, m.symbols_count, reason))
                return fail_read("module '" + m.name + "' symbols number", symbols_offset, reason);
            m.lines_offset = lines_offset + 4;
            m.symbols_offset = symbols_offset + 4;
            modules.emplace(m.name, m);
        }
    }

    // Only the symbols table's text is set off from what went before.
    void table_error(const std::string& what, uint64_t offset, const std::string& reason, bool separated)
    {
        if (separated && !error.empty())
            error += "; ";
        error += "unable to read module " + current->name + what + " (offset " + std::to_string(offset) +
                 ") because of " + reason;
    }

    template <class E>
    void read_table(std::vector<E>& table, uint32_t offset, uint32_t count, const char* what, bool separated)
    {
        table.clear();
        const uint64_t bytes = uint64_t(count) * sizeof(E);
        std::string reason;
        std::vector<unsigned char> raw;
        if (bytes <= size)
            raw.resize(bytes);
        if (bytes > size || !read_at(offset, raw.data(), raw.size(), reason))
            return table_error(what, offset, bytes > size ? "the file ends before it" : reason, separated);
        table.resize(count);
        for (uint32_t i = 0; i < count; ++i) {
            uint32_t* fields = reinterpret_cast<uint32_t*>(&table[i]);
            for (size_t f = 0; f < sizeof(E) / 4; ++f)
                fields[f] = le32(raw.data() + i * sizeof(E) + 4 * f);
        }
    }

    void make_current(const module_t& m)
    {
        if (current == &m)
            return;
        current = &m;
        read_table(lines, m.lines_offset, m.lines_count, " lines", false);
        read_table(symbols, m.symbols_offset, m.symbols_count, " symbols", true);
    }

    // Entries [first, it) sharing the start of the entry just before `it`.
    template <class E>
    static typename std::vector<E>::const_iterator run_before(const std::vector<E>& table,
                                                             typename std::vector<E>::const_iterator it)
    {
        auto first = it - 1;
        while (first != table.begin() && (first - 1)->start == (it - 1)->start)
            --first;
        return first;
    }

    std::optional<lookup_t> find(uint64_t offset, const module_t& m)
    {
        std::lock_guard<std::mutex> lock(tables_mutex);
        make_current(m);
        lookup_t answer;
        std::string reason;
        auto by_start = [](uint64_t o, const auto& e) { return o < e.start; };

        auto line = std::upper_bound(lines.cbegin(), lines.cend(), offset, by_start);
        if (line != lines.cbegin() && line != lines.cend()) {
            for (auto e = run_before(lines, line); e != line; ++e) {
                std::string file, dir;
                if (!read_string(e->file, file, reason) || !read_string(e->dir, dir, reason))
                    continue;
                answer.lines.push_back({dir + "/" + file, e->start, e->line});
            }
        }
        auto symbol = std::upper_bound(symbols.cbegin(), symbols.cend(), offset, by_start);
        if (symbol != symbols.cbegin()) {
            for (auto e = run_before(symbols, symbol); e != symbol; ++e) {
                std::string name;
                if (!read_string(e->name, name, reason))
                    break;
                answer.symbols.push_back({std::move(name), e->start});
            }
        }
        if (answer.lines.empty() && answer.symbols.empty())
            return std::nullopt;
        return answer;
    }
};

class collection::impl {
public:
    explicit impl(std::string p) : path(std::move(p)) {}

    std::shared_ptr<data_t> current()
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (data && data->fd >= 0) {
            struct stat st {};
            if (::stat(path.c_str(), &st) == 0 && st.st_mtim.tv_sec == data->mtime.tv_sec &&
                st.st_mtim.tv_nsec == data->mtime.tv_nsec)
                return data;
        }
        // Readers of the old object keep it alive through their references.
        auto fresh = std::make_shared<data_t>(path);
        fresh->load();
        data = std::move(fresh);
        return data;
    }

    std::mutex mutex;
    std::string path;
    std::shared_ptr<data_t> data;
};

collection::collection(const std::string* path) : path_(path ? *path : std::string()) {}

collection::~collection() { delete impl_.load(); }

collection::impl& collection::get()
{
    impl* p = impl_.load(std::memory_order_acquire);
    if (p)
        return *p;
    std::string chosen = path_;
    if (chosen.empty()) {
        chosen = std::string("/usr/local/zrvcs/bin/") + file_name;
        if (!file_exists(chosen)) {
            chosen = runtime::sysinfo::executable_dir();
            if (!chosen.empty() && chosen.back() != '/')
                chosen.push_back('/');
            chosen += file_name;
        }
    }
    auto* made = new impl(chosen);
    if (impl_.compare_exchange_strong(p, made, std::memory_order_acq_rel))
        return *made;
    delete made;
    return *p;
}

std::optional<lookup_t> collection::find(uintptr_t address, const char* module_name, uintptr_t module_base)
{
    auto data = get().current();
    if (!module_name || !*module_name)
        return std::nullopt;
    auto m = data->modules.find(module_name);
    if (m == data->modules.end())
        return std::nullopt;
    return data->find(uint64_t(address - module_base), m->second);
}

std::string collection::file_path() { return get().current()->path; }
bool collection::is_open() { return get().current()->fd >= 0; }
uint64_t collection::file_size() { return get().current()->size; }
size_t collection::modules_count() { return get().current()->modules.size(); }

std::string collection::error_text()
{
    auto data = get().current();
    std::lock_guard<std::mutex> lock(data->tables_mutex);
    return data->error;
}

void collection::walk_modules(const std::function<void(const module_info_t&)>& fn)
{
    auto data = get().current();
    for (const auto& [name, m] : data->modules)
        fn({name, m.lines_offset, m.lines_count, m.symbols_offset, m.symbols_count});
}

template <class Fn>
void for_modules(data_t& data, const char* module, Fn&& fn)
{
    std::lock_guard<std::mutex> lock(data.tables_mutex);
    for (const auto& [name, m] : data.modules)
        if (!module || name == module) {
            data.make_current(m);
            fn(name);
        }
}

void collection::walk_symbols(const std::function<void(const std::string&, const lookup_t::symbol_t&)>& fn,
                              const char* module)
{
    auto data = get().current();
    for_modules(*data, module, [&](const std::string& name) {
        std::string reason;
        for (const auto& e : data->symbols) {
            lookup_t::symbol_t symbol{std::string(), e.start};
            if (data->read_string(e.name, symbol.name, reason))
                fn(name, symbol);
        }
    });
}

void collection::walk_lines(const std::function<void(const std::string&, const lookup_t::line_t&)>& fn,
                            const char* module)
{
    auto data = get().current();
    for_modules(*data, module, [&](const std::string& name) {
        std::string reason, file, dir;
        for (const auto& e : data->lines)
            if (data->read_string(e.file, file, reason) && data->read_string(e.dir, dir, reason))
                fn(name, lookup_t::line_t{dir + "/" + file, e.start, e.line});
    });
}

collection& process_symbols()
{
    static collection instance;
    return instance;
}

}  // namespace runtime::symbols
