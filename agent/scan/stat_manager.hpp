#pragma once
// The statistics manager: turns what the product's components report of
// themselves into the management server's statistics records. It holds no
// statistics itself: it routes its inputs to six collectors and turns their
// callbacks into commands sent at once (CSTART, CEND, VIRUSBASES,
// BASESTATUS, AGENTSTATUS, INSTALLED, MODULES) and records queued for the
// server (BEGIN, END, STATISTICS, VIRUS). Every event of an application
// that has no server component code is dropped.
//
// Its handlers take the arguments of the signals that feed it; the service
// owner connects them. Lives on the io thread.

#include "agent/scan/component_store.hpp"
#include "agent/scan/counters_store.hpp"
#include "agent/scan/engine_info.hpp"
#include "agent/scan/installed_components.hpp"
#include "agent/scan/scan_error_reports.hpp"
#include "agent/scan/stat_links.hpp"
#include "agent/scan/virus_reports.hpp"
#include "schemas/incident.pb.h"
#include "schemas/lumbra_client_ipc.pb.h"
#include "schemas/session_appinfo.pb.h"
#include "schemas/support/threat_record.hpp"

#include <google/protobuf/repeated_field.h>

#include <boost/core/noncopyable.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace qe::stat {

class manager_t : boost::noncopyable {
public:
    // Builds the collectors idle: nothing is sent before the first
    // connection and no timer runs before the first reconfigure.
    explicit manager_t(owner_link_t& owner, int64_t stop_interval_ticks = component_store_t::default_interval_ticks);

    // A configuration pass: the statistics interval (restarting the report
    // period) and, on the first pass, the mesh mode.
    void reconfigure(bool first_pass);

    // The signals' handlers.
    void on_connected();
    void on_disconnected();
    void on_app_infos(const google::protobuf::RepeatedPtrField<zv::AppInfo>& infos);
    void on_app_stats(const google::protobuf::RepeatedPtrField<zv::AppStat>& stats);
    void on_incidents(const google::protobuf::RepeatedPtrField<zv::NetIncident>& incidents);
    void on_threat(const qe_threat_t& threat);
    void on_scan_info(const lm::ScanInfo& info);
    void on_use_mesh(bool mesh_slave);

    const component_store_t& components() const { return components_; }
    const counters_store_t& counters() const { return counters_; }

private:
    // The manager hears each collector through a member object derived from
    // that collector's callback alone (see agent/core/owner_update.hpp for
    // why).
    class installation_events_t final : public installation_t::callback_t {
    public:
        explicit installation_events_t(manager_t& m) : m_(m) {}
        void on_installed_codes(const std::vector<uint8_t>& codes) override { m_.on_installed_codes(codes); }
        void on_installed(const std::string& text) override { m_.on_installed(text); }
        void on_modules(const std::string& text) override { m_.on_modules(text); }

    private:
        manager_t& m_;
    };
    class korvel_events_t final : public korvel_t::callback_t {
    public:
        explicit korvel_events_t(manager_t& m) : m_(m) {}
        void on_engine_lost() override { m_.on_engine_lost(); }
        void on_engine_info(unsigned version, uint32_t total_records, const std::string& bases,
                            const std::string& base_status) override
        {
            m_.on_engine_info(version, total_records, bases, base_status);
        }

    private:
        manager_t& m_;
    };
    class component_events_t final : public component_store_t::callback_t {
    public:
        explicit component_events_t(manager_t& m) : m_(m) {}
        void on_component_started(zv::Application app, unsigned pid, const std::string& user) override
        {
            m_.on_component_started(app, pid, user);
        }
        void on_run_begin(zv::Application app, unsigned pid, const std::string& run_id, const std::string& user,
                          uint32_t engine_version, uint32_t records) override
        {
            m_.on_run_begin(app, pid, run_id, user, engine_version, records);
        }
        void on_run_end(zv::Application app, unsigned pid, const std::string& run_id, unsigned exit_code) override
        {
            m_.on_run_end(app, pid, run_id, exit_code);
        }
        void on_component_stopped(zv::Application app, unsigned pid, unsigned exit_code) override
        {
            m_.on_component_stopped(app, pid, exit_code);
        }

    private:
        manager_t& m_;
    };
    class counters_events_t final : public counters_store_t::callback_t {
    public:
        explicit counters_events_t(manager_t& m) : m_(m) {}
        void on_statistics(zv::Application app, int32_t pid, const std::string& run_id, const std::string& user,
                           const counters_t& counters) override
        {
            m_.on_statistics(app, pid, run_id, user, counters);
        }

    private:
        manager_t& m_;
    };
    class scan_error_events_t final : public scan_error_t::callback_t {
    public:
        explicit scan_error_events_t(manager_t& m) : m_(m) {}
        void on_scan_error(zv::Application app, int32_t pid, uint32_t flags, const std::string& path,
                           const std::string& owner, const std::string& user) override
        {
            m_.on_scan_error(app, pid, flags, path, owner, user);
        }

    private:
        manager_t& m_;
    };
    class virus_events_t final : public virus_t::callback_t {
    public:
        explicit virus_events_t(manager_t& m) : m_(m) {}
        void on_virus(zv::Application app, int32_t pid, uint32_t type_code, uint32_t flags, const std::string& name,
                      const std::string& path, const std::string& owner, const std::string& user,
                      const std::string& sha1, const std::string& sha256) override
        {
            m_.on_virus(app, pid, type_code, flags, name, path, owner, user, sha1, sha256);
        }

    private:
        manager_t& m_;
    };

    // The collectors' callbacks.
    void on_installed_codes(const std::vector<uint8_t>& codes);
    void on_installed(const std::string& text);
    void on_modules(const std::string& text);
    void on_engine_lost();
    void on_engine_info(unsigned version, uint32_t total_records, const std::string& bases,
                        const std::string& base_status);
    void on_component_started(zv::Application app, unsigned pid, const std::string& user);
    void on_run_begin(zv::Application app, unsigned pid, const std::string& run_id, const std::string& user,
                      uint32_t engine_version, uint32_t records);
    void on_run_end(zv::Application app, unsigned pid, const std::string& run_id, unsigned exit_code);
    void on_component_stopped(zv::Application app, unsigned pid, unsigned exit_code);
    void on_statistics(zv::Application app, int32_t pid, const std::string& run_id, const std::string& user,
                       const counters_t& counters);
    void on_scan_error(zv::Application app, int32_t pid, uint32_t flags, const std::string& path,
                       const std::string& owner, const std::string& user);
    void on_virus(zv::Application app, int32_t pid, uint32_t type_code, uint32_t flags, const std::string& name,
                  const std::string& path, const std::string& owner, const std::string& user,
                  const std::string& sha1, const std::string& sha256);

    // The run a report of (app, pid) belongs to; without one, a Debug line
    // says why the report is not sent.
    bool find_reporting_run(zv::Application app, int32_t pid, const char* report, std::string& run_id,
                            std::string& run_user) const;

    owner_link_t& owner_;
    installation_events_t installation_events_{*this};
    korvel_events_t korvel_events_{*this};
    component_events_t component_events_{*this};
    counters_events_t counters_events_{*this};
    scan_error_events_t scan_error_events_{*this};
    virus_events_t virus_events_{*this};
    installation_t installation_;
    korvel_t korvel_;
    component_store_t components_;
    counters_store_t counters_;
    scan_error_t scan_errors_;
    virus_t viruses_;
};

}  // namespace qe::stat
