#include "agent/core/qe_inventory.hpp"

#include "agent/cache/cert_manager.hpp"
#include "agent/cache/manager.hpp"
#include "agent/conf/effective_settings.hpp"
#include "agent/conf/enterprise_config.hpp"
#include "agent/conf/manager.hpp"
#include "agent/conf/mesh_mode.hpp"
#include "agent/core/client_acceptor.hpp"
#include "agent/core/configd_tie.hpp"
#include "agent/core/discovery.hpp"
#include "agent/core/logon_watcher.hpp"
#include "agent/core/messages_store.hpp"
#include "agent/core/msg_queue.hpp"
#include "agent/core/my_info.hpp"
#include "agent/core/owner_cache.hpp"
#include "agent/core/owner_conf.hpp"
#include "agent/core/owner_core.hpp"
#include "agent/core/owner_scan.hpp"
#include "agent/core/owner_scheduler.hpp"
#include "agent/core/owner_stat.hpp"
#include "agent/core/owner_sysinfo.hpp"
#include "agent/core/owner_update.hpp"
#include "agent/core/runtime_log_adapter.hpp"
#include "agent/core/server_connection.hpp"
#include "agent/scan/scanner.hpp"
#include "agent/scan/stat_manager.hpp"
#include "agent/scan/sysinfo_collector.hpp"
#include "agent/scheduler/scheduler.hpp"
#include "agent/update/updater.hpp"
#include "frame/app/error_mapping.hpp"
#include "frame/app/system_errors.hpp"
#include "frame/log/agent_log.hpp"

#include <boost/asio/post.hpp>

#include <chrono>
#include <csignal>
#include <utility>

boost::shared_ptr<qe_inventory_t> qe_inventory_t::create(boost::asio::io_context& io)
{
    // The signal waits and the subscriptions follow the last member, as the
    // end of construction; the wait handlers hold weak references, which
    // exist only once the shared pointer does.
    boost::shared_ptr<qe_inventory_t> owner(new qe_inventory_t(io));
    owner->wait_sighup();
    owner->wait_sigterm();
    owner->mesh_manager_->connect_signals();
    owner->enterprise_config_->connect_signals();
    owner->msg_queue_->connect_signals();
    owner->conf_manager_->connect_signals();
    owner->stat_owner_->connect_signals();
    owner->stat_owner_->connect_lumbra_threats(owner->lumbra_->threat_signal);
    owner->stat_owner_->connect_lumbra_scan_info(owner->lumbra_->scan_info_signal);
    owner->stat_owner_->connect_use_mesh(owner->mesh_manager_->sig_use_mesh);
    owner->sysinfo_collector_->connect_signals();
    owner->updater_->connect_signals();
    owner->core_owner_->connect_signals();
    return owner;
}

qe_inventory_t::qe_inventory_t(boost::asio::io_context& io) : io_(io), sighup_(io, SIGHUP), sigterm_(io, SIGTERM, SIGINT)
{
    logger_ = qe_logger_t::install();
    cache_owner_ = std::make_unique<owner_cache_t>(*this);
    conf_owner_ = std::make_unique<owner_conf_t>(*this);
    core_owner_ = std::make_unique<owner_core_t>(*this);
    configd_tie_ = qe_configd_tie_t::create(*this);
    client_acceptor_ = core_owner_->make_client_acceptor();
    my_info_ = std::make_shared<qe_my_info_t>(*this);
    config_ = qe_config_t::create();
    cache_manager_ = std::make_unique<qe::cache::manager_t>(*cache_owner_, get_io_context().get_executor());
    cert_manager_ = std::make_unique<qe_cert_manager_t>(*cache_owner_);
    mesh_manager_ = std::make_unique<qe_mesh_manager_t>(*conf_owner_);
    enterprise_config_ = qe_enterprise_config_t::create(*conf_owner_);
    server_connection_ = qe_server_connection_t::create(*this);
    msg_queue_ = msg_queue_t::create(*this);
    conf_manager_ = std::make_unique<qe::conf::manager_t>(*conf_owner_, io.get_executor());
    discovery_ = qe_discovery_t::create(core_owner_->discovery());
    stat_owner_ = std::make_unique<owner_stat_t>(*this);
    sysinfo_owner_ = std::make_unique<owner_sysinfo_t>(*this);
    stat_manager_ = std::make_unique<qe::stat::manager_t>(*stat_owner_);
    sysinfo_collector_ =
        std::make_unique<qe::scan::sysinfo::collector_t>(*sysinfo_owner_, qe::scan::sysinfo::script_path());
    update_owner_ = std::make_unique<owner_update_t>(*this);
    updater_ = qe::update::updater_t::create(*update_owner_);
    scan_owner_ = std::make_unique<owner_scan_t>(*this);
    scheduler_owner_ = std::make_unique<owner_scheduler_t>(*this);
    lumbra_ = qe::scan::qe_lumbra_t::create(*scan_owner_);
    scanner_ = qe::scan::qe_scanner_t::create(*scan_owner_);
    scheduler_ = scheduler_t::create(*scheduler_owner_);
    server_messages_store_ = std::make_unique<qe_server_messages_store_t>(io_, core_owner_->server_messages_settings());
    logon_watcher_ =
        std::make_unique<qe_logon_watcher_t>(core_owner_->logon_watcher(), std::chrono::microseconds(5000000));
}

qe_inventory_t::~qe_inventory_t() = default;

void qe_inventory_t::run_step(const char* name, bool first, const std::function<void()>& step)
{
    if (step_hook_)
        step_hook_(name, first);
    step();
}

