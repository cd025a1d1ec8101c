#pragma once
// The agent's failures in their four forms (a "zv.Error" code, the two
// exception types, the zv::Error message) and the conversions between them.
// Every failure comes down to one zv::ErrorCode, also the exit status.

#include "frame/app/error_category.hpp"
#include "schemas/error.pb.h"
#include "schemas/support/error_text.hpp"

#include <exception>
#include <stdexcept>
#include <string>

// A failure with a text and a product error code.
class cf_proto_exception_t : public std::runtime_error {
public:
    cf_proto_exception_t(zv::ErrorCode code, const std::string& what);
    // Text zv_error_text(error); the code 0 when the message has none.
    explicit cf_proto_exception_t(const zv::Error& error);

    zv::ErrorCode code;
};

// A failure with a text and any error code.
class cf_exception_t : public std::runtime_error {
public:
    cf_exception_t(const std::string& what, const boost::system::error_code& code);

    boost::system::error_code code;
};

using zv::zv_error_code_text;
using zv::zv_error_text;

// A defined "zv.Error" value as it is; otherwise the product code of the
// code's POSIX condition, or EC_UNEXPECTED_ERROR.
zv::ErrorCode error_code_to_zv_error(const boost::system::error_code& ec);

boost::system::error_code exception_to_error_code(const std::exception& e);
zv::ErrorCode exception_to_exit_code(const std::exception& e);
boost::system::error_code exception_ptr_to_error_code(const std::exception_ptr& p);
zv::ErrorCode exception_ptr_to_exit_code(const std::exception_ptr& p);

// The display text of `e`: its what() without a leading boost scope name
// ("boost::a::b::"), "Not enough memory" for a plain std::bad_alloc. Valid
// while `e` lives; a rewritten "opendir:" text lives in a per-thread buffer
// until the next such call on the same thread.
const char* current_exception_text(const std::exception& e);
std::string exception_ptr_text(const std::exception_ptr& p);

void exception_to_error(zv::Error* out, const std::exception& e);
void exception_ptr_to_error(zv::Error* out, const std::exception_ptr& p);
void error_code_to_error(zv::Error* out, const boost::system::error_code& ec);

// A stored cf_proto_exception_t when `code` is set and not EC_OK, else empty.
std::exception_ptr error_to_exception_ptr(const zv::Error& error);
// A stored system error for a failing code, else empty.
std::exception_ptr error_code_to_exception_ptr(const boost::system::error_code& ec);
std::exception_ptr error_code_to_exception_ptr(const boost::system::error_code& ec, const std::string& prefix);
