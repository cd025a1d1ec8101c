#pragma once
// The product components that the configuration daemon reports as running,
// with the statistics runs they take part in. Tells its callback (the
// statistics manager) when a component starts and stops and when a run
// begins and ends. Stops wait in a list and are reported in batches by a
// short timer. While the agent is disconnected the store is suspended and
// reports nothing; stops that wait then are reported after the next
// connection, and resuming announces every running component again. A stop
// is reported only for what the server was told of.
//
// Lives on the io thread.

#include "agent/scan/stat_timer.hpp"
#include "schemas/application.pb.h"
#include "schemas/session_appinfo.pb.h"

#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qe::stat {

// A random version-4 UUID, 36 lower-case characters.
std::string new_run_id();

// The account name of the entry's generic uid, with ":" and the fork's
// security context when it has one; empty without generic information.
std::string component_user(const zv::AppInfo& info, const zv::SessionFork* fork);

class component_store_t {
public:
    class callback_t {
    public:
        virtual void on_component_started(zv::Application app, unsigned pid, const std::string& user) = 0;
        virtual void on_run_begin(zv::Application app, unsigned pid, const std::string& run_id,
                                  const std::string& user, uint32_t engine_version, uint32_t records) = 0;
        virtual void on_run_end(zv::Application app, unsigned pid, const std::string& run_id, unsigned exit_code) = 0;
        virtual void on_component_stopped(zv::Application app, unsigned pid, unsigned exit_code) = 0;

    protected:
        ~callback_t() = default;
    };

    struct entry_t {
        zv::Application app{};
        int32_t pid = 0;
        uint32_t fork_pid = 0;
        std::string run_id;
        std::string user;
        uint64_t stop_time = 0;
        uint32_t exit_code = 0;
        // The server has had its CSTART / the BEGIN of its current run.
        bool announced = false;
        bool begun = false;
    };

    static constexpr int64_t default_interval_ticks = 4 * int64_t(100000000);

    component_store_t(callback_t* callback, boost::asio::io_context& io,
                      int64_t interval_ticks = default_interval_ticks);
    component_store_t(const component_store_t&) = delete;
    component_store_t& operator=(const component_store_t&) = delete;

    void on_app_info(const zv::AppInfo& info);
    void suspend();
    void resume();
    void set_engine(uint32_t version, uint32_t records);
    void engine_lost();
    bool find_run(zv::Application app, int32_t pid, std::string& run_id, std::string& user) const;

    const std::vector<entry_t>& running() const { return running_; }
    const std::vector<entry_t>& stopped() const { return stopped_; }

private:
    void update(const zv::AppInfo& info, const zv::SessionFork* fork);
    std::vector<entry_t>::iterator find(zv::Application app, int32_t pid);
    void add_stopped(entry_t entry);
    void on_timer();
    void announce(entry_t& entry);
    void begin(entry_t& entry);
    void begin_all();
    void end_all();

    callback_t* callback_;
    stat_timer_t timer_;
    const int64_t interval_;
    bool suspended_ = true;
    bool engine_known_ = false;
    uint32_t engine_version_ = 0;
    uint32_t engine_records_ = 0;
    std::vector<entry_t> running_;
    std::vector<entry_t> stopped_;
};

}  // namespace qe::stat
