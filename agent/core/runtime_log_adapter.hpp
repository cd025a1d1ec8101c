#pragma once
// The runtime library's log joined to the agent log: a runtime log target that
// hands every record to the agent log, and the log part of the agent's
// configuration (the agent threshold and sink, the runtime's overall level,
// the configuration-tree debugging switch).

#include <memory>
#include <string>

#include "runtime/log/logger.hpp"
#include "schemas/qeagent_config.pb.h"

// The runtime's only log target while the agent runs. message() may run on any
// thread that logs through the runtime; it keeps no state and relies on the
// agent log's lock. install() and configure() run on the io thread.
class qe_logger_t : public runtime::logging::logger {
public:
    qe_logger_t();

    // Removes every runtime log target, registers a new adapter as the only
    // one, opens the runtime log fully (SS_ALL at DEBUG3) and logs
    // "added QE logger" at Debug. The caller keeps the adapter.
    static std::shared_ptr<qe_logger_t> install();

    // Applies the log settings of one reconfiguration pass, in this order: the
    // agent threshold, the sink of `actual_log`, the runtime's overall level
    // and the configuration-tree debugging switch. A sink that cannot be built
    // throws; the threshold already set stays. `first_pass` is not used.
    static void configure(const zv::QEAgentConfig& settings, bool first_pass);

    // "[subsystem] text" (the text alone for a nameless subsystem) at the
    // folded level, when the agent threshold admits it.
    void message(param& record) override;
    std::string name() override;

    // The agent level of a runtime level, and the runtime overall level for
    // an agent threshold.
    static int agent_level(unsigned runtime_level);
    static unsigned runtime_level(int agent_threshold);
};
