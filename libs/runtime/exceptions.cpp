#include "runtime/exceptions.hpp"

#include <new>
#include <typeinfo>

#include "runtime/format.hpp"
#include "runtime/mbuf.hpp"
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
