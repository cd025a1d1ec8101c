#pragma once
// Commands whose parameters carry credentials: the framing log shows their
// name and "***" in place of the parameters, at every level. Configuration
// texts travel as parameters before protocol 3.50 and may hold passwords.

#include "runtime/text/lstr.hpp"

namespace network::proto {

inline bool has_secret_parameters(const runtime::lstr_t& name)
{
    return name == runtime::lstr_t("GOTIT") || name == runtime::lstr_t("EMPLACED") ||
           name == runtime::lstr_t("PROXYLOGIN") || name == runtime::lstr_t("CONFIG") ||
           name == runtime::lstr_t("PERUSERCFG") || name == runtime::lstr_t("PROFILECFG") ||
           name == runtime::lstr_t("SAVECONFIG") || name == runtime::lstr_t("SAVECONFIGDIFF");
}

}  // namespace network::proto
