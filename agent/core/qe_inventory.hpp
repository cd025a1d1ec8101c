#pragma once
// The agent's service owner: builds every service in a fixed order, wires
// their signals, handles SIGHUP and SIGTERM, runs the configuration passes and
// the stop sequence, and hands each service to the others through one accessor
// each. Services keep a reference to the owner and ask it; they never hold
// one another.
//
// Made by `create` and held by a boost::shared_ptr; io thread only. Building
// it opens no file and no socket: it installs the two signal handlers and the
// logon watcher arms its first poll, nothing else. What the services open
// comes from the first configuration pass.

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <functional>
#include <memory>

#include "schemas/error.pb.h"
#include "schemas/qeagent_config.pb.h"

namespace network::proto::cfg {
class config_t;
}
namespace qe::cache {
class manager_t;
}
namespace qe::conf {
class manager_t;
enum class enterprise_section_t : int;
}  // namespace qe::conf
namespace qe::stat {
class manager_t;
}
namespace qe::scan::sysinfo {
class collector_t;
}
namespace qe::update {
class updater_t;
}
class qe_logger_t;
class owner_cache_t;
class owner_core_t;
class qe_logon_watcher_t;
class qe_configd_tie_t;
class qe_client_acceptor_t;
class qe_my_info_t;
class qe_config_t;
class qe_cert_manager_t;
class qe_mesh_manager_t;
class qe_enterprise_config_t;
class qe_server_connection_t;
class msg_queue_t;
class qe_discovery_t;
class owner_stat_t;
class owner_sysinfo_t;
namespace qe::scan {
class qe_lumbra_t;
class qe_scanner_t;
}  // namespace qe::scan
class scheduler_t;
class owner_conf_t;
class owner_scan_t;
class owner_update_t;
class owner_scheduler_t;
class qe_server_messages_store_t;

class qe_inventory_t : public boost::enable_shared_from_this<qe_inventory_t> {
public:
    // Called with the name of each step of a configuration pass (and its
    // first-pass flag) and of the stop sequence, right before the step runs;
    // an exception it throws counts as the step's. For diagnostics and tests.
    using step_hook_t = std::function<void(const char* step, bool first)>;

    // Builds the owner and every service; an exception from any of them
    // destroys what was built and passes to the caller.
    static boost::shared_ptr<qe_inventory_t> create(boost::asio::io_context& io);
    ~qe_inventory_t();
    qe_inventory_t(const qe_inventory_t&) = delete;
    qe_inventory_t& operator=(const qe_inventory_t&) = delete;

    boost::asio::io_context& get_io_context() { return io_; }
    qe_configd_tie_t& get_configd_tie() { return *configd_tie_; }
    qe_client_acceptor_t& get_client_acceptor() { return *client_acceptor_; }
    qe_my_info_t& get_my_info() { return *my_info_; }
    qe_config_t& get_config() { return *config_; }
    qe::cache::manager_t& get_cache_manager() { return *cache_manager_; }
    qe_cert_manager_t& get_cert_manager() { return *cert_manager_; }
    qe_mesh_manager_t& get_mesh_manager() { return *mesh_manager_; }
    qe_enterprise_config_t& get_enterprise_config() { return *enterprise_config_; }
    qe_server_connection_t& get_server_connection() { return *server_connection_; }
    msg_queue_t& get_msg_queue() { return *msg_queue_; }
    qe::conf::manager_t& get_conf_manager() { return *conf_manager_; }
    qe_discovery_t& get_discovery() { return *discovery_; }
    qe::stat::manager_t& get_stat_manager() { return *stat_manager_; }
    owner_stat_t& get_stat_owner() { return *stat_owner_; }
    qe::update::updater_t& get_updater() { return *updater_; }
    qe::scan::qe_lumbra_t& get_lumbra() { return *lumbra_; }
    qe::scan::qe_scanner_t& get_scanner() { return *scanner_; }
    scheduler_t& get_scheduler() { return *scheduler_; }
    qe_server_messages_store_t& get_server_messages_store() { return *server_messages_store_; }
    qe_logon_watcher_t& get_logon_watcher() { return *logon_watcher_; }

