#pragma once
// The fallback chain of a socket end's text: read the endpoint, compose it
// (again without names when that fails), else stand in a fixed text.

#include <exception>
#include <string>

#include "network/start/statics.hpp"
#include "runtime/errors/exceptions.hpp"
#include "runtime/log/logging.hpp"

namespace network::utils::detail {

// "Unable to <action> endpoint because of <cause>" at DEBUG.
inline void log_failure(const char* action, const std::exception& e)
{
    runtime::logging::log_at(runtime::logging::SS_NETWORK, runtime::logging::LL_DEBUG,
                             "Unable to %s endpoint because of %s", action, exceptions::std_exception_text(e).c_str());
}

// `read()` gives the endpoint, `compose(out, endpoint, names)` its text.
// "<not_connected>" when reading throws, "<bad_endpoint>" when composing
// throws without names too; each with a DEBUG line on "Network".
template <class Read, class Compose>
std::string end_text(Read read, Compose compose, bool with_names)
{
    decltype(read()) endpoint;
    try {
        endpoint = read();
    } catch (const std::exception& e) {
        log_failure("retrieve", e);
        return "<not_connected>";
    }
    for (const bool names : {with_names, false}) {
        try {
            std::string out;
            compose(out, endpoint, names);
            return out;
        } catch (const std::exception& e) {
            if (!names) {
                log_failure("format", e);
                break;
            }
        }
    }
    return "<bad_endpoint>";
}

}  // namespace network::utils::detail
