#pragma once
// The agent's effective settings: the configuration message the daemon sent
// last, which every service reads while a configuration pass applies it, and
// whether it is the fallback the agent took after a failed pass. Every
// assignment is written to the agent log at Debug, one line per present field.
//
// Lives as long as the service owner; used on the io thread only.

#include <memory>

#include "schemas/qeagent_config.pb.h"

class qe_config_t : public std::enable_shared_from_this<qe_config_t> {
public:
    static std::shared_ptr<qe_config_t> create();

    // Logs `settings`, takes a copy and clears the fallback flag.
    void assign(const zv::QEAgentConfig& settings);
    // As assign, then sets the fallback flag.
    void assign_default(const zv::QEAgentConfig& settings);

    const zv::QEAgentConfig& settings() const { return config; }
    // True from a failed pass until the next assign.
    bool is_default() const { return fallback_in_use; }

private:
    zv::QEAgentConfig config;
    bool fallback_in_use = false;
};

namespace qe::conf {

// One Debug line per present field, in the fixed order, the fallback's own
// lines after "fallback:"; nothing is formatted while Debug is off.
void log_settings(const zv::QEAgentConfig& settings);

}  // namespace qe::conf
