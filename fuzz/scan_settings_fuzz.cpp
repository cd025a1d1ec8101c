// The server's scan settings text converted into a scan request. Any text
// either converts completely (origin, pid, scan_processes, at least one path,
// the four interactive flags agreeing) or raises a std::exception.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>
#include <unistd.h>

#include "agent/conf/scan_request.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string settings(reinterpret_cast<const char*>(data), size);
    qe_scan_request_t out;
    try {
        out = qe_convert_scan_request_from_qe(settings);
    } catch (const std::exception&) {
        return 0;
    }
    const auto& request = out.request;
    if (!request.IsInitialized() || request.origin() != zv::APP_QESKAN ||
        request.origin_pid() != static_cast<uint32_t>(getpid()) || !request.scan_processes() ||
        request.included_path_size() == 0)
        std::abort();
    if (out.report_clean != out.interactive || out.report_errors != out.interactive ||
        out.report_threats != out.interactive)
        std::abort();
    if (request.boot_dev_path_size() > 1)
        std::abort();
    return 0;
}
