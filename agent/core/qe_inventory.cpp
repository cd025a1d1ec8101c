#include "agent/core/qe_inventory.hpp"

#include "agent/cache/manager.hpp"
#include "agent/core/client_acceptor.hpp"
#include "agent/core/configd_tie.hpp"
#include "agent/core/discovery.hpp"
#include "agent/core/logon_watcher.hpp"
#include "agent/core/messages_store.hpp"
#include "agent/core/msg_queue.hpp"
#include "agent/core/my_info.hpp"
#include "agent/core/owner_core.hpp"
#include "agent/core/runtime_log_adapter.hpp"
#include "agent/core/server_connection.hpp"
#include "agent/core/standins/conf_services.hpp"
#include "agent/core/standins/core_services.hpp"
#include "agent/core/standins/scan_services.hpp"
#include "agent/core/standins/scheduler.hpp"
#include "agent/core/standins/updater.hpp"
#include "frame/app/error_mapping.hpp"
#include "frame/app/system_errors.hpp"
#include "frame/log/agent_log.hpp"

#include <boost/asio/post.hpp>

#include <chrono>
#include <csignal>

namespace {

void log_owner(int level, const std::string& text)
{
    if (cf_log_enabled(level))
        cf_log_message(level, text);
}

}  // namespace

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
    owner->stat_manager_->connect_signals();
    owner->sysinfo_collector_->connect_signals();
    owner->updater_->connect_signals();
    owner->core_links_->connect_signals();
    return owner;
}

qe_inventory_t::qe_inventory_t(boost::asio::io_context& io) : io_(io), sighup_(io, SIGHUP), sigterm_(io, SIGTERM, SIGINT)
{
    logger_ = qe_logger_t::install();
    core_links_ = std::make_unique<qe_owner_core_t>(*this);
    configd_tie_ = qe_configd_tie_t::create(*this);
    client_acceptor_ = core_links_->make_client_acceptor();
    my_info_ = std::make_shared<qe_my_info_t>(*this);
    config_ = qe_config_t::create();
    cache_manager_ = std::make_unique<qe::cache::manager_t>(*this);
    cert_manager_ = std::make_unique<qe_cert_manager_t>(*this);
    mesh_manager_ = std::make_unique<qe_mesh_manager_t>(*this);
    enterprise_config_ = qe_enterprise_config_t::create(*this);
    server_connection_ = qe_server_connection_t::create(*this);
    msg_queue_ = msg_queue_t::create(*this);
    conf_manager_ = std::make_unique<qe::conf::manager_t>(*this);
    discovery_ = qe_discovery_t::create(*core_links_);
    stat_manager_ = std::make_unique<qe::stat::manager_t>(*this);
    sysinfo_collector_ = std::make_unique<qe::sysinfo::collector_t>(*this);
    updater_ = qe::update::updater_t::create(*this);
    lumbra_ = qe_lumbra_t::create(*this);
    scanner_ = qe_scanner_t::create(*this);
    scheduler_ = qe::standin::scheduler_t::create(*this);
    server_messages_store_ = std::make_unique<qe_server_messages_store_t>(io_, core_links_->server_messages_settings());
    logon_watcher_ = std::make_unique<qe_logon_watcher_t>(*core_links_, std::chrono::microseconds(5000000));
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
        run_step("cert manager", first, [&] { cert_manager_->configure(first); });
        run_step("mesh manager", first, [&] { mesh_manager_->configure(first); });
        run_step("enterprise config", first, [&] { enterprise_config_->load(first); });
        run_step("server connection", first, [&] { server_connection_->configure(first); });
        run_step("msg queue", first, [&] { msg_queue_->configure(first); });
        run_step("conf manager", first, [&] { conf_manager_->unlink_deprecated_data_bank(first); });
        run_step("discovery", first, [&] { discovery_->configure(); });
        run_step("stat manager", first, [&] { stat_manager_->reconfigure(first); });
        run_step("sysinfo collector", first, [&] { sysinfo_collector_->reconfigure(first); });
        run_step("updater", first, [&] { updater_->reconfigure(first); });
        run_step("lumbra", first, [&] { lumbra_->reconfigure(first); });
        run_step("scheduler", first, [&] { scheduler_->start(first); });
        run_step("server messages store", first, [&] { server_messages_store_->configure(); });
    } catch (const std::exception& e) {
        log_owner(cf_log_t::Error, std::string("Cannot apply specified configuration: ") + current_exception_text(e));
        throw zv::EC_BAD_CONFIG;
    } catch (zv::ErrorCode code) {
        log_owner(cf_log_t::Error, "Cannot apply specified configuration: " + zv_error_code_text(code));
        throw zv::EC_BAD_CONFIG;
    }
    configured_ = true;
}

