// The mesh manager's changes of mode at the server's request and its reports
// on the local Talvid process.

#include <exception>

#include "agent/conf/mesh_mode.hpp"
#include "frame/app/error_mapping.hpp"
#include "frame/log/agent_log.hpp"
#include "schemas/talvid_appinfo.pb.h"

using namespace qe::conf;

namespace {

// The updater's mode for every product the station runs.
constexpr int update_all_products = 3;

}  // namespace

void qe_mesh_manager_t::connect_signals()
{
    connections.emplace_back(peers().connect_connected([this] { on_server_connected(); }));
    connections.emplace_back(
        peers().connect_app_infos([this](const mesh_peers_link_t::app_infos_t& infos) { on_app_infos(infos); }));
    connections.emplace_back(peers().connect_update_permission([this] { on_update_permission(); }));
}

void qe_mesh_manager_t::change_mode(int requested, std::string uplink)
{
    if (mode == MESH_MASTER) {
        cf_log(cf_log_t::Error, mesh_log_prefix, "MESH_MASTER mode cannot be changed");
        return;
    }
    cf_log(cf_log_t::Debug, mesh_log_prefix,
           [&] { return "Changing mesh mode from " + mode_name(mode) + " to " + mode_name(requested); });
    if (requested == MESH_SLAVE) {
        cf_log(cf_log_t::Debug, mesh_log_prefix, [&] { return "Uplink address is " + uplink; });
        waiting_for_updates = false;
        update_refused = false;
        try {
            peers().set_mesh_config(true, std::move(uplink));
        } catch (const std::exception& e) {
            cf_log(cf_log_t::Error, mesh_log_prefix,
                   [&] { return std::string("Unable to change mesh mode: ") + current_exception_text(e); });
            return;
        }
        sig_use_mesh(true);
    }
    if (requested == REGULAR && requested != mode) {
        cf_log(cf_log_t::Info, mesh_log_prefix, "Waiting for updates before changing Root.UseMesh");
        waiting_for_updates = true;
        request_update();
    }
    if (requested == mode)
        return;
    mode = requested;
    try {
        write_mode(mode);
    } catch (const std::exception& e) {
        cf_log(cf_log_t::Error, mesh_log_prefix,
               [&] { return std::string("Unable to write mode to state: ") + current_exception_text(e); });
        return;
    }
    peers().reconnect();
}

void qe_mesh_manager_t::request_update()
{
    update_refused = !peers().force_update(update_all_products);
    if (update_refused)
        cf_log(cf_log_t::Warning, mesh_log_prefix,
               "Forced update refused; leaving the mesh waits for the next update permission");
}

void qe_mesh_manager_t::on_update_permission()
{
    if (waiting_for_updates && update_refused)
        request_update();
}

void qe_mesh_manager_t::on_updates_received()
{
    if (!waiting_for_updates)
        return;
    cf_log(cf_log_t::Debug, mesh_log_prefix, "Updates are received, setting UseMesh to no");
    try {
        peers().set_mesh_config(false, std::string());
    } catch (const std::exception& e) {
        cf_log(cf_log_t::Error, mesh_log_prefix,
               [&] { return std::string("Unable to change mesh mode: ") + current_exception_text(e); });
        return;
    }
    waiting_for_updates = false;
    update_refused = false;
    sig_use_mesh(false);
}

void qe_mesh_manager_t::on_app_infos(const mesh_peers_link_t::app_infos_t& infos)
{
    for (const auto& info : infos)
        on_app_info(info);
}

void qe_mesh_manager_t::on_app_info(const zv::AppInfo& info)
{
    if (info.app() != zv::APP_TALVID)
        return;
    talvid_pid = info.pid();
    if (mode == MESH_MASTER) {
        if (info.has_exit_time() && info.has_exit_code()) {
            send_c_end();
            talvid_pid = 0;
        } else if (info.has_switch_on_time()) {
            send_c_start();
        }
        return;
    }
    const bool reported = info.HasExtension(zv::talvid_info) && !info.GetExtension(zv::talvid_info).engine_qe_id().empty();
    if (reported)
        engine_id = info.GetExtension(zv::talvid_info).engine_qe_id();
    has_engine = reported;
    sync_station_link(false);
}

void qe_mesh_manager_t::sync_station_link(bool force)
{
    if (!force && engine_id == sent_engine_id && has_engine == sent_has_engine)
        return;
    sent_engine_id = engine_id;
    sent_has_engine = has_engine;
    if (engine_id.empty() || mode != MESH_SLAVE)
        return;
    send_station_link();
    if (talvid_pid == 0)
        return;
    if (has_engine)
        send_c_start();
    else if (!force)
        send_c_end();
}

void qe_mesh_manager_t::on_server_connected()
{
    if (mode == MESH_MASTER && talvid_pid != 0 && connected_before)
        send_c_start();
    else
        sync_station_link(connected_before);
    connected_before = true;
    auto replay = std::exchange(pending, {});
    for (auto& send : replay)
        submit(std::move(send));
}

void qe_mesh_manager_t::send_c_start()
{
    submit([this, pid = talvid_pid] { peers().send_c_start(pid, zv::APP_TALVID, component_number(), "", ""); });
}

void qe_mesh_manager_t::send_c_end()
{
    submit([this, pid = talvid_pid] { peers().send_c_end(pid); });
}

void qe_mesh_manager_t::send_station_link()
{
    submit([this, id = engine_id, has = has_engine] { peers().send_station_link(id, has); });
}

void qe_mesh_manager_t::submit(std::function<void()> send)
{
    if (!peers().is_connected()) {
        pending.push_back(std::move(send));
        return;
    }
    if (server_supports_mesh())
        send();
}
