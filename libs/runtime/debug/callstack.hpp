#pragma once
// Call stacks captured at throw and log sites, resolved with dladdr at capture
// and printed as log records, with function names and source lines from the
// symbol layout file when it knows the module.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace runtime::logging {
using handle_t = uint32_t;
}

namespace runtime::symbols {

// What the dynamic linker says of one code address. Strings are malloc'ed
// copies (null when unknown); all zero when dladdr fails.
struct dl_info_t {
    char* module_name = nullptr;  // last component of module_path
    char* module_path = nullptr;
    uintptr_t module_base = 0;
    char* symbol = nullptr;  // mangled
    uintptr_t symbol_address = 0;

    dl_info_t() = default;
    dl_info_t(const dl_info_t&) = delete;
    dl_info_t& operator=(const dl_info_t&) = delete;
    ~dl_info_t();

    bool resolve(const void* address);
};

// The stack switches, read once from the environment on first use:
// ZRVCSD_STACK_TRACE, ZRVCSD_STACK_TRACE_WITH_ADDRESS, ZRVCSD_STACK_TRACE_WITH_MODULE.
struct stack_switches_t {
    bool trace = false;
    bool with_address = false;
    bool with_module = false;
};
stack_switches_t& stack_switches();

}  // namespace runtime::symbols

namespace exceptions {

class callstack_t {
public:
    virtual ~callstack_t();

    // One log record per line through `handle`; nothing when tracing is off
    // or the handle is 0.
    virtual void print(unsigned number, runtime::logging::handle_t handle, int indentation) const = 0;
    virtual unsigned depth() const;
    // Hands the text of every frame (without prefixes, lines or module part) to fn.
    virtual void traverse(const std::function<void(std::string&&)>& fn) const;
};

namespace impl {

class callstack_t : public exceptions::callstack_t {
public:
    static constexpr int max_frames = 64;

    void print(unsigned number, runtime::logging::handle_t handle, int indentation) const override;
    unsigned depth() const override { return static_cast<unsigned>(depth_); }
    void traverse(const std::function<void(std::string&&)>& fn) const override;

    // The lines print() writes, whatever the switches say about tracing.
    std::vector<std::string> lines(int indentation) const;

    void* frames[max_frames] = {};
    runtime::symbols::dl_info_t infos[max_frames];
    int depth_ = 0;

    // Drops `n` frames from the innermost end.
    void drop(unsigned n);
    void resolve_all();
};

}  // namespace impl

// Captures the calling thread's stack, dropping `skip` frames besides this
// routine itself. Always returns a stack object (depth 0 when tracing is off).
callstack_t* capture_callstack(unsigned skip);

// Captures the calling thread's stack so that it begins `levels` frames
// beyond the frame `return_address` returns into (0: that caller, -1: the
// function that took the address), whatever was inlined in between. When the
// address is not on the stack, `fallback_skip` acts as for capture_callstack.
callstack_t* capture_callstack_from(const void* return_address, int levels, unsigned fallback_skip);

// A stack of explicit addresses: `first`, then the variable arguments up to a
// null one; beyond 64 they are ignored.
callstack_t* make_callstack(const void* first, ...);

}  // namespace exceptions
