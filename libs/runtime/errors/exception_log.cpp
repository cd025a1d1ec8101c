#include "runtime/errors/exception_log.hpp"

#include <memory>
#include <string>

#include "runtime/text/format.hpp"

namespace exceptions {

namespace {

using runtime::lstr_t;
using runtime::logging::handle_t;

const lstr_t because(" because of ", 12);

void emit_line(unsigned number, handle_t handle, const std::string& text)
{
    runtime::logging::message(number, handle, "%s", text.c_str());
}

// Prints the stack from the frame `skip` levels above the function that
// `return_address` belongs to (found on the stack, so inlining does not move it).
void print_captured(const void* return_address, unsigned skip, unsigned number, handle_t handle)
{
    std::unique_ptr<callstack_t> here(
        capture_callstack_from(return_address, static_cast<int>(skip) - 1, skip + 1));
    here->print(number, handle, 0);
}

void print_chain(const impl::exception::shell& shell, unsigned number, handle_t handle)
{
    unsigned indentation = 0;
    for (const impl::exception* link = shell.impl.get(); link; link = link->reason.get(), ++indentation) {
        std::string line(indentation, ' ');
        const char* name = link->name();
        line += name ? name : "unknown_type";
        line += ": ";
        line += link->message.empty() ? "(no reason)" : link->message;
        emit_line(number, handle, line);
        if (link->stack)
            link->stack->print(number, handle, indentation);
    }
}

// Formats the caller's format with its arguments and the error text last.
// `return_address` is where the public entry returns to: the stack of the
// logging site begins one frame above that caller.
template <typename... Args>
void log_with_text(const void* return_address, unsigned number, runtime::logging::subsystem_t subsystem,
                   const char* format, const std::exception* e, Args... args)
{
    const handle_t handle = runtime::logging::is_logged(subsystem, runtime::logging::LL_ERROR);
    if (!handle)
        return;
    const std::string text =
        runtime::format_unchecked(format, args..., e ? std_exception_text(*e).c_str() : EX_general_error);
    if (dynamic_cast<const impl::exception::shell*>(e)) {
        pretty_print_exception(nullptr, 3, number, handle, text.c_str(), nullptr, e);
        return;
    }
    std::unique_ptr<callstack_t> site(capture_callstack_from(return_address, 1, 2));
    pretty_print_exception(site.get(), 0, number, handle, text.c_str(), nullptr, e);
}

}  // namespace

__attribute__((noinline)) void pretty_print_exception(const callstack_t* stack, unsigned skip, unsigned number,
                                                      handle_t handle, const char* format, const char* argument,
                                                      const std::exception* e)
{
    const void* return_address = __builtin_return_address(0);
    if (!format) {
        format = argument;
        argument = nullptr;
    }
    std::string text;
    if (argument)
        text = runtime::format_unchecked(format, argument);
    else if (format)
        text = format;
    else if (e && e->what())
        text = std::string("General error \"") + e->what() + "\" detected";
    else
        text = "BUG! pretty_print_exception() without any message";

    lstr_t rest(text);
    bool first = true;
    while (!rest.empty()) {
        const lstr_t piece = rest.cut(because);
        const bool more = !rest.empty();
        runtime::logging::message(number, handle, "%-.*s%.*s%.*s", first ? 0 : 2, "\\ ", static_cast<int>(piece.len),
                                  piece.ptr ? piece.ptr : "", more ? 12 : 0, because.ptr);
        first = false;
    }

    if (stack)
        stack->print(number, handle, 0);
    else if (const auto* shell = dynamic_cast<const impl::exception::shell*>(e))
        print_chain(*shell, number, handle);
    else
        print_captured(return_address, skip, number, handle);
}

__attribute__((noinline)) void log_exception(unsigned number, runtime::logging::subsystem_t subsystem,
                                             const char* format, const std::exception* e)
{
    log_with_text(__builtin_return_address(0), number, subsystem, format, e);
}

__attribute__((noinline)) void log_exception(unsigned number, runtime::logging::subsystem_t subsystem,
                                             const char* format, const char* a1, const std::exception* e)
{
    log_with_text(__builtin_return_address(0), number, subsystem, format, e, a1);
}

__attribute__((noinline)) void log_exception(unsigned number, runtime::logging::subsystem_t subsystem,
                                             const char* format, long a1, const std::exception* e)
{
    log_with_text(__builtin_return_address(0), number, subsystem, format, e, a1);
}

}  // namespace exceptions
