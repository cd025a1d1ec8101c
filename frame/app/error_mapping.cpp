#include "frame/app/error_mapping.hpp"

#include "frame/app/system_errors.hpp"

#include <boost/system/system_error.hpp>

#include <cstring>
#include <new>
#include <typeinfo>

namespace {

using boost::system::errc::errc_t;

// POSIX conditions and the product code each one maps to, tried in order.
const struct {
    errc_t condition;
    zv::ErrorCode code;
} condition_table[] = {
    {boost::system::errc::success, zv::EC_OK},
    {boost::system::errc::permission_denied, zv::EC_PERMISSION_DENIED},
    {boost::system::errc::operation_not_permitted, zv::EC_PERMISSION_DENIED},
    {boost::system::errc::no_such_file_or_directory, zv::EC_NO_SUCH_ENTRY},
    {boost::system::errc::not_a_directory, zv::EC_NOT_A_DIRECTORY},
    {boost::system::errc::read_only_file_system, zv::EC_READ_ONLY_FS},
    {boost::system::errc::invalid_argument, zv::EC_INVALID_ARGUMENT},
    {boost::system::errc::file_exists, zv::EC_FILE_EXISTS},
    {boost::system::errc::address_in_use, zv::EC_NAME_ALREADY_IN_USE},
    {boost::system::errc::cross_device_link, zv::EC_CROSS_DEVICE_LINK},
    {boost::system::errc::not_enough_memory, zv::EC_NO_MEMORY},
};

bool is_word_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Length of the leading "boost::" followed by any run of "<word>::", or 0.
size_t boost_scope_length(const char* text)
{
    static constexpr char head[] = "boost::";
    if (std::strncmp(text, head, sizeof head - 1) != 0)
        return 0;
    size_t end = sizeof head - 1;
    for (;;) {
        size_t word = end;
        while (is_word_char(text[word]))
            ++word;
        if (word == end || text[word] != ':' || text[word + 1] != ':')
            return end;
        end = word + 2;
    }
}

}  // namespace

cf_proto_exception_t::cf_proto_exception_t(zv::ErrorCode code_, const std::string& what)
    : std::runtime_error(what), code(code_)
{
}

cf_proto_exception_t::cf_proto_exception_t(const zv::Error& error)
    : std::runtime_error(zv_error_text(error)), code(error.has_code() ? error.code() : zv::EC_OK)
{
}

cf_exception_t::cf_exception_t(const std::string& what, const boost::system::error_code& code_)
    : std::runtime_error(what), code(code_)
{
}

zv::ErrorCode error_code_to_zv_error(const boost::system::error_code& ec)
{
    if (ec.category() == zv::cf_proto_error_category() && zv::ErrorCode_IsValid(ec.value()))
        return static_cast<zv::ErrorCode>(ec.value());
    for (const auto& row : condition_table)
        if (ec == boost::system::errc::make_error_condition(row.condition))
            return row.code;
    return zv::EC_UNEXPECTED_ERROR;
}

boost::system::error_code exception_to_error_code(const std::exception& e)
{
    if (const auto* s = dynamic_cast<const boost::system::system_error*>(&e))
        return s->code();
    if (const auto* p = dynamic_cast<const cf_proto_exception_t*>(&e))
        return zv::make_error_code(p->code);
    if (const auto* c = dynamic_cast<const cf_exception_t*>(&e))
        return c->code;
    if (dynamic_cast<const std::bad_alloc*>(&e))
        return zv::make_error_code(zv::EC_NO_MEMORY);
    return zv::make_error_code(zv::EC_UNEXPECTED_ERROR);
}

zv::ErrorCode exception_to_exit_code(const std::exception& e)
{
    return error_code_to_zv_error(exception_to_error_code(e));
}

boost::system::error_code exception_ptr_to_error_code(const std::exception_ptr& p)
{
    if (!p)
        return zv::make_error_code(zv::EC_OK);
    try {
        std::rethrow_exception(p);
    } catch (const std::bad_alloc&) {
        return zv::make_error_code(zv::EC_NO_MEMORY);
    } catch (const boost::system::system_error& e) {
        return e.code();
    } catch (const cf_exception_t& e) {
        return e.code;
    } catch (const cf_proto_exception_t& e) {
        return zv::make_error_code(e.code);
    } catch (...) {
        return zv::make_error_code(zv::EC_UNEXPECTED_ERROR);
    }
}

zv::ErrorCode exception_ptr_to_exit_code(const std::exception_ptr& p)
{
    return error_code_to_zv_error(exception_ptr_to_error_code(p));
}

const char* current_exception_text(const std::exception& e)
{
    const char* text = e.what();
    if (size_t scope = boost_scope_length(text)) {
        static constexpr char iterator_scope[] = "boost::filesystem::directory_iterator::";
        static constexpr char construct[] = "construct:";
        const char* rest = text + scope;
        if (scope == sizeof iterator_scope - 1 && std::strncmp(text, iterator_scope, scope) == 0 &&
            std::strncmp(rest, construct, sizeof construct - 1) == 0) {
            thread_local std::string rewritten;
            rewritten = "opendir:";
            rewritten += rest + sizeof construct - 1;
            return rewritten.c_str();
        }
        return rest;
    }
    if (typeid(e) == typeid(std::bad_alloc))
        return "Not enough memory";
    return text;
}

std::string exception_ptr_text(const std::exception_ptr& p)
{
    if (!p)
        return zv_error_code_text(zv::EC_OK);
    try {
        std::rethrow_exception(p);
    } catch (const std::exception& e) {
        return current_exception_text(e);
    } catch (zv::ErrorCode code) {
        return "ErrorCode: " + zv_error_code_text(code);
    } catch (...) {
        return "Unexpected exception";
    }
}

void exception_to_error(zv::Error* out, const std::exception& e)
{
    out->set_code(exception_to_exit_code(e));
    out->set_what(current_exception_text(e));
}

void exception_ptr_to_error(zv::Error* out, const std::exception_ptr& p)
{
    out->set_code(exception_ptr_to_exit_code(p));
    out->set_what(exception_ptr_text(p));
}

void error_code_to_error(zv::Error* out, const boost::system::error_code& ec)
{
    out->set_code(error_code_to_zv_error(ec));
    out->set_what(ec.message());
}

std::exception_ptr error_to_exception_ptr(const zv::Error& error)
{
    if (!error.has_code() || error.code() == zv::EC_OK)
        return {};
    return std::make_exception_ptr(cf_proto_exception_t(error));
}

std::exception_ptr error_code_to_exception_ptr(const boost::system::error_code& ec)
{
    return error_code_to_exception_ptr(ec, std::string());
}

std::exception_ptr error_code_to_exception_ptr(const boost::system::error_code& ec, const std::string& prefix)
{
    if (!ec)
        return {};
    return std::make_exception_ptr(cf_system_error_t(ec, prefix));
}
