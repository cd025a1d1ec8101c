#pragma once
// The scan of an enterprise scan task both ways: the server's scan settings
// text as the scheduler's parameters, and the parameters as the scanner's
// request. The owner's links convert with these (owner_scheduler_t); the
// scheduler's tests give their own conversion.

#include <string>

#include "agent/conf/scan_request.hpp"
#include "agent/scheduler/scheduler_links.hpp"

// The conversion's request and actions, `exclusive` for an interactive
// scan. Raises std::runtime_error (or derived) for settings it cannot read,
// whatever the conversion raised.
qeskan_params_t qeskan_params_of(const std::string& settings);

// An exclusive scan is the scanner's interactive one, which reports
// everything, as the conversion makes it.
qe_scan_request_t scan_request_of(const qeskan_params_t& params);