void qe_inventory_t::reconfigure(const zv::QEAgentConfig& config)
{
    log_owner(cf_log_t::Debug, "Starting reconfiguration");
    config_->assign(config);
    try {
        apply_configuration();
    } catch (...) {
        log_owner(cf_log_t::Warning, "Reset to default configuration...");
        config_->assign_default(config.has_fallback() ? config.fallback() : zv::QEAgentConfig());
        apply_configuration();
    }
}

void qe_inventory_t::reconfigure_section(
    const char* what, const network::proto::cfg::config_t& section,
    std::shared_ptr<const network::proto::cfg::config_t> (qe_enterprise_config_t::*current)() const,
    void (qe_enterprise_config_t::*set)(const network::proto::cfg::config_t&))
{
    log_owner(cf_log_t::Debug, std::string("Starting reconfiguration with new enterprise ") + what + " configuration");
    auto& enterprise = *enterprise_config_;
    const auto previous = (enterprise.*current)();
    (enterprise.*set)(section);
    try {
        apply_configuration();
    } catch (zv::ErrorCode) {
        log_owner(cf_log_t::Error, std::string("Cannot apply new enterprise ") + what +
                                       " configuration, the previous one is restored");
        if (previous)
            (enterprise.*set)(*previous);
        else
            (enterprise.*set)(network::proto::cfg::config_t());
        apply_configuration();
    }
}

void qe_inventory_t::reconfigure_network(const network::proto::cfg::config_t& section)
{
    reconfigure_section("network", section, &qe_enterprise_config_t::network_config,
                        &qe_enterprise_config_t::set_network_config);
}

void qe_inventory_t::reconfigure_unix_agent(const network::proto::cfg::config_t& section)
{
    reconfigure_section("unix agent", section, &qe_enterprise_config_t::unix_agent_config,
                        &qe_enterprise_config_t::set_unix_agent_config);
}

void qe_inventory_t::reconfigure_agent(const network::proto::cfg::config_t& section)
{
    reconfigure_section("agent", section, &qe_enterprise_config_t::agent_config,
                        &qe_enterprise_config_t::set_agent_config);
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
    log_owner(cf_log_t::Notice, "SIGHUP received, config will be ordered from ConfigD");
    configd_tie_->send_get_config_request();
    wait_sighup();
}

void qe_inventory_t::on_sigterm(const boost::system::error_code& error, int)
{
    if (error == boost::asio::error::operation_aborted)
        return;
    if (error)
        throw_system_error(error, "SIGTERM");
    log_owner(cf_log_t::Notice, "Termination signal received, exiting...");
    stop(zv::EC_APP_TERMINATED);
}

void qe_inventory_t::stop(zv::ErrorCode code)
{
    run_step("stop logon watcher", false, [&] { logon_watcher_->stop(); });
    run_step("stop scheduler", false, [&] { scheduler_->stop(); });
    run_step("stop scanner", false, [&] { scanner_->stop(); });
    run_step("stop msg queue", false, [&] { msg_queue_->stop(); });
    run_step("shutdown server connection", false, [&] {
        server_connection_->shutdown([self = shared_from_this(), code] { self->on_stopped(code); });
    });
}

void qe_inventory_t::on_stopped(zv::ErrorCode code)
{
    run_step("close configd tie", false, [&] { configd_tie_->close(); });
    boost::asio::post(io_, [self = shared_from_this(), code] { throw code; });
}
