// Scan errors of scan information blocks.

#include "agent/scan/scan_error_reports.hpp"

#include "agent/base/utils.hpp"
#include "frame/log/agent_log.hpp"
#include "frame/tests/recording_sink.hpp"
#include "scan_fixture.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

struct recording_t : qe::stat::scan_error_t::callback_t {
    void on_scan_error(zv::Application app, int32_t pid, uint32_t flags, const std::string& path,
                       const std::string& owner, const std::string& user) override
    {
        char head[48];
        std::snprintf(head, sizeof head, "%d:%d 0x%x ", int(app), pid, flags);
        errors.push_back(head + path + " [" + owner + "] [" + user + "]");
    }
    std::vector<std::string> errors;
};

void add_report(lm::ScanInfo& info, const std::string& object, int error, int nested_error = 0)
{
    auto& report = *info.add_report()->mutable_scanreport();
    report.set_object(object);
    if (error)
        report.set_error(zv::ScanError(error));
    if (nested_error) {
        auto& item = *report.add_item();
        item.set_object("member");
        item.set_error(zv::ScanError(nested_error));
    }
}

lm::ScanInfo block(uid_t uid)
{
    lm::ScanInfo info;
    info.set_task_id(1);
    info.set_state(lm::SCAN_STATE_RUNNING);
    auto& details = *info.mutable_details();
    details.set_origin(zv::Application(400));
    details.set_origin_pid(9);
    details.set_origin_uid(uid);
    details.set_enqueue_time(0);
    return info;
}

// A reporter logging at Debug into `sink`, and one file of the test's user.
struct scan_error_reports : ::testing::Test {
    scan_error_reports()
    {
        cf_log_level = cf_log_t::Debug;
        cf_log_install(sink);
        std::ofstream(file) << "x";
    }

    std::shared_ptr<recording_sink_t> sink = std::make_shared<recording_sink_t>();
    temp_dir_t files;
    const std::string file = files.path() + "/f";
    const std::string me = qe::utils::get_user_name(::getuid());
    recording_t callback;
    qe::stat::scan_error_t reporter{&callback};
};

TEST_F(scan_error_reports, errors_of_a_block)
{
    auto info = block(::getuid());
    add_report(info, file, 7);
    add_report(info, file, 40, 7);         // the limit gives way to the member's error
    add_report(info, file, 40);            // a limit only: skipped
    add_report(info, file, 0);             // clean: skipped
    add_report(info, files.path() + "/missing", 2);
    sink->lines.clear();
    reporter.on_scan_info(info);
    EXPECT_EQ(callback.errors, std::vector<std::string>({"400:9 0x20 " + file + " [" + me + "] [" + me + "]",
                                                         "400:9 0x20 " + file + " [" + me + "] [" + me + "]",
                                                         "400:9 0x800020 " + files.path() + "/missing [] [" + me + "]"}));
    EXPECT_EQ(lines_with(*sink, "Debug: [scan_error] ").size(), 1u);
    EXPECT_EQ(lines_with(*sink, "lstat").size(), 1u);

    // An origin uid without an account.
    callback.errors.clear();
    sink->lines.clear();
    auto unknown = block(3999999);
    add_report(unknown, file, 8);
    reporter.on_scan_info(unknown);
    EXPECT_EQ(callback.errors, std::vector<std::string>({"400:9 0x40 " + file + " [" + me + "] []"}));
    EXPECT_EQ(lines_with(*sink, "Debug: [scan_error] ").size(), 1u);

    // The same scan and uid again: looked up once, so its failure is logged
    // once; a block without a scan error looks nobody up.
    sink->lines.clear();
    reporter.on_scan_info(unknown);
    auto clean = block(3999998);
    add_report(clean, file, 0);
    add_report(clean, file, 40);
    reporter.on_scan_info(clean);
    EXPECT_EQ(callback.errors.size(), 2u);
    EXPECT_TRUE(lines_with(*sink, "Debug: [scan_error] ").empty());
    // Once the scan has ended, its next run looks up again.
    auto finished = block(3999999);
    finished.set_state(lm::SCAN_STATE_FINISHED);
    reporter.on_scan_info(finished);
    reporter.on_scan_info(unknown);
    EXPECT_EQ(lines_with(*sink, "Debug: [scan_error] ").size(), 1u);

    // Without details nothing is read.
    callback.errors.clear();
    auto bare = block(::getuid());
    bare.clear_details();
    add_report(bare, file, 7);
    reporter.on_scan_info(bare);
    EXPECT_TRUE(callback.errors.empty());
}

// The owner's look-up that empties the full set of names leaves the user's
// name of the same error whole.
TEST_F(scan_error_reports, names_emptied_between_user_and_owner)
{
    const auto error_block = [&](uint32_t task, uid_t uid) {
        auto info = block(uid);
        info.set_task_id(task);
        add_report(info, file, 8);
        reporter.on_scan_info(info);
    };
    for (uint32_t task = 1; task <= 511; ++task)
        error_block(task, 3999999);  // two names each: the user's and the owner's
    error_block(600, ::getuid());    // one: the owner is the user
    callback.errors.clear();
    error_block(700, ::getuid() + 1);  // the 1024th name, then the owner's look-up
    EXPECT_EQ(callback.errors, std::vector<std::string>({"400:9 0x40 " + file + " [" + me + "] [" +
                                                         qe::utils::get_user_name(::getuid() + 1) + "]"}));
}

}  // namespace