    // Applies the daemon's configuration to every service. When a service
    // refuses it, the configuration's fallback (or an empty one) is applied
    // instead; when that fails too, zv::EC_BAD_CONFIG is thrown by value.
    // Then the server's sections the cache could not keep are taken again.
    void reconfigure(const zv::QEAgentConfig& config);
    // A new enterprise section from the server, then a pass. A section the
    // services refuse is logged and replaced by the previous one, which is
    // applied again: a persisted bad section must not end every start. When
    // that pass fails too, zv::EC_BAD_CONFIG is thrown by value. True when
    // the cache could not keep the section.
    bool reconfigure_network(const network::proto::cfg::config_t& section);
    bool reconfigure_unix_agent(const network::proto::cfg::config_t& section);
    bool reconfigure_agent(const network::proto::cfg::config_t& section);

    // Ends the agent: stops the services that keep state, shuts the server
    // connection down, closes the daemon link and then throws `code` by value
    // out of the io_context's run.
    void stop(zv::ErrorCode code);

    void set_step_hook(step_hook_t hook) { step_hook_ = std::move(hook); }
    bool configured() const { return configured_; }

private:
    explicit qe_inventory_t(boost::asio::io_context& io);

    void apply_configuration();
    void run_step(const char* name, bool first, const std::function<void()>& step);
    bool reconfigure_section(qe::conf::enterprise_section_t kind, const network::proto::cfg::config_t& section);
    void wait_sighup();
    void wait_sigterm();
    void on_sighup(const boost::system::error_code& error, int signal);
    void on_sigterm(const boost::system::error_code& error, int signal);
    void on_stopped(zv::ErrorCode code);

    // Released in the reverse of this order: the server-messages store first,
    // the logon watcher right after the daemon link, the log adapter after
    // every service. The adapters of the log adapter's neighbours come before
    // it: they hold nothing but the owner.
    bool configured_ = false;
    bool stopping_ = false;
    boost::asio::io_context& io_;
    boost::asio::signal_set sighup_;
    boost::asio::signal_set sigterm_;  // SIGTERM, and SIGINT ends the agent the same way
    std::unique_ptr<owner_core_t> core_owner_;
    std::unique_ptr<owner_cache_t> cache_owner_;
    std::unique_ptr<owner_conf_t> conf_owner_;
    std::shared_ptr<qe_logger_t> logger_;
    std::unique_ptr<qe_logon_watcher_t> logon_watcher_;  // built last, released after the daemon link
    std::shared_ptr<qe_configd_tie_t> configd_tie_;
    std::shared_ptr<qe_client_acceptor_t> client_acceptor_;
    std::shared_ptr<qe_my_info_t> my_info_;
    std::shared_ptr<qe_config_t> config_;
    std::unique_ptr<qe::cache::manager_t> cache_manager_;
    std::unique_ptr<qe_cert_manager_t> cert_manager_;
    std::unique_ptr<qe_mesh_manager_t> mesh_manager_;
    std::shared_ptr<qe_enterprise_config_t> enterprise_config_;
    std::shared_ptr<qe_server_connection_t> server_connection_;
    boost::shared_ptr<msg_queue_t> msg_queue_;
    std::unique_ptr<qe::conf::manager_t> conf_manager_;
    std::shared_ptr<qe_discovery_t> discovery_;
    std::unique_ptr<owner_stat_t> stat_owner_;
    std::unique_ptr<owner_sysinfo_t> sysinfo_owner_;
    std::unique_ptr<qe::stat::manager_t> stat_manager_;
    std::unique_ptr<qe::scan::sysinfo::collector_t> sysinfo_collector_;
    std::unique_ptr<owner_update_t> update_owner_;
    std::shared_ptr<qe::update::updater_t> updater_;
    std::unique_ptr<owner_scan_t> scan_owner_;
    std::unique_ptr<owner_scheduler_t> scheduler_owner_;
    std::shared_ptr<qe::scan::qe_lumbra_t> lumbra_;
    std::shared_ptr<qe::scan::qe_scanner_t> scanner_;  // released before the client it submits to
    boost::shared_ptr<scheduler_t> scheduler_;
    std::unique_ptr<qe_server_messages_store_t> server_messages_store_;
    step_hook_t step_hook_;
};
