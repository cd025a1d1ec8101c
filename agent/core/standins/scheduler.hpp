#pragma once
// Stand-in for the scheduler until its own module lands: started once by the
// first configuration pass, stopped by the stop sequence. It holds no jobs.
//
// Lives on the io thread; owned by the service owner.

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include <string>

class qe_inventory_t;

// Beside the real scheduler (agent/scheduler/) until the owner is wired to it.
namespace qe::standin {

class scheduler_t : public boost::enable_shared_from_this<scheduler_t> {
public:
    static boost::shared_ptr<scheduler_t> create(qe_inventory_t& owner);
    explicit scheduler_t(qe_inventory_t&) {}

    // Loads the jobs and runs the at-start ones, once per process: a first
    // pass that fails and falls back does not start it twice.
    void start(bool first);
    // Marks the scheduler stopped; later starts do nothing.
    void stop();

    // The server's schedule text replaces the schedule; no job runs before
    // the real scheduler lands, so instant jobs and scan cancels do nothing.
    void set_schedule(const std::string& schedule) { schedule_ = schedule; }
    void execute_instant_job(const std::string&) {}
    void cancel_qeskan_tasks() { ++qeskan_cancels_; }
    unsigned qeskan_cancels() const { return qeskan_cancels_; }

    const std::string& schedule() const { return schedule_; }
    unsigned starts() const { return starts_; }
    bool stopped() const { return stopped_; }

private:
    std::string schedule_;
    unsigned starts_ = 0;
    bool stopped_ = false;
    unsigned qeskan_cancels_ = 0;
};

}  // namespace qe::standin
