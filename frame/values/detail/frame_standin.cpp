#include "frame/values/detail/frame_standin.hpp"

#include "schemas/support/enum_lex.hpp"

#include <unistd.h>

namespace zv {

const char* cf_proto_error_impl_t::name() const noexcept { return "zv.Error"; }

std::string cf_proto_error_impl_t::message(int ev) const
{
    if (const auto* value = ErrorCode_descriptor()->FindValueByNumber(ev))
        return enum_value_lex(value);
    return "zv.Error " + std::to_string(ev);
}

const boost::system::error_category& cf_proto_error_category()
{
    static const cf_proto_error_impl_t instance;
    return instance;
}

boost::system::error_code make_error_code(ErrorCode code) { return {static_cast<int>(code), cf_proto_error_category()}; }

boost::system::error_condition make_error_condition(ErrorCode code)
{
    return {static_cast<int>(code), cf_proto_error_category()};
}

}  // namespace zv

cf_proto_exception_t::cf_proto_exception_t(zv::ErrorCode code, const std::string& what)
    : std::runtime_error(what), code(code)
{
}

cf_system_error_t::cf_system_error_t(const boost::system::error_code& code, const std::string& prefix)
    : boost::system::system_error(code, prefix), text_(prefix.empty() ? code.message() : prefix + ": " + code.message())
{
}

const char* cf_system_error_t::what() const noexcept { return text_.c_str(); }

void throw_system_error(const boost::system::error_code& code, const std::string& prefix)
{
    throw cf_system_error_t(code, prefix);
}

std::atomic<int> cf_log_level{cf_log_t::Debug};

void cf_log_message(int level, const std::string& text)
{
    static const char* const names[] = {"Debug", "Info", "Notice", "Warning", "Error"};
    std::string line = (level >= 0 && level <= 4 ? names[level] : "Unknown");
    line += ": " + text + "\n";
    (void)!::write(2, line.data(), line.size());
}
