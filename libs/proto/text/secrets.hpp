#pragma once
// Commands whose parameters carry credentials: the framing log shows their
// name and "***" in place of the parameters, at every level.

#include "runtime/text/lstr.hpp"

namespace network::proto {

inline bool has_secret_parameters(const runtime::lstr_t& name)
{
    return name == runtime::lstr_t("GOTIT") || name == runtime::lstr_t("EMPLACED") ||
           name == runtime::lstr_t("PROXYLOGIN");
}

}  // namespace network::proto
