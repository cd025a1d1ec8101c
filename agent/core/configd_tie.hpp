#pragma once
// The link to the configuration daemon, the parent process that started the
// agent with a connected unix-domain socket. Incoming messages become calls on
// the owner's services and signals; each outgoing message kind has a sender.
// Until the first configuration has been applied every other message is held
// and handled right after it, in arrival order. An error on the link stops the
// agent with EC_MONITOR_IPC_ERROR; the link is never re-established.
//
// Owned by the service owner through a shared pointer; io thread only.

#include "agent/base/ipc/basic_ipc_link.hpp"
#include "schemas/application.pb.h"
#include "schemas/configd_qeagent_ipc.pb.h"
#include "schemas/incident.pb.h"
#include "schemas/support/threat_record.hpp"

#include <boost/signals2/signal.hpp>
#include <boost/system/error_code.hpp>

#include <google/protobuf/repeated_field.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

class qe_inventory_t;

class qe_configd_tie_t : public cf_ipc_link_t, public std::enable_shared_from_this<qe_configd_tie_t> {
public:
    using install_callback_t = std::function<void(const boost::system::error_code&)>;
    using lumbra_callback_t = std::function<void(const boost::system::error_code&, const std::string&)>;
    using ini_callback_t = std::function<void(const zv::Error&, const zv::LexMap&)>;

    // Opens nothing; the socket comes with assign.
    static std::shared_ptr<qe_configd_tie_t> create(qe_inventory_t& owner);
    explicit qe_configd_tie_t(qe_inventory_t& owner);

    // Wraps the inherited descriptor in a socket on the owner's io_context and
    // starts reading; a descriptor the reactor refuses throws a system error.
    void assign(int descriptor);
    // Closes the socket when it is open; a failing close throws a system error.
    void close();
    // Takes the IPC debugging switch from the effective settings.
    void configure(bool first);

    // The configuration revision applied last; 0 before the first.
    std::uint32_t config_revision() const { return config_revision_; }

    boost::signals2::signal<void(const google::protobuf::RepeatedPtrField<zv::AppInfo>&)> signal_appinfo;
    boost::signals2::signal<void(const google::protobuf::RepeatedPtrField<zv::AppStat>&)> signal_appstat;
    boost::signals2::signal<void(const google::protobuf::RepeatedPtrField<zv::NetIncident>&)> signal_incidents;
    boost::signals2::signal<void(const qe_threat_t&)> signal_threat;
    boost::signals2::signal<void(const zv::UpdateInfo&)> signal_update_permission;
    boost::signals2::signal<void(const zv::LexMap&)> signal_component_config;

    void send_get_config_request();
    // The answer goes to `callback`; a later request replaces it uncalled.
    void send_get_lumbra_request(lumbra_callback_t callback);
    void send_my_info_notification(const zv::QEAgentAppInfo& info);
    void send_qeskan_notification();
    void send_qeskan_result(const boost::system::error_code& error);
    void send_reload_request(zv::Application app);
    // The error is carried only when its code is not EC_OK.
    void send_connect_response(const zv::Error& error);
    void send_disconnect_response();
    void send_put_config_response();
    void send_qe_config_notification(const zv::LexMap& lexmap);
    void send_qe_rights_notification(const zv::Rights& rights);
    void send_update_progress(const zv::UpdateDownloadProgress& progress);
    // The answer goes to `callback`; a later request replaces it uncalled.
    void send_install_updates_request(const zv::InstallRequest& request, install_callback_t callback);
    // Answers come back in request order, each to its own callback.
    void send_parse_ini_request(const std::string& ini, ini_callback_t callback);

protected:
    void on_message(google::protobuf::io::ZeroCopyInputStream& input) override;
    void on_error(const boost::system::error_code& error) override;
    std::shared_ptr<cf_ipc_link_t> shared_self() override;

private:
    bool debugging() const;
    void send_message(const zv::QEAgent2ConfigdMessage& message);
    void process_message(const zv::Configd2QEAgentMessage& message);
    void on_get_config_response(const zv::Configd2QEAgentMessage& message);
    void on_threats(const zv::Configd2QEAgentMessage& message);

    qe_inventory_t& owner_;
    std::uint32_t config_revision_ = 0;
    bool debug_ipc_ = false;
    std::deque<zv::Configd2QEAgentMessage> held_;
    install_callback_t install_callback_;
    lumbra_callback_t lumbra_callback_;
    std::deque<ini_callback_t> ini_callbacks_;
};
