#include "runtime/debug/callstack.hpp"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <dlfcn.h>
#include <execinfo.h>

#include "runtime/process/switches.hpp"
#include "runtime/errors/errno_text.hpp"
#include "runtime/log/logging.hpp"
#include "runtime/debug/mbuf.hpp"
#include "runtime/debug/symbol_layout.hpp"

namespace runtime::symbols {

dl_info_t::~dl_info_t()
{
    std::free(module_name);
    std::free(module_path);
    std::free(symbol);
}

bool dl_info_t::resolve(const void* address)
{
    Dl_info info {};
    if (::dladdr(address, &info) == 0)
        return false;
    if (info.dli_fname && *info.dli_fname) {
        module_path = ::strdup(info.dli_fname);
        const char* slash = std::strrchr(info.dli_fname, '/');
        module_name = ::strdup(slash ? slash + 1 : info.dli_fname);
    }
    if (info.dli_sname && *info.dli_sname)
        symbol = ::strdup(info.dli_sname);
    module_base = reinterpret_cast<uintptr_t>(info.dli_fbase);
    symbol_address = reinterpret_cast<uintptr_t>(info.dli_saddr);
    return true;
}

stack_switches_t& stack_switches()
{
    static stack_switches_t switches{runtime::switches::read_flag("ZRVCSD_STACK_TRACE"),
                                     runtime::switches::read_flag("ZRVCSD_STACK_TRACE_WITH_ADDRESS"),
                                     runtime::switches::read_flag("ZRVCSD_STACK_TRACE_WITH_MODULE")};
    return switches;
}

}  // namespace runtime::symbols

namespace exceptions {

callstack_t::~callstack_t() = default;

unsigned callstack_t::depth() const { runtime::pure_virtual_called("exceptions::callstack_t::depth() const"); }

void callstack_t::traverse(const std::function<void(std::string&&)>&) const
{
    runtime::pure_virtual_called(
        "exceptions::callstack_t::traverse(const std::function<void(std::string&&)>&) const");
}

namespace impl {

namespace {

using runtime::symbols::dl_info_t;
using runtime::symbols::lookup_t;
using runtime::symbols::stack_switches;

// Code addresses in full width.
std::string address_hex(uint64_t v)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%016llX", static_cast<unsigned long long>(v));
    return text;
}

// Offsets within a module: eight digits (more only when the offset needs them).
std::string offset_hex(uint64_t v)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%08llX", static_cast<unsigned long long>(v));
    return text;
}

std::string offset_suffix(uint64_t value, uint64_t start)
{
    if (value == start)
        return std::string();
    char text[24];
    std::snprintf(text, sizeof text, "+0x%llx", static_cast<unsigned long long>(value - start));
    return text;
}

std::string demangled(const char* mangled)
{
    runtime::mbuf_t buffer;
    buffer.demangle(mangled);
    return buffer.text() ? buffer.text() : "";
}

// The frame's text from the dynamic linker's record alone.
std::string frame_text(uintptr_t address, const dl_info_t& info)
{
    const auto& sw = stack_switches();
    std::string text;
    if (!info.symbol) {
        text = address_hex(address);
    } else {
        if (sw.with_address && !info.module_name)
            text = address_hex(address) + " ";
        text += demangled(info.symbol) + offset_suffix(address, info.symbol_address);
    }
    if (!info.module_name) {
        if (sw.with_module)
            text += " (no module)";
    } else if (sw.with_module) {
        text += " (PC:" + address_hex(address) + " SYM:" + address_hex(info.symbol_address) +
                " MOD:" + address_hex(info.module_base) + " " + info.module_name +
                offset_suffix(address, info.module_base) + ")";
    } else {
        text += std::string(" ") + info.module_name;
        if (!info.symbol)
            text += offset_suffix(address, info.module_base);
    }
    return text;
}

std::string address_part(uint64_t offset)
{
    const auto& sw = stack_switches();
    return sw.with_address && !sw.with_module ? offset_hex(offset) + " " : std::string();
}

std::optional<lookup_t> look_up(uintptr_t address, const dl_info_t& info)
{
    return runtime::symbols::process_symbols().find(address, info.module_name, info.module_base);
}

}  // namespace

void callstack_t::drop(unsigned n)
{
    while (n-- > 0 && depth_ > 0) {
        std::memmove(frames, frames + 1, sizeof(void*) * static_cast<size_t>(depth_ - 1));
        frames[--depth_] = nullptr;
    }
}

void callstack_t::resolve_all()
{
    for (int i = 0; i < depth_; ++i)
        infos[i].resolve(frames[i]);
}

