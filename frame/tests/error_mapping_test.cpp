#include "frame/app/error_mapping.hpp"
#include "frame/app/system_errors.hpp"

#include <boost/any.hpp>
#include <boost/filesystem/exception.hpp>
#include <gtest/gtest.h>

#include <cerrno>
#include <system_error>
#include <thread>

namespace {

boost::system::error_code sys(std::errc e) { return errno_code(static_cast<int>(e)); }

struct derived_bad_alloc : std::bad_alloc {
    const char* what() const noexcept override { return "derived shortage"; }
};

}  // namespace

TEST(ErrorMapping, PosixConditionsMapToProductCodes)
{
    const struct {
        boost::system::error_code ec;
        zv::ErrorCode want;
    } cases[] = {
        {{}, zv::EC_OK},
        {sys(std::errc::permission_denied), zv::EC_PERMISSION_DENIED},
        {sys(std::errc::operation_not_permitted), zv::EC_PERMISSION_DENIED},
        {sys(std::errc::no_such_file_or_directory), zv::EC_NO_SUCH_ENTRY},
        {sys(std::errc::not_a_directory), zv::EC_NOT_A_DIRECTORY},
        {sys(std::errc::read_only_file_system), zv::EC_READ_ONLY_FS},
        {sys(std::errc::invalid_argument), zv::EC_INVALID_ARGUMENT},
        {sys(std::errc::file_exists), zv::EC_FILE_EXISTS},
        {sys(std::errc::address_in_use), zv::EC_NAME_ALREADY_IN_USE},
        {sys(std::errc::cross_device_link), zv::EC_CROSS_DEVICE_LINK},
        {sys(std::errc::not_enough_memory), zv::EC_NO_MEMORY},
        {sys(std::errc::timed_out), zv::EC_UNEXPECTED_ERROR},
        {sys(std::errc::bad_file_descriptor), zv::EC_UNEXPECTED_ERROR},
        // The generic category matches the same conditions.
        {boost::system::errc::make_error_code(boost::system::errc::permission_denied), zv::EC_PERMISSION_DENIED},
        {zv::make_error_code(zv::EC_APP_TERMINATED), zv::EC_APP_TERMINATED},
        {zv::make_error_code(zv::EC_OK), zv::EC_OK},
        {{14, zv::cf_proto_error_category()}, zv::EC_UNEXPECTED_ERROR},
        // A zv value that happens to equal an errno number is not that errno.
        {{2, zv::cf_proto_error_category()}, static_cast<zv::ErrorCode>(2)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_code_to_zv_error(c.ec), c.want) << c.ec.category().name() << ":" << c.ec.value();
}

TEST(ErrorMapping, CategoryNameMessagesAndEnumConversion)
{
    const auto& cat = zv::cf_proto_error_category();
    EXPECT_STREQ(cat.name(), "zv.Error");
    EXPECT_EQ(&cat, &zv::cf_proto_error_category());
    EXPECT_EQ(cat.message(23), "No such file or directory");
    EXPECT_EQ(cat.message(107), "Process terminated by signal");
    EXPECT_EQ(cat.message(14), "zv.Error 14");
    EXPECT_EQ(cat.message(-3), "zv.Error -3");
    boost::system::error_code ec = zv::EC_INVALID_STATE;  // registered as an error-code enum
    EXPECT_EQ(ec.category(), cat);
    EXPECT_EQ(ec.value(), 69);
    EXPECT_EQ(zv::make_error_condition(zv::EC_INVALID_STATE).category(), cat);
    EXPECT_TRUE(ec == zv::make_error_condition(zv::EC_INVALID_STATE));
}

TEST(ErrorMapping, ExceptionsToCodes)
{
    const cf_system_error_t system(sys(std::errc::file_exists), "mkdir");
    const cf_proto_exception_t proto(zv::EC_INVALID_OPTION_VALUE, "bad value");
    const cf_exception_t other("failed", sys(std::errc::not_a_directory));
    const cf_exception_t zv_code("failed", zv::make_error_code(zv::EC_APP_TERMINATED));
    const std::bad_alloc shortage;
    const derived_bad_alloc derived;
    const std::runtime_error plain("x");
    const boost::filesystem::filesystem_error fs("open", "/p", sys(std::errc::no_such_file_or_directory));

    const struct {
        const std::exception& e;
        zv::ErrorCode want;
    } cases[] = {{system, zv::EC_FILE_EXISTS},   {proto, zv::EC_INVALID_OPTION_VALUE},
                 {other, zv::EC_NOT_A_DIRECTORY}, {zv_code, zv::EC_APP_TERMINATED},
                 {shortage, zv::EC_NO_MEMORY},    {derived, zv::EC_NO_MEMORY},
                 {plain, zv::EC_UNEXPECTED_ERROR}, {fs, zv::EC_NO_SUCH_ENTRY}};
    for (const auto& c : cases)
        EXPECT_EQ(exception_to_exit_code(c.e), c.want) << c.e.what();
    EXPECT_EQ(exception_ptr_to_exit_code(std::make_exception_ptr(system)), zv::EC_FILE_EXISTS);
    EXPECT_EQ(exception_ptr_to_exit_code(std::make_exception_ptr(proto)), zv::EC_INVALID_OPTION_VALUE);
    EXPECT_EQ(exception_ptr_to_exit_code(std::make_exception_ptr(other)), zv::EC_NOT_A_DIRECTORY);
    EXPECT_EQ(exception_ptr_to_exit_code(std::make_exception_ptr(derived)), zv::EC_NO_MEMORY);
    EXPECT_EQ(exception_ptr_to_exit_code(std::make_exception_ptr(plain)), zv::EC_UNEXPECTED_ERROR);
    EXPECT_EQ(exception_ptr_to_exit_code(std::make_exception_ptr(zv::EC_APP_TERMINATED)), zv::EC_UNEXPECTED_ERROR);
    EXPECT_EQ(exception_ptr_to_exit_code(std::make_exception_ptr(42)), zv::EC_UNEXPECTED_ERROR);
    EXPECT_EQ(exception_ptr_to_exit_code({}), zv::EC_OK);
}

TEST(ErrorMapping, CurrentExceptionTextRules)
{
    const struct {
        const char* what;
        const char* want;
    } cases[] = {
        {"boost::filesystem::directory_iterator::construct: No such file or directory: \"/x\"",
         "opendir: No such file or directory: \"/x\""},
        {"boost::filesystem::create_directory: Permission denied", "create_directory: Permission denied"},
        {"boost::bad_any_cast: failed conversion", "bad_any_cast: failed conversion"},
        {"boost::filesystem::directory_iterator::constructor", "constructor"},
        {"boost::a::b::", ""},
        {"boost:: spaced", " spaced"},
        {"not boost::x::", "not boost::x::"},
        {"Boost::x::y", "Boost::x::y"},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(current_exception_text(std::runtime_error(c.what)), c.want) << c.what;

    try {
        boost::any_cast<int>(boost::any(std::string()));
        FAIL();
    } catch (const boost::bad_any_cast& e) {
        EXPECT_EQ(std::string(current_exception_text(e)), std::string(e.what()).substr(7));
    }
    EXPECT_STREQ(current_exception_text(std::bad_alloc()), "Not enough memory");
    EXPECT_STREQ(current_exception_text(derived_bad_alloc()), "derived shortage");

    // The rewritten text belongs to the calling thread.
    const std::runtime_error a("boost::filesystem::directory_iterator::construct:A");
    const char* mine = current_exception_text(a);
    std::thread([] {
        current_exception_text(std::runtime_error("boost::filesystem::directory_iterator::construct:B"));
    }).join();
    EXPECT_STREQ(mine, "opendir:A");
}

TEST(ErrorMapping, TextsOfStoredExceptionsAndErrorMessages)
{
    EXPECT_EQ(exception_ptr_text({}), "Success");
    EXPECT_EQ(exception_ptr_text(std::make_exception_ptr(zv::EC_APP_TERMINATED)),
              "ErrorCode: Process terminated by signal");
    EXPECT_EQ(exception_ptr_text(std::make_exception_ptr(7)), "Unexpected exception");
    EXPECT_EQ(exception_ptr_text(std::make_exception_ptr(std::runtime_error("boost::x::y"))), "y");
    EXPECT_EQ(zv_error_code_text(static_cast<zv::ErrorCode>(14)), "14");

    zv::Error error;
    error.set_code(zv::EC_PERMISSION_DENIED);
    EXPECT_EQ(zv_error_text(error), "Permission denied");
    error.set_what("");
    EXPECT_EQ(zv_error_text(error), "");

    zv::Error no_code;
    const cf_proto_exception_t from_empty(no_code);
    EXPECT_EQ(from_empty.code, zv::EC_OK);
    EXPECT_STREQ(from_empty.what(), "Success");
    EXPECT_FALSE(error_to_exception_ptr(no_code));
    no_code.set_code(zv::EC_OK);
    EXPECT_FALSE(error_to_exception_ptr(no_code));

    zv::Error failed;
    failed.set_code(zv::EC_NOT_A_DIRECTORY);
    auto p = error_to_exception_ptr(failed);
    ASSERT_TRUE(p);
    EXPECT_EQ(exception_ptr_to_exit_code(p), zv::EC_NOT_A_DIRECTORY);
    EXPECT_EQ(exception_ptr_text(p), "Not a directory");
}

TEST(ErrorMapping, FillingErrorMessages)
{
    zv::Error out;
    exception_to_error(&out, cf_system_error_t(sys(std::errc::no_such_file_or_directory), "open"));
    EXPECT_EQ(out.code(), zv::EC_NO_SUCH_ENTRY);
    EXPECT_EQ(out.what(), "open: No such file or directory");

    exception_ptr_to_error(&out, std::make_exception_ptr(std::bad_alloc()));
    EXPECT_EQ(out.code(), zv::EC_NO_MEMORY);
    EXPECT_EQ(out.what(), "Not enough memory");

    error_code_to_error(&out, zv::make_error_code(zv::EC_INVALID_STATE));
    EXPECT_EQ(out.code(), zv::EC_INVALID_STATE);
    EXPECT_EQ(out.what(), "Invalid state");

    EXPECT_FALSE(error_code_to_exception_ptr({}));
    auto p = error_code_to_exception_ptr(sys(std::errc::read_only_file_system), "rename");
    EXPECT_EQ(exception_ptr_text(p), "rename: Read-only file system");
    EXPECT_EQ(exception_ptr_to_exit_code(p), zv::EC_READ_ONLY_FS);
    EXPECT_EQ(exception_ptr_text(error_code_to_exception_ptr(sys(std::errc::read_only_file_system))),
              "Read-only file system");
}

TEST(ErrorMapping, SystemErrorTextsCarryNoCategoryOrLocation)
{
    EXPECT_STREQ(cf_system_error_t(sys(std::errc::no_such_file_or_directory), "read").what(),
                 "read: No such file or directory");
    EXPECT_STREQ(cf_filesystem_error_t("open", "/a\"b&c", sys(std::errc::permission_denied)).what(),
                 "open: Permission denied: \"/a&\"b&&c\"");
}

// The agent's own system errors keep boost's text, category and value included.
TEST(ErrorMapping, ErrnoErrorsKeepCategoryAndValue)
{
    EXPECT_STREQ(errno_error(ENOENT, "pipe").what(), "pipe: No such file or directory [system:2]");
    errno = EACCES;
    const boost::system::system_error current = errno_error("fork failed");
    EXPECT_EQ(current.code(), errno_code(EACCES));
    EXPECT_STREQ(current.what(), "fork failed: Permission denied [system:13]");
}
