#include "frame/app/system_errors.hpp"

#include <cerrno>
#include <sstream>

cf_system_error_t::cf_system_error_t(const boost::system::error_code& code, const std::string& prefix)
    : boost::system::system_error(code, prefix), text_(prefix.empty() ? code.message() : prefix + ": " + code.message())
{
}

const char* cf_system_error_t::what() const noexcept { return text_.c_str(); }

cf_filesystem_error_t::cf_filesystem_error_t(const std::string& what, const boost::filesystem::path& path,
                                             const boost::system::error_code& code)
    : boost::filesystem::filesystem_error(what, path, code)
{
    // The path inserter quotes it and escapes '"' and '&' with '&'.
    std::ostringstream out;
    out << what << ": " << code.message() << ": " << path;
    text_ = out.str();
}

const char* cf_filesystem_error_t::what() const noexcept { return text_.c_str(); }

boost::system::error_code errno_code(int err) { return {err, boost::system::system_category()}; }

boost::system::error_code errno_code() { return errno_code(errno); }

boost::system::system_error errno_error(int err, const char* what) { return {errno_code(err), what}; }

boost::system::system_error errno_error(const char* what) { return errno_error(errno, what); }

void throw_system_error(const boost::system::error_code& code, const std::string& prefix)
{
    throw cf_system_error_t(code, prefix);
}

void throw_errno(const std::string& prefix) { throw_system_error(errno_code(), prefix); }

void throw_filesystem_error(const std::string& what, const boost::filesystem::path& path,
                            const boost::system::error_code& code)
{
    throw cf_filesystem_error_t(what, path, code);
}
