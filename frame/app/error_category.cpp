#include "frame/app/error_category.hpp"

#include "schemas/support/enum_lex.hpp"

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

boost::system::error_code make_error_code(ErrorCode code)
{
    return {static_cast<int>(code), cf_proto_error_category()};
}

boost::system::error_condition make_error_condition(ErrorCode code)
{
    return {static_cast<int>(code), cf_proto_error_category()};
}

}  // namespace zv
