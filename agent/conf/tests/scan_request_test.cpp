#include "agent/conf/scan_request.hpp"

#include <cstdlib>
#include <optional>
#include <unistd.h>

#include "conf_test_support.hpp"

namespace {

// PATH for one case; restored afterwards.
class path_env_t {
public:
    explicit path_env_t(const char* value)
        : saved_(std::getenv("PATH") ? std::optional<std::string>(std::getenv("PATH")) : std::nullopt)
    {
        if (value)
            setenv("PATH", value, 1);
        else
            unsetenv("PATH");
    }
    ~path_env_t()
    {
        if (saved_)
            setenv("PATH", saved_->c_str(), 1);
        else
            unsetenv("PATH");
    }

private:
    std::optional<std::string> saved_;
};

const char* const bad_cast = "bad lexical cast: source type value could not be interpreted as target";
const std::string system_dirs_with_games =
    R"(included_path: "/bin" included_path: "/boot" included_path: "/lib" included_path: "/opt" )"
    R"(included_path: "/sbin" included_path: "/tmp" included_path: "/usr/bin" included_path: "/usr/games" )"
    R"(included_path: "/usr/lib" included_path: "/usr/local/bin" included_path: "/usr/local/lib" )"
    R"(included_path: "/usr/local/sbin" included_path: "/usr/sbin" included_path: "/var/mail" included_path: "/var/tmp")";

struct scan_case_t {
    const char* name;
    std::string settings;
    std::string request;  // text form, without the fixed origin, pid and scan_processes
    std::string actions = "";
    bool interactive = false;
    const char* error = nullptr;
    const char* path = "/usr/bin:/usr/games";
};

TEST(ScanRequest, SettingsTexts)
{
    const scan_case_t cases[] = {
        {"empty text has no ScanRemovable", "", "", "", false, bad_cast},
        {"paths given", "QESkanPaths /a,/b%Sc%M,,/d ExcludeFileAndPaths /a/tmp",
         R"(included_path: "/a" included_path: "/b c, " included_path: "/d" excluded_path: "/a/tmp")"},
        {"quoted paths keep blanks", R"(QESkanPaths "/my dir,/other dir")",
         R"(included_path: "/my dir" included_path: "/other dir")"},
        {"quoted empty path is one empty entry", R"(QESkanPaths "")", R"(included_path: "")"},
        {"commas only build the default paths", "QESkanPaths ,,, ScanRemovable 0 ScanFixed 0", system_dirs_with_games},
        {"removable or fixed scans the root", "ScanRemovable 0 ScanFixed +01", R"(included_path: "/")"},
        {"ScanFixed missing", "ScanRemovable 1", "", "", false, bad_cast},
        {"ScanFixed malformed", "ScanRemovable 1 ScanFixed yes", "", "", false, bad_cast},
        {"PATH with empty elements", "ScanRemovable 0 ScanFixed -0",
         R"(included_path: "" included_path: "/bin" included_path: "/boot" included_path: "/lib" )"
         R"(included_path: "/opt" included_path: "/sbin" included_path: "/tmp" included_path: "/usr/bin" )"
         R"(included_path: "/usr/lib" included_path: "/usr/local/bin" included_path: "/usr/local/lib" )"
         R"(included_path: "/usr/local/sbin" included_path: "/usr/sbin" included_path: "/var/mail" )"
         R"(included_path: "/var/tmp" included_path: "/x")",
         "", false, nullptr, "::/x:"},
        {"PATH unset", "ScanRemovable 0 ScanFixed 0", "", "", false, "PATH is not set", nullptr},
        {"PATH unused when paths are given", "QESkanPaths /a", R"(included_path: "/a")", "", false, nullptr, nullptr},
        {"two spaces shift the pairs", "QESkanPaths  /a ScanRemovable 1 ScanFixed 0", R"(included_path: "")"},
        {"leading space makes the first key a value", " QESkanPaths /a ScanRemovable 1 ScanFixed 0", "", "", false,
         bad_cast},
        {"boot, links, heuristics", "QESkanPaths /a ScanBoot 1 FollowSymbolicLinks 0 ScanHeuristic 00",
         R"(included_path: "/a" boot_dev_path: "*" follow_symlinks: false heuristic_analysis: false)"},
        {"ScanBoot off adds nothing", "QESkanPaths /a ScanBoot 0", R"(included_path: "/a")"},
        {"malformed boolean", "QESkanPaths /a FollowSymbolicLinks 10", "", "", false, bad_cast},
        {"actions per class",
         "QESkanPaths /a InfectedFiles 2 SuspiciousFiles 4 ActionAdware 8 ActionDialers 1 ActionJokes 0 "
         "ActionRiskware 2 ActionHacktools 4",
         R"(included_path: "/a")",
         "on_known_virus: FILE_ACTION_QUARANTINE on_suspicious: FILE_ACTION_DELETE on_adware: FILE_ACTION_IGNORE "
         "on_dialers: FILE_ACTION_CURE on_jokes: FILE_ACTION_REPORT on_riskware: FILE_ACTION_QUARANTINE "
         "on_hacktools: FILE_ACTION_DELETE"},
        {"IncurableFiles ignored unless CURE", "QESkanPaths /a InfectedFiles 0 IncurableFiles 4",
         R"(included_path: "/a")", "on_known_virus: FILE_ACTION_REPORT"},
        {"IncurableFiles after CURE", "QESkanPaths /a InfectedFiles 1 IncurableFiles 4", R"(included_path: "/a")",
         "on_known_virus: FILE_ACTION_CURE on_incurable: FILE_ACTION_DELETE"},
        {"unknown action", "QESkanPaths /a InfectedFiles 3", "", "", false, "unknown action"},
        {"negative action", "QESkanPaths /a ActionJokes -1", "", "", false, "unknown action"},
        {"numbers", "QESkanPaths /a MaxTimeMills 2147483647 MaxCompressionRatio 0",
         R"(included_path: "/a" scan_timeout_ms: 2147483647 max_compression_ratio: 0)"},
        {"number beyond 32 bits", "QESkanPaths /a MaxTimeMills 2147483648", "", "", false, bad_cast},
        {"negative number for an unsigned field", "QESkanPaths /a MaxCompressionRatio -5", "", "", false, bad_cast},
        {"number with a blank", R"(QESkanPaths /a MaxTimeMills "5 ")", "", "", false, bad_cast},
        {"archives on without a level keep the default", "QESkanPaths /a CheckArchives 1", R"(included_path: "/a")"},
        {"archives off", "QESkanPaths /a CheckArchives 0", R"(included_path: "/a" archive_max_level: 0)"},
        {"level limits from MaxArchLevel",
         "QESkanPaths /a MaxArchLevel 3 CheckEMailFiles 1 CheckContainer 0 CheckArchives 1",
         R"(included_path: "/a" packer_max_level: 3 archive_max_level: 3 mail_max_level: 3 container_max_level: 0)"},
        {"duplicate key keeps the first value", "QESkanPaths /a QESkanPaths /b MaxArchLevel 2 MaxArchLevel x",
         R"(included_path: "/a" packer_max_level: 2)"},
        {"interactive", "QESkanPaths /a ScanInteractive 1", R"(included_path: "/a")", "", true},
        {"fast", "QESkanPaths /a ScanType fast", R"(included_path: "/a" comment: "{\"type\":\"QESKAN_FAST\"}")"},
        {"full", "QESkanPaths /a ScanType full", R"(included_path: "/a" comment: "{\"type\":\"QESKAN_FULL\"}")"},
        {"custom", "QESkanPaths /a ScanType custom", R"(included_path: "/a" comment: "{\"type\":\"QESKAN_CUSTOM\"}")"},
        {"FULL in capitals", "QESkanPaths /a ScanType FULL", R"(included_path: "/a")"},
        {"unknown keys are kept and never read", "Origin 12 QESkanPaths /a scanprocesses 0", R"(included_path: "/a")"},
        {"last key without value", "QESkanPaths /a ScanInteractive", R"(included_path: "/a")"},
        {"bad percent escape", "QESkanPaths /a%QQ/b", "", "", false, "invalid quoted string"},
        {"open quote runs to the end", R"(QESkanPaths "/a ScanInteractive 1)",
         R"(included_path: "/a ScanInteractive 1")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        path_env_t path(c.path);
        if (c.error) {
            try {
                qe_convert_scan_request_from_qe(c.settings);
                ADD_FAILURE() << "converted";
            } catch (const std::exception& e) {
                EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
            }
            continue;
        }
        const qe_scan_request_t out = qe_convert_scan_request_from_qe(c.settings);
        lm::ScanRequest request;
        google::protobuf::TextFormat::Parser parser;
        parser.AllowPartialMessage(true);
        ASSERT_TRUE(parser.ParseFromString(c.request, &request));
        request.set_origin(zv::APP_QESKAN);
        request.set_origin_pid(static_cast<uint32_t>(getpid()));
        request.set_scan_processes(true);
        EXPECT_EQ(short_text(out.request), short_text(request));
        EXPECT_EQ(short_text(out.actions), c.actions);
        EXPECT_EQ(out.interactive, c.interactive);
        EXPECT_EQ(out.report_clean, c.interactive);
        EXPECT_EQ(out.report_errors, c.interactive);
        EXPECT_EQ(out.report_threats, c.interactive);
    }
}

}  // namespace
