#pragma once
// A product: a named group of update components with one revision, whose
// state the agent reports to the server and keeps in the state cache. The
// slow steps (reading the components' files) run as jobs on the product's
// worker, one job at a time, each on a fresh thread; their completions come
// back on the io thread.
//
// Always made with std::make_shared and called on the io thread only. While
// a job runs its components belong to the job's thread; the state fields
// change on the io thread only (a verification job reports only whether a
// component failed). A stop waits for the running job within its limit only:
// a job held longer (in the kernel, on a hung file system) is left to end on
// its own, keeping the components until then, and posts nothing.

#include <boost/asio/io_context.hpp>
#include <boost/function.hpp>
#include <boost/system/error_code.hpp>
#include <boost/thread/thread.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <queue>
#include <string>
#include <vector>

#include "agent/update/component.hpp"
#include "agent/update/file_state.hpp"
#include "proto/a2s/status_commands.hpp"
#include "qe/proto/cache.pb.h"

namespace qe::update {

using product_state_t = network::proto::a2s::commands::product_state_t;

class product_t : public std::enable_shared_from_this<product_t> {
public:
    using callback_t = boost::function<void(const boost::system::error_code&)>;

    // Runs jobs on threads of its own and posts their completions. A job's
    // thread holds neither the worker nor its queue; each job starts once the
    // one before it has ended, also one a stop left running.
    class async_worker_t : public std::enable_shared_from_this<async_worker_t> {
    public:
        struct entry_t {
            boost::function<void()> job;                             // worker thread
            std::string name;                                        // the product id, for the log
            boost::function<void(const boost::system::error_code&)> completion;  // io thread
        };
        using queue_t = std::queue<entry_t>;

        async_worker_t(boost::asio::io_context& io, std::chrono::milliseconds stop_limit)
            : io_(io), stop_limit_(stop_limit)
        {
        }
        ~async_worker_t();

        void async(boost::function<void()> job, const std::string& name,
                   boost::function<void(const boost::system::error_code&)> completion);
        // Interrupts the running job and waits for its end up to the stop
        // limit; queued jobs and completions still in flight are dropped
        // without being called. `after` then runs here, or, when the job has
        // not ended, on the job's thread once it ends.
        void stop(std::function<void()> after = {});

        // Tests only: the jobs started from now on call `hook` first, before
        // the job (a test blocks it to hold a job in the kernel).
        static void set_before_job_for_tests(std::function<void()> hook);

    private:
        struct job_t;
        void async_next();
        static void run(std::weak_ptr<async_worker_t> owner, std::weak_ptr<queue_t> queue, std::shared_ptr<job_t> job,
                        std::shared_ptr<job_t> previous, std::function<void()> before, boost::function<void()> body,
                        std::string name);
        // Takes the completion of the front entry of `queue` unless a stop
        // replaced it.
        void done(const std::weak_ptr<queue_t>& queue, const boost::system::error_code& ec);

        boost::asio::io_context& io_;
        const std::chrono::milliseconds stop_limit_;
        std::shared_ptr<queue_t> queue_ = std::make_shared<queue_t>();
        boost::thread thread_;
        // The job last started, on thread_: the next one waits for its end.
        std::shared_ptr<job_t> job_;
    };

    // How long a stop waits for the running job to end.
    static constexpr std::chrono::milliseconds default_stop_limit{2000};

    product_t(boost::asio::io_context& io, const std::string& id,
              std::chrono::milliseconds stop_limit = default_stop_limit);
    ~product_t();
    product_t(const product_t&) = delete;
    product_t& operator=(const product_t&) = delete;

    void add_component(std::shared_ptr<component_t> component) { components_.push_back(std::move(component)); }
    const std::vector<std::shared_ptr<component_t>>& components() const { return components_; }

    const std::string& name() const { return state_.name(); }
    bool is_failed() const { return state_.is_failed(); }
    bool has_configured_components() const;
    product_state_t get_state() const;
    uint64_t revision() const { return state_.revision(); }
    uint64_t need_revision() const { return state_.need_revision(); }

    // Every component's reconfigure; true when any path changed.
    bool reconfigure(const zv::QEAgentConfig& config);
    // Not failed, revision and needed revision 100.
    void reset_revision();
    // Queues the verification of the components' files; a difference resets
    // the revision and still completes with success.
    void verify(const callback_t& callback);
    // Queues the scan of the components' files for an update to `revision`.
    void start_update(unsigned long long revision, const callback_t& callback);
    void propose_update(const std::vector<file_state_t>& offered, std::vector<char>& needed,
                        zv::InstallRequest& request);
    // Queues a slow step of the update (the unpacking of the download) on
    // the worker; what it raises goes to the callback as an error code.
    void run_job(boost::function<void()> job, const callback_t& callback);
    void rollback(bool failed);
    // Revision and needed revision become the target revision.
    void commit();
    // Stops the worker (no queued callback runs), then rolls back unfailed;
    // the components' part of it waits for a job the stop left running.
    void stop();

    void serialize(qe::cache::ProductState& out) const;
    void deserialize(const qe::cache::ProductState& stored);

private:
    void queue_job(boost::function<void()> job, const char* failure, std::shared_ptr<std::string> failed_component,
                   const callback_t& callback);
    static void rollback_components(const std::vector<std::shared_ptr<component_t>>& components);
    // The state's part of a rollback.
    void rolled_back(bool failed);

    std::shared_ptr<async_worker_t> worker_;
    uint64_t target_revision_ = 1;
    qe::cache::ProductState state_;
    std::vector<std::shared_ptr<component_t>> components_;
};

// The products of the configuration, in order, each with the components
// whose paths are set; products without components are left out. The
// components come out unconfigured.
std::vector<std::shared_ptr<product_t>> make_products(boost::asio::io_context& io, const zv::QEAgentConfig& config);
// Same count, names and component names, position by position.
bool same_products(const std::vector<std::shared_ptr<product_t>>& a, const std::vector<std::shared_ptr<product_t>>& b);

}  // namespace qe::update
