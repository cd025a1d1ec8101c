#include "agent/core/runtime_log_adapter.hpp"

#include <array>

#include "frame/log/agent_log.hpp"
#include "frame/log/log_factory.hpp"
#include "proto/cfg/config.hpp"
#include "runtime/log/logging.hpp"

namespace {

namespace rl = runtime::logging;

// Indexed by the 4-bit runtime level. DISABLED and the unnamed 14 and 15 count
// as errors, so that nothing a library logs is lost below the threshold.
constexpr std::array<int, 16> agent_levels = {
    cf_log_t::Error,  cf_log_t::Error, cf_log_t::Error, cf_log_t::Warning,  // DISABLED CRIT ERROR WARNING
    cf_log_t::Notice, cf_log_t::Info,  cf_log_t::Debug, cf_log_t::Debug,    // NOTICE INFO TRACE TRACE1
    cf_log_t::Debug,  cf_log_t::Debug, cf_log_t::Debug, cf_log_t::Debug,    // TRACE2 TRACE3 DEBUG DEBUG1
    cf_log_t::Debug,  cf_log_t::Debug, cf_log_t::Error, cf_log_t::Error,    // DEBUG2 DEBUG3 14 15
};

// Indexed by the agent threshold. An Error threshold opens CRIT alone: the
// runtime's ERROR records are left out then.
constexpr std::array<unsigned, 5> runtime_levels = {rl::LL_DEBUG3, rl::LL_INFO, rl::LL_NOTICE, rl::LL_WARNING,
                                                    rl::LL_CRIT};

}  // namespace

qe_logger_t::qe_logger_t() : logger("trace", false) {}

std::shared_ptr<qe_logger_t> qe_logger_t::install()
{
    auto adapter = std::make_shared<qe_logger_t>();
    rl::clear();
    rl::add(adapter);
    rl::set_level(rl::SS_ALL, rl::LL_DEBUG3);
    cf_log(cf_log_t::Debug, "added QE logger");
    return adapter;
}

void qe_logger_t::configure(const zv::QEAgentConfig& settings, bool /*first_pass*/)
{
    const int threshold = log_level_from_setting(settings.log_level());
    cf_log_level = threshold;
    cf_log_install(create_log(zv::Log(settings.actual_log()), nullptr, nullptr));
    rl::set_level(rl::SS_ALL, static_cast<unsigned char>(runtime_level(threshold)));
    network::proto::cfg::debug = settings.debug_config();
}

void qe_logger_t::message(param& record)
{
    const int level = agent_level(record.key % 16);
    if (!cf_log_enabled(level))
        return;
    if (record.subsystem.empty())
        cf_log(level, record.text.to_string());
    else
        cf_log(level, "[" + record.subsystem + "] " + record.text.to_string());
}

std::string qe_logger_t::name() { return {}; }

int qe_logger_t::agent_level(unsigned runtime_level) { return agent_levels[runtime_level % 16]; }

unsigned qe_logger_t::runtime_level(int agent_threshold)
{
    return agent_threshold >= 0 && agent_threshold <= 4 ? runtime_levels[agent_threshold] : rl::LL_CRIT;
}
