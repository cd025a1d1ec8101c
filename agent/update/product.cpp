#include "agent/update/product.hpp"

#include <algorithm>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/exceptions.hpp>
#include <boost/thread/mutex.hpp>
#include <utility>

#include "agent/base/worker_outlet.hpp"
#include "frame/app/error_category.hpp"
#include "frame/app/error_mapping.hpp"
#include "frame/log/agent_log.hpp"

namespace qe::update {
namespace {

std::string quoted(const std::string& name) { return "\"" + name + "\""; }

}  // namespace

// One job's thread as its worker sees it; shared by the two.
struct product_t::async_worker_t::job_t {
    explicit job_t(boost::asio::io_context& io) : outlet(io) {}

    // Thread: the job is over; what a stop left it runs first.
    void end()
    {
        for (;;) {
            std::function<void()> left;
            {
                const boost::lock_guard<boost::mutex> lock(mutex);
                if (!after) {
                    ended = true;
                    break;
                }
                left = std::move(after);
                after = nullptr;
            }
            left();
        }
        changed.notify_all();
    }

    // Thread of the next job: waits for the end (an interruption point).
    void wait()
    {
        boost::unique_lock<boost::mutex> lock(mutex);
        while (!ended)
            changed.wait(lock);
    }

    // Stop: whether the job ends within `limit`; when it does not, `then`
    // goes to its thread, after what earlier stops left it.
    bool ends_within(std::chrono::milliseconds limit, std::function<void()>& then)
    {
        boost::unique_lock<boost::mutex> lock(mutex);
        if (changed.timed_wait(lock, boost::posix_time::milliseconds(limit.count()), [&] { return ended; }))
            return true;
        if (then)
            after = after ? [first = std::move(after), second = std::move(then)] {
                first();
                second();
            }
                          : std::move(then);
        then = nullptr;
        return false;
    }