void qe_inventory_t::apply_configuration()
{
    const bool first = !configured_;
    try {
        run_step("logger", first, [&] { qe_logger_t::configure(config_->settings(), first); });
        run_step("configd tie", first, [&] { configd_tie_->configure(first); });
        run_step("client acceptor", first, [&] { client_acceptor_->configure(); });
        run_step("cache manager", first, [&] { cache_manager_->set_cache_directory(); });
        run_step("cert manager", first, [&] { cert_manager_->configure(); });
        run_step("mesh manager", first, [&] { mesh_manager_->configure(first); });
        run_step("enterprise config", first, [&] { enterprise_config_->load(first); });
        run_step("server connection", first, [&] { server_connection_->configure(first); });
        run_step("msg queue", first, [&] { msg_queue_->configure(first); });
        run_step("conf manager", first, [&] { conf_manager_->unlink_deprecated_data_bank(); });
        run_step("discovery", first, [&] { discovery_->configure(); });
        run_step("stat manager", first, [&] { stat_manager_->reconfigure(first); });
        run_step("sysinfo collector", first, [&] { sysinfo_collector_->reconfigure(); });
        run_step("updater", first, [&] { updater_->reconfigure(first); });
        run_step("lumbra", first, [&] { lumbra_->reconfigure(first); });
        run_step("scheduler", first, [&] { scheduler_->start(first); });
        run_step("server messages store", first, [&] { server_messages_store_->configure(); });
    } catch (const std::exception& e) {
        cf_log(cf_log_t::Error,
               [&] { return std::string("Cannot apply specified configuration: ") + current_exception_text(e); });
        throw zv::EC_BAD_CONFIG;
    } catch (zv::ErrorCode code) {
        cf_log(cf_log_t::Error, [&] { return "Cannot apply specified configuration: " + zv_error_code_text(code); });
        throw zv::EC_BAD_CONFIG;
    }
    configured_ = true;
}

void qe_inventory_t::reconfigure(const zv::QEAgentConfig& config)
{
    cf_log(cf_log_t::Debug, "Starting reconfiguration");
    config_->assign(config);
    try {
        apply_configuration();
    } catch (...) {
        cf_log(cf_log_t::Warning, "Reset to default configuration...");
        config_->assign_default(config.has_fallback() ? config.fallback() : zv::QEAgentConfig());
        apply_configuration();
    }
    conf_manager_->on_configuration_pass();
}

// The section's pass, and when it fails the pass with the previous section:
// only that second failure ends the agent.
bool qe_inventory_t::reconfigure_section(qe::conf::enterprise_section_t kind,
                                         const network::proto::cfg::config_t& section)
{
    unsigned passes = 0;
    bool restored_failed = false;
    const bool unstored = enterprise_config_->reconfigure(kind, section, [&] {
        try {
            ++passes;
            apply_configuration();
        } catch (...) {
            restored_failed = passes > 1;
            throw;
        }
    });
    if (restored_failed)
        throw zv::EC_BAD_CONFIG;
    return unstored;
}

bool qe_inventory_t::reconfigure_network(const network::proto::cfg::config_t& section)
{
    return reconfigure_section(qe::conf::enterprise_section_t::network, section);
}

bool qe_inventory_t::reconfigure_unix_agent(const network::proto::cfg::config_t& section)
{
    return reconfigure_section(qe::conf::enterprise_section_t::unix_agent, section);
}

bool qe_inventory_t::reconfigure_agent(const network::proto::cfg::config_t& section)
{
    return reconfigure_section(qe::conf::enterprise_section_t::agent, section);
}

void qe_inventory_t::wait_sighup()
{
    sighup_.async_wait([weak = weak_from_this()](const boost::system::error_code& error, int signal) {
        if (auto self = weak.lock())
            self->on_sighup(error, signal);
    });
}

void qe_inventory_t::wait_sigterm()
{
    sigterm_.async_wait([weak = weak_from_this()](const boost::system::error_code& error, int signal) {
        if (auto self = weak.lock())
            self->on_sigterm(error, signal);
    });
}

void qe_inventory_t::on_sighup(const boost::system::error_code& error, int)
{
    if (error == boost::asio::error::operation_aborted)
        return;
    if (error)
        throw_system_error(error, "SIGHUP");
    cf_log(cf_log_t::Notice, "SIGHUP received, config will be ordered from ConfigD");
    configd_tie_->send_get_config_request();
    wait_sighup();
}

void qe_inventory_t::on_sigterm(const boost::system::error_code& error, int)
{
    if (error == boost::asio::error::operation_aborted)
        return;
    if (error)
        throw_system_error(error, "SIGTERM");
    cf_log(cf_log_t::Notice, "Termination signal received, exiting...");
    stop(zv::EC_APP_TERMINATED);
}

void qe_inventory_t::stop(zv::ErrorCode code)
{
    // A stop in progress runs once; the first cause's status stands.
    if (std::exchange(stopping_, true)) {
        cf_log(cf_log_t::Debug,
               [&] { return "Stop requested while stopping (" + std::to_string(code) + "): ignored"; });
        return;
    }
    run_step("stop logon watcher", false, [&] { logon_watcher_->stop(); });
    run_step("stop scheduler", false, [&] { scheduler_->stop(); });
    run_step("stop scanner", false, [&] { scanner_->stop(); });
    run_step("stop msg queue", false, [&] { msg_queue_->stop(); });
    run_step("stop updater", false, [&] { updater_->stop(); });
    run_step("shutdown server connection", false, [&] {
        server_connection_->shutdown([self = shared_from_this(), code] { self->on_stopped(code); });
    });
}

void qe_inventory_t::on_stopped(zv::ErrorCode code)
{
    run_step("close configd tie", false, [&] { configd_tie_->close(); });
    boost::asio::post(io_, [self = shared_from_this(), code] { throw code; });
}
