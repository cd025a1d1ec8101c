#pragma once
// The server's scan settings text (blank-separated keys and values) turned
// into one request for the scanning service, with the report flags, the
// actions per threat class and whether the scan is interactive. Stateless:
// reads only its argument, PATH and the process id.

#include <string>

#include "schemas/lumbra_client_ipc.pb.h"

struct qe_scan_request_t {
    lm::ScanRequest request;
    bool report_clean = false;
    bool report_errors = false;
    bool report_threats = false;
    lm::ActionSet actions;
    bool interactive = false;
};

// Complete or throws (std::exception): boost::bad_lexical_cast for a
// malformed boolean or number (a negative one included: the fields are
// unsigned), std::runtime_error "unknown action", the runtime's quoted-format
// error for a bad %-escape in a path, std::logic_error when the default scan
// paths need PATH and it is unset.
qe_scan_request_t qe_convert_scan_request_from_qe(const std::string& settings);
