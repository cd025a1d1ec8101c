#include "runtime/errors/exceptions.hpp"

#include <cinttypes>
#include <new>
#include <typeinfo>

#include "runtime/text/format.hpp"
#include "runtime/debug/mbuf.hpp"
#include "runtime/platform/process_memory.hpp"

namespace runtime {

void append_because(std::string& text, const char* cause)
{
    text += " because of ";
    text += cause;
}

}  // namespace runtime

namespace exceptions {

const char* const EX_general_error = "general error";

namespace impl {

namespace {

// Addresses print in the full width of the platform's pointers.
struct address_text_t {
    explicit address_text_t(const void* p)
    {
        std::snprintf(text, sizeof text, "0x%0*" PRIXPTR, static_cast<int>(2 * sizeof p),
                      reinterpret_cast<uintptr_t>(p));
    }
    char text[2 + 2 * sizeof(void*) + 1];
};

}  // namespace

type_t::~type_t() { delete name_.load(std::memory_order_acquire); }

const char* type_t::name() const
{
    runtime::mbuf_t* cached = name_.load(std::memory_order_acquire);
    if (!cached) {
        const char* raw = typeid(*this).name();
        if (*raw == '*')
            ++raw;
        auto* fresh = new runtime::mbuf_t();
        fresh->demangle(raw);
        if (name_.compare_exchange_strong(cached, fresh, std::memory_order_acq_rel))
            cached = fresh;
        else
            delete fresh;
    }
    return cached->text();
}

exception::~exception() = default;

const char* exception::what() const noexcept
{
    if (!message.empty())
        return message.c_str();
    if (reason)
        return reason->what();
    return "NO REASON";
}

void exception::dump(const char* prefix, int level, std::FILE* to) const
{
    const char* p = prefix ? prefix : "";
    if (level > 0)
        std::fprintf(to, "%3d. ", level);
    std::fprintf(to, "%s%s@%s \"%s\" -> %s [%d]\n", p, name(), address_text_t(this).text,
                 message.empty() ? "NO REASON" : message.c_str(), address_text_t(reason.get()).text,
                 stack ? static_cast<int>(stack->depth()) : -1);
    std::fflush(to);
    if (level > 0 && reason)
        reason->dump(prefix, level + 1, to);
}

exception::shell::shell(std::shared_ptr<impl::exception>&& carried, const char* format, va_list args)
    : impl(std::move(carried))
{
    impl->stack.reset(capture_callstack(1));
    runtime::format(impl->message, format, args);
}

exception::shell::~shell() = default;

const char* exception::shell::what() const noexcept
{
    return impl ? impl->what() : "NOTHING: I am cloned shell.";
}

void exception::shell::dump(const char* prefix, bool deep, std::FILE* to) const
{
    const char* p = prefix ? prefix : "";
    std::fprintf(to, "%s%s@%s -> %s\n", p, name(), address_text_t(this).text, address_text_t(impl.get()).text);
    if (!deep)
        return;
    if (impl)
        impl->dump(prefix, 2, to);
    else
        std::fprintf(to, "  2. %sNo impl\n", p);
}

}  // namespace impl

const std::string& std_exception_text(std::string& out, const std::exception& e)
{
    if (dynamic_cast<const std::bad_alloc*>(&e)) {
        out = "no enough memory (";
        const char* text = e.what();
        if (std::string_view(text) != "std::bad_alloc") {
            out += text;
            out += ", ";
        }
        const runtime::process::memory_usage_t usage = runtime::process::memory_usage();
        out += std::to_string(usage.virtual_bytes >> 10);
        out += "KB VM and ";
        out += std::to_string(usage.resident_bytes >> 10);
        out += "KB RSS used)";
        return out;
    }
    out = e.what();
    if (out.find("bad_weak_ptr") != std::string::npos)
        out = "bad weak pointer (used in constructor?)";
    return out;
}

std::string std_exception_text(const std::exception& e)
{
    std::string out;
    std_exception_text(out, e);
    return out;
}

}  // namespace exceptions
