#include "agent/scan/stat_manager.hpp"

#include "agent/base/utils.hpp"
#include "agent/scan/stat_interval.hpp"
#include "frame/log/agent_log.hpp"

namespace qe::stat {

namespace {

std::string application_name(zv::Application app)
{
    const std::string& name = zv::Application_Name(app);
    return name.empty() ? std::to_string(int(app)) : name;
}

}  // namespace

manager_t::manager_t(owner_link_t& owner, int64_t stop_interval_ticks)
    : owner_(owner),
      installation_(&installation_events_, owner.installed_codes()),
      korvel_(&korvel_events_),
      components_(&component_events_, owner.get_io_context(), stop_interval_ticks),
      counters_(&counters_events_, owner.get_io_context()),
      scan_errors_(&scan_error_events_),
      viruses_(&virus_events_)
{
}

void manager_t::reconfigure(bool first_pass)
{
    counters_.set_interval(stat_interval_ticks(owner_.get_stat_interval()));
    if (first_pass)
        korvel_.set_mesh_slave(owner_.is_mesh_slave());
}

void manager_t::on_connected()
{
    installation_.resume();
    components_.resume();
}

void manager_t::on_disconnected()
{
    components_.suspend();
    installation_.suspend();
}

void manager_t::on_app_infos(const google::protobuf::RepeatedPtrField<zv::AppInfo>& infos)
{
    for (const auto& info : infos) {
        installation_.on_app_info(info);
        components_.on_app_info(info);
        korvel_.on_app_info(info);
    }
}

void manager_t::on_app_stats(const google::protobuf::RepeatedPtrField<zv::AppStat>& stats)
{
    for (const auto& stat : stats) {
        counters_.on_app_stat(stat);
        viruses_.on_app_stat(stat);
    }
}

void manager_t::on_incidents(const google::protobuf::RepeatedPtrField<zv::NetIncident>& incidents)
{
    for (const auto& incident : incidents) {
        counters_.on_incident(incident);
        viruses_.on_incident(incident);
    }
}

void manager_t::on_threat(const qe_threat_t& threat)
{
    counters_.on_threat(threat);
    viruses_.on_threat(threat);
}

void manager_t::on_scan_info(const lm::ScanInfo& info) { scan_errors_.on_scan_info(info); }

void manager_t::on_use_mesh(bool mesh_slave) { korvel_.set_mesh_slave(mesh_slave); }

void manager_t::on_installed_codes(const std::vector<uint8_t>& codes) { owner_.set_installed(codes); }

void manager_t::on_installed(const std::string& text) { owner_.get_server_connection().send_installed(text); }

void manager_t::on_modules(const std::string& text) { owner_.get_server_connection().send_modules(text); }

void manager_t::on_engine_lost() { components_.engine_lost(); }

void manager_t::on_engine_info(unsigned version, uint32_t total_records, const std::string& bases,
                               const std::string& base_status)
{
    auto& server = owner_.get_server_connection();
    server.send_virus_bases(bases);
    server.send_base_status(base_status);
    server.send_agent_status("SUJ");
    components_.set_engine(version, total_records);
}

void manager_t::on_component_started(zv::Application app, unsigned pid, const std::string& user)
{
    unsigned code = 0;
    if (!owner_.base_code(app, code))
        return;
    cf_log(cf_log_t::Debug,
           [&] { return "Component started: " + application_name(app) + ":" + std::to_string(pid) + ":" + user; });
    owner_.get_server_connection().send_c_start(pid, app, user, "");
}

void manager_t::on_component_stopped(zv::Application app, unsigned pid, unsigned)
{
    unsigned code = 0;
    if (!owner_.base_code(app, code))
        return;
    cf_log(cf_log_t::Debug, [&] { return "Component stopped: " + application_name(app) + ":" + std::to_string(pid); });
    owner_.get_server_connection().send_c_end(pid);
}

void manager_t::on_run_begin(zv::Application app, unsigned pid, const std::string& run_id, const std::string& user,
                             uint32_t engine_version, uint32_t records)
{
    unsigned code = 0;
    if (!owner_.base_code(app, code))
        return;
    counters_.begin(app, int32_t(pid), run_id, user);
    owner_.get_msg_queue().add_begin_cmd(
        {.run_id = run_id, .code = code, .user = user, .engine_version = engine_version, .records = records});
}

void manager_t::on_run_end(zv::Application app, unsigned pid, const std::string& run_id, unsigned exit_code)
{
    unsigned code = 0;
    if (!owner_.base_code(app, code))
        return;
    counters_.end(app, int32_t(pid));
    owner_.get_msg_queue().add_end_cmd({.run_id = run_id, .code = code, .exit_code = exit_code});
}

void manager_t::on_statistics(zv::Application app, int32_t, const std::string& run_id, const std::string& user,
                              const counters_t& counters)
{
    unsigned code = 0;
    if (!owner_.base_code(app, code))
        return;
    owner_.get_msg_queue().add_statistics_cmd(
        {.counters = run_id + " " + std::to_string(code) + " " + counters.text() + " " + qe::utils::quote(user)});
}

bool manager_t::find_reporting_run(zv::Application app, int32_t pid, const char* report, std::string& run_id,
                                   std::string& run_user) const
{
    if (components_.find_run(app, pid, run_id, run_user))
        return true;
    cf_log(cf_log_t::Debug, [&] {
        return std::string(report) + " of " + application_name(app) + ":" + std::to_string(pid) +
               " not sent: the configuration daemon has reported no run of that component";
    });
    return false;
}

void manager_t::on_scan_error(zv::Application app, int32_t pid, uint32_t flags, const std::string& path,
                              const std::string& owner, const std::string& user)
{
    unsigned code = 0;
    std::string run_id, run_user;
    if (!owner_.base_code(app, code) || !find_reporting_run(app, pid, "Scan error report", run_id, run_user))
        return;
    // A scan error has no virus: type code 0, no name and no digests.
    owner_.get_msg_queue().add_virus_cmd({.run_id = run_id,
                                          .code = code,
                                          .type_code = 0,
                                          .flags = flags,
                                          .name = "",
                                          .path = path,
                                          .owner = owner,
                                          .user = user,
                                          .sha1 = "",
                                          .sha256 = ""});
}

void manager_t::on_virus(zv::Application app, int32_t pid, uint32_t type_code, uint32_t flags,
                         const std::string& name, const std::string& path, const std::string& owner,
                         const std::string& user, const std::string& sha1, const std::string& sha256)
{
    unsigned code = 0;
    std::string run_id, run_user;
    if (!owner_.base_code(app, code) || !find_reporting_run(app, pid, "Virus report", run_id, run_user))
        return;
    owner_.get_msg_queue().add_virus_cmd({.run_id = run_id,
                                          .code = code,
                                          .type_code = type_code,
                                          .flags = flags,
                                          .name = name,
                                          .path = path,
                                          .owner = owner,
                                          .user = user.empty() ? run_user : user,
                                          .sha1 = sha1,
                                          .sha256 = sha256});
}

}  // namespace qe::stat
