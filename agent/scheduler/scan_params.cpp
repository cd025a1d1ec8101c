#include "agent/scheduler/scan_params.hpp"

#include <stdexcept>
#include <utility>

#include "frame/app/error_mapping.hpp"

qeskan_params_t qeskan_params_of(const std::string& settings)
{
    qe_scan_request_t converted;
    try {
        converted = qe_convert_scan_request_from_qe(settings);
    } catch (const std::runtime_error&) {
        throw;
    } catch (const std::exception& e) {
        // A malformed number or a missing PATH is a refusal of the settings.
        throw std::runtime_error(current_exception_text(e));
    }
    qeskan_params_t params;
    params.request = std::move(converted.request);
    params.actions = std::move(converted.actions);
    params.exclusive = converted.interactive;
    return params;
}

qe_scan_request_t scan_request_of(const qeskan_params_t& params)
{
    qe_scan_request_t request;
    request.request = params.request;
    request.actions = params.actions;
    request.interactive = params.exclusive;
    request.report_clean = request.report_errors = request.report_threats = params.exclusive;
    return request;
}
