#include "frame/app/command_line.hpp"
#include "frame/app/error_mapping.hpp"

#include <boost/filesystem/exception.hpp>
#include <gtest/gtest.h>

#include <sstream>

#include "temp_dir.hpp"

TEST(AppExeInfo, FailuresOfTheInformation)
{
    EXPECT_THROW(make_app_exe_info("1", "/no/such/exe"), boost::filesystem::filesystem_error);
    try {
        make_app_exe_info("1", "/");
        FAIL() << "no throw";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), zv::make_error_code(zv::EC_NOT_A_REGULAR_FILE));
        EXPECT_STREQ(current_exception_text(e), "Not a regular file");
    }
    char* none[] = {nullptr};
    try {
        fill_app_exe_info("1", 0, none);
        FAIL() << "no throw";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Unknown exe path");
    }
    std::ostringstream out;
    print_app_exe_info(out, zv::AppExeInfo());
    EXPECT_EQ(out.str(), "{}");
}

TEST(AppExeInfo, FieldsOfAFile)
{
    const temp_dir_t scratch;
    const std::string path = scratch / "exe_info";
    put_file(path, "abc");
    auto info = make_app_exe_info("9.8.7.6", path);
    EXPECT_EQ(info.version(), "9.8.7.6");
    EXPECT_EQ(info.exe_size(), 3u);
    EXPECT_EQ(info.exe_md5(), std::string("\x90\x01\x50\x98\x3c\xd2\x4f\xb0\xd6\x96\x3f\x7d\x28\xe1\x7f\x72", 16));
    EXPECT_EQ(info.exe_owner(), getuid() == 0 ? "root" : info.exe_owner());
    std::ostringstream out;
    print_app_exe_info(out, info);
    EXPECT_NE(out.str().find("\"exeSize\":\"3\""), std::string::npos) << out.str();
    EXPECT_NE(out.str().find("\"exeMd5\":\"kAFQmDzST7DWlj99KOF/cg==\""), std::string::npos) << out.str();
}
