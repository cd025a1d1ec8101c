#pragma once
// Interim: the few names of the frame core that the value parsers use (the
// "zv.Error" category, the coded exception, the system error without the
// category suffix, the agent log call), declared as the frame core declares
// them. Once the frame core is in the tree this header only includes
// "frame/app/error_mapping.hpp", "frame/app/system_errors.hpp" and
// "frame/log/agent_log.hpp", and frame_standin.cpp goes.

#include "schemas/error.pb.h"

#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <stdexcept>
#include <string>

namespace zv {

class cf_proto_error_impl_t : public boost::system::error_category {
public:
    const char* name() const noexcept override;
    std::string message(int ev) const override;
};

const boost::system::error_category& cf_proto_error_category();
boost::system::error_code make_error_code(ErrorCode code);
boost::system::error_condition make_error_condition(ErrorCode code);

}  // namespace zv

template <>
struct boost::system::is_error_code_enum<zv::ErrorCode> : std::true_type {};

// A failure with a text and a product error code.
class cf_proto_exception_t : public std::runtime_error {
public:
    cf_proto_exception_t(zv::ErrorCode code, const std::string& what);

    zv::ErrorCode code;
};

// A system error whose what() is "<prefix>: <message>", or the message alone.
class cf_system_error_t : public boost::system::system_error {
public:
    cf_system_error_t(const boost::system::error_code& code, const std::string& prefix);
    const char* what() const noexcept override;

private:
    std::string text_;
};

[[noreturn]] void throw_system_error(const boost::system::error_code& code, const std::string& prefix);

// The agent log's threshold and call (levels 0 Debug .. 4 Error).
class cf_log_t {
public:
    enum level_t : int { Debug = 0, Info = 1, Notice = 2, Warning = 3, Error = 4 };
};

extern std::atomic<int> cf_log_level;

inline bool cf_log_enabled(int level) { return level >= cf_log_level.load(std::memory_order_relaxed); }

// Interim: writes "<Level>: <text>" to standard error.
void cf_log_message(int level, const std::string& text);