    // Closed by the stop: a job left running posts nothing.
    worker_outlet_t outlet;
    boost::mutex mutex;
    boost::condition_variable changed;
    bool ended = false;
    std::function<void()> after;
};

namespace {
std::function<void()> before_job_for_tests;
}  // namespace

void product_t::async_worker_t::set_before_job_for_tests(std::function<void()> hook)
{
    before_job_for_tests = std::move(hook);
}

product_t::async_worker_t::~async_worker_t()
{
    if (thread_.joinable())
        thread_.detach();
}

void product_t::async_worker_t::async(boost::function<void()> job, const std::string& name,
                                      boost::function<void(const boost::system::error_code&)> completion)
{
    queue_->push({std::move(job), name, std::move(completion)});
    if (queue_->size() == 1)
        async_next();
}

void product_t::async_worker_t::async_next()
{
    if (queue_->empty())
        return;
    const entry_t& front = queue_->front();
    auto job = std::make_shared<job_t>(io_);
    boost::thread next(&async_worker_t::run, weak_from_this(), std::weak_ptr<queue_t>(queue_), job, job_,
                       before_job_for_tests, front.job, front.name);
    if (thread_.joinable())
        thread_.detach();
    thread_ = std::move(next);
    job_ = std::move(job);
}

void product_t::async_worker_t::run(std::weak_ptr<async_worker_t> owner, std::weak_ptr<queue_t> queue,
                                    std::shared_ptr<job_t> job, std::shared_ptr<job_t> previous,
                                    std::function<void()> before, boost::function<void()> body, std::string name)
{
    boost::system::error_code ec;
    bool interrupted = false;
    try {
        if (previous)
            previous->wait();
        previous.reset();
        if (before)
            before();
        body();
    } catch (const boost::thread_interrupted&) {
        cf_log(cf_log_t::Debug, [&] { return "Product " + quoted(name) + " worker thread was interrupted"; });
        interrupted = true;
    } catch (const std::exception& e) {
        ec = exception_to_error_code(e);
    } catch (...) {
        ec = zv::make_error_code(zv::EC_UNEXPECTED_ERROR);
    }
    if (!interrupted)
        job->outlet.post([owner, queue, ec] {
            if (const auto self = owner.lock())
                self->done(queue, ec);
        });
    job->end();
}

void product_t::async_worker_t::done(const std::weak_ptr<queue_t>& queue, const boost::system::error_code& ec)
{
    if (queue.lock() != queue_)
        return;  // stopped meanwhile
    auto completion = queue_->front().completion;
    queue_->pop();
    async_next();
    completion(ec);
}

void product_t::async_worker_t::stop(std::function<void()> after)
{
    thread_.interrupt();
    if (thread_.joinable() && thread_.get_id() == boost::this_thread::get_id())
        throw boost::thread_resource_error(static_cast<int>(boost::system::errc::resource_deadlock_would_occur),
                                           "boost thread: trying joining itself");
    queue_ = std::make_shared<queue_t>();
    if (job_) {
        job_->outlet.close();
        if (!job_->ends_within(stop_limit_, after)) {
            thread_.detach();
            return;
        }
    }
    if (thread_.joinable())
        thread_.join();
    if (after)
        after();
}

product_t::product_t(boost::asio::io_context& io, const std::string& id, std::chrono::milliseconds stop_limit)
    : worker_(std::make_shared<async_worker_t>(io, stop_limit))
{
    state_.set_name(id);
    state_.set_is_failed(false);
    state_.set_revision(1);
    state_.set_need_revision(1);
}

product_t::~product_t() { worker_->stop(); }

bool product_t::has_configured_components() const
{
    return std::any_of(components_.begin(), components_.end(), [](const auto& c) { return c->is_configured(); });
}

product_state_t product_t::get_state() const
{
    product_state_t out;
    out.id = state_.name();
    out.first = state_.revision();
    out.state = state_.is_failed() ? 'F' : 'S';
    out.second = state_.need_revision();
    out.flag = false;
    return out;
}

bool product_t::reconfigure(const zv::QEAgentConfig& config)
{
    bool changed = false;
    for (const auto& c : components_) {
        if (!c->reconfigure(config))
            continue;
        changed = true;
        cf_log(cf_log_t::Debug,
               [&] { return "Product " + name() + ", component " + c->name() + " needs reconfiguration"; });
    }
    return changed;
}

void product_t::reset_revision()
{
    state_.set_is_failed(false);
    state_.set_revision(100);
    state_.set_need_revision(100);
    cf_log(cf_log_t::Debug, [&] { return "Resetting revision for product " + quoted(name()); });
}

void product_t::queue_job(boost::function<void()> job, const char* failure,
                          std::shared_ptr<std::string> failed_component, const callback_t& callback)
{
    // A component that cannot be read fails this product only: its error
    // goes to the callback, whatever its category.
    worker_->async(std::move(job), name(),
                   [this, failure, failed_component, callback](const boost::system::error_code& ec) {
                       if (ec) {
                           cf_log(cf_log_t::Error,
                                  [&] { return "Product " + quoted(name()) + failure + ec.message(); });
                       } else if (failed_component && !failed_component->empty()) {
                           cf_log(cf_log_t::Debug, [&] {
                               return "Component " + quoted(*failed_component) + " files verification failed";
                           });
                           reset_revision();
                       }
                       callback(ec);
                   });
}

void product_t::verify(const callback_t& callback)
{
    cf_log(cf_log_t::Notice, [&] { return "Verify state of product " + quoted(name()); });
    auto failed = std::make_shared<std::string>();
    auto components = components_;
    queue_job(
        [components, failed] {
            for (const auto& c : components)
                if (!c->verify()) {
                    *failed = c->name();
                    return;
                }
        },
        " state verification failed: ", failed, callback);
}

void product_t::start_update(unsigned long long revision, const callback_t& callback)
{
    target_revision_ = revision;
    cf_log(cf_log_t::Notice,
           [&] { return "Updating product " + quoted(name()) + " to revision: " + std::to_string(revision); });
    auto components = components_;
    queue_job(
        [components] {
            for (const auto& c : components)
                c->start_update();
        },
        " update failed: ", nullptr, callback);
}

void product_t::propose_update(const std::vector<file_state_t>& offered, std::vector<char>& needed,
                               zv::InstallRequest& request)
{
    cf_log(cf_log_t::Debug, [&] { return "Proposing update for product " + quoted(name()); });
    for (const auto& c : components_)
        c->propose_update(offered, needed, request);
}

void product_t::run_job(boost::function<void()> job, const callback_t& callback)
{
    worker_->async(std::move(job), name(), callback);
}

void product_t::rollback_components(const std::vector<std::shared_ptr<component_t>>& components)
{
    for (const auto& c : components)
        c->rollback();
}

void product_t::rollback(bool failed)
{
    rollback_components(components_);
    rolled_back(failed);
}

void product_t::rolled_back(bool failed)
{
    state_.set_is_failed(failed);
    cf_log(cf_log_t::Notice, [&] { return "Product " + quoted(name()) + " update rolled back"; });
}

void product_t::commit()
{
    for (const auto& c : components_)
        c->commit();
    state_.set_is_failed(false);
    state_.set_revision(target_revision_);
    state_.set_need_revision(target_revision_);
    cf_log(cf_log_t::Notice,
           [&] { return "Product " + quoted(name()) + " updated to revision " + std::to_string(target_revision_); });
}

void product_t::stop()
{
    cf_log(cf_log_t::Debug, [&] { return "Stopping update of product " + quoted(name()); });
    worker_->stop([components = components_] { rollback_components(components); });
    rolled_back(false);
}

void product_t::serialize(qe::cache::ProductState& out) const
{
    cf_log(cf_log_t::Debug, [&] { return "Serializing product " + quoted(name()) + " state"; });
    out.set_name(state_.name());
    out.set_is_failed(state_.is_failed());
    out.set_revision(state_.revision());
    out.set_need_revision(state_.need_revision());
    for (const auto& c : components_)
        c->serialize(*out.add_components());
}

void product_t::deserialize(const qe::cache::ProductState& stored)
{
    cf_log(cf_log_t::Debug, [&] { return "Deserializing product " + quoted(name()) + " state"; });
    state_.CopyFrom(stored);
    for (const auto& s : stored.components())
        for (const auto& c : components_)
            if (c->name() == s.name())
                c->deserialize(s);
}

std::vector<std::shared_ptr<product_t>> make_products(boost::asio::io_context& io, const zv::QEAgentConfig& config)
{
    struct row_t {
        bool present;
        std::shared_ptr<component_t> (*create)();
    };
    struct product_row_t {
        const char* id;
        std::vector<row_t> components;
    };
    const product_row_t table[] = {
        {"10-zrvbases",
         {{!config.virus_base_dir().empty(), &component_factory_t::create_vdb},
          {!config.core_engine_path().empty(), &component_factory_t::create_engine}}},
        {"20-zrvunix",
         {{!config.zvs_dir().empty(), &component_factory_t::create_zvs},
          {!config.antispam_core_path().empty(), &component_factory_t::create_antispam_core},
          {!config.antispam_dir().empty(), &component_factory_t::create_antispam}}},
    };
    std::vector<std::shared_ptr<product_t>> products;
    for (const auto& row : table) {
        auto product = std::make_shared<product_t>(io, row.id);
        for (const auto& c : row.components)
            if (c.present)
                product->add_component(c.create());
        if (!product->components().empty())
            products.push_back(std::move(product));
    }
    return products;
}

bool same_products(const std::vector<std::shared_ptr<product_t>>& a, const std::vector<std::shared_ptr<product_t>>& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const auto &ca = a[i]->components(), &cb = b[i]->components();
        if (a[i]->name() != b[i]->name() || ca.size() != cb.size())
            return false;
        for (size_t k = 0; k < ca.size(); ++k)
            if (ca[k]->name() != cb[k]->name())
                return false;
    }
    return true;
}

}  // namespace qe::update
