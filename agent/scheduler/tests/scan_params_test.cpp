// An enterprise scan task's settings as the scheduler's parameters, and the
// parameters as the scanner's request.

#include "agent/scheduler/scan_params.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

// Interactive settings are an exclusive scan; whatever the conversion
// raises reaches the scheduler as std::runtime_error.
TEST(ScanParams, FromTheServersSettings)
{
    struct row_t {
        const char* settings;
        bool exclusive;
        const char* error;  // part of the refusal, or null
    };
    const row_t rows[] = {
        {"QESkanPaths /a", false, nullptr},
        {"QESkanPaths /a ScanInteractive 1", true, nullptr},
        {"QESkanPaths /a ScanInteractive 0 InfectedFiles 2", false, nullptr},
        {"QESkanPaths /a InfectedFiles 3", false, "unknown action"},
        {"ScanFixed maybe", false, "bad lexical cast"},
        {"QESkanPaths /a MaxTimeMills -1", false, "bad lexical cast"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.settings);
        if (row.error) {
            try {
                qeskan_params_of(row.settings);
                ADD_FAILURE() << "accepted";
            } catch (const std::runtime_error& e) {
                EXPECT_NE(std::string(e.what()).find(row.error), std::string::npos) << e.what();
            }
            continue;
        }
        const auto params = qeskan_params_of(row.settings);
        EXPECT_EQ(params.exclusive, row.exclusive);
        ASSERT_EQ(params.request.included_path_size(), 1);
        EXPECT_EQ(params.request.included_path(0), "/a");
    }
    EXPECT_EQ(qeskan_params_of("QESkanPaths /a InfectedFiles 2").actions.on_known_virus(), zv::FILE_ACTION_QUARANTINE);
}

// The scanner's request is the one the conversion of the same settings gives.
TEST(ScanParams, AsTheScannersRequest)
{
    for (const char* settings : {"QESkanPaths /a InfectedFiles 2", "QESkanPaths /a ScanInteractive 1"}) {
        SCOPED_TRACE(settings);
        const qe_scan_request_t expected = qe_convert_scan_request_from_qe(settings);
        const qe_scan_request_t request = scan_request_of(qeskan_params_of(settings));
        EXPECT_EQ(request.request.SerializeAsString(), expected.request.SerializeAsString());
        EXPECT_EQ(request.actions.SerializeAsString(), expected.actions.SerializeAsString());
        EXPECT_EQ(request.interactive, expected.interactive);
        EXPECT_EQ(request.report_clean, expected.report_clean);
        EXPECT_EQ(request.report_errors, expected.report_errors);
        EXPECT_EQ(request.report_threats, expected.report_threats);
    }
}

}  // namespace