std::vector<std::string> callstack_t::lines(int indentation) const
{
    std::vector<std::string> out;
    if (depth_ == 0) {
        out.emplace_back("Last message cought with no hardware stack information");
        return out;
    }
    const bool with_module = stack_switches().with_module;
    const size_t width = static_cast<size_t>(indentation < 0 ? 0 : indentation);
    for (int i = 0; i < depth_; ++i) {
        std::string first(width + 2, ' '), further(width + 2, ' ');
        first[width] = '\\';
        further[width] = '|';
        first += i == 0 ? "at " : "by ";
        further += "   ";

        const uintptr_t address = reinterpret_cast<uintptr_t>(frames[i]);
        const dl_info_t& info = infos[i];
        auto answer = look_up(address, info);
        if (!answer || (answer->symbols.empty() && answer->lines.empty())) {
            out.push_back(first + frame_text(address, info));
            continue;
        }
        const uint64_t offset = address - info.module_base;
        for (auto& s : answer->symbols)
            s.name = demangled(s.name.c_str());
        const std::string addr = address_part(offset);
        const std::string module_part = " (" + address_hex(address) + " " + address_hex(info.module_base) + " " +
                                        info.module_name + offset_suffix(offset, 0) + ")";
        std::string entries;
        for (const auto& l : answer->lines) {
            if (!entries.empty())
                entries += ' ';
            entries += l.text + ":" + std::to_string(l.line) + offset_suffix(offset, l.start);
        }
        const auto& symbols = answer->symbols;
        if (symbols.empty() || (symbols.size() == 1 && symbols[0].name.size() <= 40)) {
            std::string line = first + addr;
            if (!symbols.empty())
                line += symbols[0].name + offset_suffix(offset, symbols[0].start);
            if (!entries.empty())
                line += " " + entries;
            if (with_module)
                line += module_part;
            out.push_back(std::move(line));
            continue;
        }
        for (size_t s = 0; s < symbols.size(); ++s)
            out.push_back((s == 0 ? first : further) + addr + symbols[s].name + offset_suffix(offset, symbols[s].start));
        if (!entries.empty())
            out.push_back(further + entries);
        if (with_module)
            out.push_back(further + module_part);
    }
    return out;
}

void callstack_t::print(unsigned number, runtime::logging::handle_t handle, int indentation) const
{
    if (!stack_switches().trace || handle == 0)
        return;
    for (const auto& line : lines(indentation))
        runtime::logging::message(number, handle, "%s", line.c_str());
}

void callstack_t::traverse(const std::function<void(std::string&&)>& fn) const
{
    for (int i = 0; i < depth_; ++i) {
        const uintptr_t address = reinterpret_cast<uintptr_t>(frames[i]);
        auto answer = look_up(address, infos[i]);
        if (!answer || answer->symbols.empty()) {
            fn(frame_text(address, infos[i]));
            continue;
        }
        const uint64_t offset = address - infos[i].module_base;
        for (const auto& s : answer->symbols)
            fn(address_part(offset) + demangled(s.name.c_str()) + offset_suffix(offset, s.start));
    }
}

}  // namespace impl

namespace {

// The calling routine's stack, its own frame first. A sanitizer's interceptor
// of backtrace adds its own frames in front: the leading frames that lie in
// another object are dropped.
__attribute__((always_inline)) inline void take_frames(impl::callstack_t* stack)
{
    stack->depth_ = ::backtrace(stack->frames, impl::callstack_t::max_frames);
    Dl_info self {}, frame {};
    if (::dladdr(reinterpret_cast<const void*>(&capture_callstack), &self) != 0) {
        while (stack->depth_ > 0 && ::dladdr(stack->frames[0], &frame) != 0 && frame.dli_fbase != self.dli_fbase)
            stack->drop(1);
    }
}

}  // namespace

callstack_t* capture_callstack(unsigned skip)
{
    auto* stack = new impl::callstack_t();
    if (!runtime::symbols::stack_switches().trace)
        return stack;
    take_frames(stack);
    stack->drop(skip + 1);
    stack->resolve_all();
    return stack;
}

callstack_t* capture_callstack_from(const void* return_address, int levels, unsigned fallback_skip)
{
    auto* stack = new impl::callstack_t();
    if (!runtime::symbols::stack_switches().trace)
        return stack;
    take_frames(stack);
    int found = -1;
    for (int i = 0; i < stack->depth_ && found < 0; ++i)
        if (stack->frames[i] == return_address)
            found = i;
    const int drop = found >= 0 ? found + levels : static_cast<int>(fallback_skip) + 1;
    stack->drop(static_cast<unsigned>(drop < 0 ? 0 : drop));
    stack->resolve_all();
    return stack;
}

callstack_t* make_callstack(const void* first, ...)
{
    auto* stack = new impl::callstack_t();
    va_list args;
    va_start(args, first);
    for (const void* a = first; a && stack->depth_ < impl::callstack_t::max_frames; a = va_arg(args, const void*))
        stack->frames[stack->depth_++] = const_cast<void*>(a);
    va_end(args);
    stack->resolve_all();
    return stack;
}

}  // namespace exceptions
