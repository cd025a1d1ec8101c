// The exit hooks end the process, so each case runs in a freshly started child.
#include "frame/app/command_line.hpp"
#include "frame/app/error_category.hpp"
#include "frame/app/exit_report.hpp"
#include "frame/log/agent_log.hpp"
#include "frame/log/log_factory.hpp"

#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <exception>
#include <stdexcept>
#include <thread>

namespace {

class ExitHooks : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

[[noreturn]] void terminate_with(std::exception_ptr p)
{
    std::set_terminate(terminate_handler);
    std::thread([p] { std::rethrow_exception(p); }).join();  // escapes the thread: terminate
    std::_Exit(99);
}

}  // namespace

TEST_F(ExitHooks, ExitReportPrintsQueuedLinesAndTheNamedStatus)
{
    EXPECT_EXIT(
        {
            cf_log_message(cf_log_t::Notice, "QEAgent 1.2.3.4");
            cf_log_message(cf_log_t::Info, "below Notice");
            report_exit_status(zv::EC_APP_TERMINATED);
        },
        ::testing::ExitedWithCode(107),
        "^Notice: QEAgent 1\\.2\\.3\\.4\nNotice: Exit with status 107 \\(Process terminated by signal\\)\n$");
    EXPECT_EXIT(report_exit_status(103), ::testing::ExitedWithCode(103), "^Notice: Exit with status 103 \\(103\\)\n$");
    EXPECT_EXIT(report_exit_status(0), ::testing::ExitedWithCode(0), "^Notice: Exit with status 0 \\(Success\\)\n$");
}

TEST_F(ExitHooks, ExitReportKeepsAnInstalledSinkAndItsThreshold)
{
    // The command line's console sink at Error hides the report.
    EXPECT_EXIT(
        {
            cf_log_level = cf_log_t::Error;
            cf_log_install(create_console_log());
            report_exit_status(125);
        },
        ::testing::ExitedWithCode(125), "^$");
}

TEST_F(ExitHooks, TerminateHandlerLogsAndEndsWithTheMappedCode)
{
    EXPECT_EXIT(terminate_with(std::make_exception_ptr(42)), ::testing::ExitedWithCode(125),
                "^Error: Unexpected exception\n$");
    EXPECT_EXIT(terminate_with(std::make_exception_ptr(std::runtime_error("boost::asio::misc: gone"))),
                ::testing::ExitedWithCode(125), "^Error: misc: gone\n$");
    EXPECT_EXIT(terminate_with(std::make_exception_ptr(std::bad_alloc())), ::testing::ExitedWithCode(21),
                "^Error: Not enough memory\n$");
    EXPECT_EXIT(terminate_with(std::make_exception_ptr(boost::system::system_error(
                    zv::make_error_code(zv::EC_INVALID_STATE)))),
                ::testing::ExitedWithCode(69), "^Error: ");
    EXPECT_EXIT(
        {
            std::set_terminate(terminate_handler);
            std::terminate();  // nothing in flight
        },
        ::testing::ExitedWithCode(125), "^Error: Unexpected exception\n$");
}

TEST_F(ExitHooks, ProtobufDiagnosticsReachTheLogAtTheirLevels)
{
    EXPECT_EXIT(
        {
            cf_log_install(create_console_log());
            cf_log_level = cf_log_t::Info;
            protobuf_log_handler(google::protobuf::LOGLEVEL_INFO, "f.cc", 1, "info text");
            protobuf_log_handler(google::protobuf::LOGLEVEL_WARNING, "f.cc", 2,
                                 "Reading dangerously large protocol message.  If the message turns out");
            protobuf_log_handler(google::protobuf::LOGLEVEL_WARNING, "f.cc", 3, "other warning");
            protobuf_log_handler(google::protobuf::LOGLEVEL_ERROR, "f.cc", 4, "error text");
            protobuf_log_handler(google::protobuf::LOGLEVEL_FATAL, "f.cc", 5, "fatal text");
            cf_log_level = cf_log_t::Warning;
            protobuf_log_handler(google::protobuf::LOGLEVEL_INFO, "f.cc", 6, "hidden info");
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "^Info: info text\nWarning: other warning\nError: error text\nError: fatal text\n$");
}
