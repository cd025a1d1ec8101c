#include "runtime/errors/errno_text.hpp"

#include <system_error>

#include "runtime/errors/errno_guard.hpp"
#include "runtime/text/format.hpp"
#include "runtime/errors/tidy_message.hpp"

namespace runtime {

std::string errno_text(const int& e)
{
    std::string text = std::system_category().message(e);
    tidy_message(text);
    text += " (";
    text += "errno";
    text += "=";
    text += std::to_string(e);
    text += ")";
    return text;
}

std::string errno_format(const char* format)
{
    errno_guard_t guard;
    const std::string cause = errno_text(guard.saved());
    return runtime::format_unchecked(format, cause.c_str());
}

void pure_virtual_called(const char* name)
{
    exceptions_namespace::BUG_exception::raise("pure virtual `%s' called", name);
}

}  // namespace runtime
