#pragma once
// The reports the services hand to the outgoing command queue, one record per
// kind: the statistics manager's run begin and end, statistics and virus
// reports, and the scheduler's job results. The queue keeps each record as it
// was given (a virus report after its text conversions) and sends it as BEGIN,
// END, STATISTICS, VIRUS or JOBEXECUTED.

#include <cstdint>
#include <string>

// A component's run began.
struct begin_report_t {
    std::string run_id;
    std::uint32_t code = 0;  // the server's code of the component
    std::string user;
    std::uint32_t engine_version = 0;
    std::uint32_t records = 0;  // the engine's virus records
};

// A component's run ended.
struct end_report_t {
    std::string run_id;
    std::uint32_t code = 0;
    std::uint32_t exit_code = 0;
};

// One statistics line: run id, component code, counters and user.
struct statistics_report_t {
    std::string counters;
};

// A threat found, or a scan error (type code 0, no name and no digests).
struct virus_report_t {
    std::string run_id;
    std::uint32_t code = 0;
    std::uint32_t type_code = 0;
    std::uint32_t flags = 0;
    std::string name;
    std::string path;
    std::string owner;
    std::string user;
    std::string sha1;
    std::string sha256;
};

// A job of the scheduler ended.
struct job_executed_report_t {
    bool success = false;
    std::string name;
    std::string id;
    std::string text;
};
