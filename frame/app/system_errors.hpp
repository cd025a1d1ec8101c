#pragma once
// The system and file-system errors the frame throws. Their texts are built
// from the code's own message, "<prefix>: <message>" and
// "<what>: <message>: "<path>"", without the category and source location
// that boost's own what() appends.

#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/system/system_error.hpp>

#include <string>

class cf_system_error_t : public boost::system::system_error {
public:
    cf_system_error_t(const boost::system::error_code& code, const std::string& prefix);
    const char* what() const noexcept override;

private:
    std::string text_;
};

class cf_filesystem_error_t : public boost::filesystem::filesystem_error {
public:
    cf_filesystem_error_t(const std::string& what, const boost::filesystem::path& path,
                          const boost::system::error_code& code);
    const char* what() const noexcept override;

private:
    std::string text_;
};

// The code of `errno` (or of `err`) in the system category.
boost::system::error_code errno_code(int err);
boost::system::error_code errno_code();
// boost's own error of `errno` (or of `err`) with `what`: its text keeps the
// category and value, "<what>: <message> [system:<value>]".
boost::system::system_error errno_error(const char* what);
boost::system::system_error errno_error(int err, const char* what);

[[noreturn]] void throw_system_error(const boost::system::error_code& code, const std::string& prefix);
// The current errno with `prefix`.
[[noreturn]] void throw_errno(const std::string& prefix);
[[noreturn]] void throw_filesystem_error(const std::string& what, const boost::filesystem::path& path,
                                         const boost::system::error_code& code);
