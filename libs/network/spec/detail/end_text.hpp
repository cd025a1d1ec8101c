#pragma once
// The fallback chain of a socket end's text: read the endpoint, compose it
// (again without names when that fails), else stand in a fixed text.

#include <exception>
#include <string>

#include "network/start/statics.hpp"
#include "runtime/errors/exceptions.hpp"
#include "runtime/log/logging.hpp"

namespace network::utils::detail {

inline void log_debug(const char* format, const std::string& text)
{
    if (auto h = runtime::logging::is_logged(runtime::logging::SS_NETWORK, runtime::logging::LL_DEBUG))
        runtime::logging::message(h, format, text.c_str());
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
        log_debug("Unable to retrieve endpoint because of %s", exceptions::std_exception_text(e));
        return "<not_connected>";
    }
    for (const bool names : {with_names, false}) {
        try {
            std::string out;
            compose(out, endpoint, names);
            return out;
        } catch (const std::exception& e) {
            if (!names) {
                log_debug("Unable to format endpoint because of %s", exceptions::std_exception_text(e));
                break;
            }
        }
    }
    return "<bad_endpoint>";
}

}  // namespace network::utils::detail
