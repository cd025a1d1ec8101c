#pragma once
// runtime::symbols::collection: reader of the symbol layout file
// ("zrvlayout.sym"), which maps code offsets of the product's modules to
// function names and source lines.
//
// File form (little-endian, absolute offsets): "Sym1" at 0; at size - 36 the
// offset M of the modules list; at size - 32 the SHA-256 of everything before
// it. At M: count N, then N entries {name, lines table, symbols table}.
// Strings: 16-bit length, bytes. Lines table: count, entries {start, file,
// directory, line}; symbols table: count, entries {start, name}; both sorted
// by start (offset from the module's load address).
//
// The file is reloaded when its modification time changes; a failed load is
// retried on the next use. Thread-safe.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace runtime::symbols {

struct lookup_t {
    struct line_t {
        std::string text;  // directory "/" file
        uint32_t start;
        uint32_t line;
    };
    struct symbol_t {
        std::string name;  // mangled
        uint32_t start;
    };
    std::vector<line_t> lines;
    std::vector<symbol_t> symbols;
};

struct module_info_t {
    std::string name;
    uint32_t lines_offset;
    uint32_t lines_count;
    uint32_t symbols_offset;
    uint32_t symbols_count;
};

class collection {
public:
    // Null or empty: the default file, chosen on first use.
    explicit collection(const std::string* path = nullptr);
    collection(const collection&) = delete;
    collection& operator=(const collection&) = delete;
    ~collection();

    std::optional<lookup_t> find(uintptr_t address, const char* module_name, uintptr_t module_base);

    // Each accessor first brings the data up to date.
    std::string file_path();
    bool is_open();
    uint64_t file_size();
    std::string error_text();
    size_t modules_count();
    void walk_modules(const std::function<void(const module_info_t&)>& fn);
    // Every symbol or line entry of one module (null: of every module), each
    // with its module's name.
    void walk_symbols(const std::function<void(const std::string& module, const lookup_t::symbol_t&)>& fn,
                      const char* module = nullptr);
    void walk_lines(const std::function<void(const std::string& module, const lookup_t::line_t&)>& fn,
                    const char* module = nullptr);

    class impl;

private:
    impl& get();

    std::string path_;
    std::atomic<impl*> impl_{nullptr};
};

// The process-wide collection, over the default file.
collection& process_symbols();

}  // namespace runtime::symbols
