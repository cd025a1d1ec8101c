#pragma once
// The "zv.Error" error category: boost error codes whose values are the
// product's zv::ErrorCode numbers.

#include "schemas/error.pb.h"

#include <boost/system/error_code.hpp>

#include <string>

namespace zv {

class cf_proto_error_impl_t : public boost::system::error_category {
public:
    const char* name() const noexcept override;
    // The value's display text, its name without one, or "zv.Error <n>" for
    // a number that is no value of the enum.
    std::string message(int ev) const override;
};

// The single, stateless instance; codes compare categories by its identity.
const boost::system::error_category& cf_proto_error_category();

boost::system::error_code make_error_code(ErrorCode code);
boost::system::error_condition make_error_condition(ErrorCode code);

}  // namespace zv

template <>
struct boost::system::is_error_code_enum<zv::ErrorCode> : std::true_type {};
