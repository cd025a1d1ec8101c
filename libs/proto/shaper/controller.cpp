#include "proto/shaper/controller.hpp"

#include <algorithm>
#include <deque>
#include <list>
#include <map>

#include "network/timers/steady.hpp"
#include "network/timers/strand.hpp"
#include "proto/shaper/detail/debug_log.hpp"
#include "proto/start/statics.hpp"
#include "runtime/errors/exception_log.hpp"
#include "runtime/errors/exceptions.hpp"
#include "runtime/process/switches.hpp"
#include "runtime/text/numbers.hpp"
#include "runtime/threads/syncers.hpp"
#include "runtime/time/time_units.hpp"

namespace network::proto::shaper {

namespace stat {
std::atomic<uint64_t> empty{0}, idle{0}, delay{0}, busy{0};
}

using runtime::logging::LL_DEBUG2;
using runtime::logging::LL_DEBUG3;
using runtime::logging::subsystem_t;

namespace {

constexpr int64_t ticks_per_ms = runtime::time::ticks_per_second / 1000;
std::atomic<unsigned> instance_counter{0};

// One acknowledgement waiting for its bytes. Pieces up to two chunks are drawn
// at once; larger ones in chunk-sized slices, so that no piece needs more
// than a bucket holds.
class record_in_t {
public:
    std::weak_ptr<if_client_in_t> client;
    const if_client_t* client_id;
    sh_metadata_t metadata;
    sh_channel_t channel;
    std::weak_ptr<controller::impl> owner;
    uint32_t chunk_size;
    uint32_t remaining;

    // True when bytes were drawn; `done` once the acknowledgement was given.
    bool process(if_client_in_t& c, const sh_channel_t& instance_channel, uint64_t& delay, bool& done);
};

}  // namespace

class controller::impl : public std::enable_shared_from_this<controller::impl> {
public:
    impl(controller::hidden* owner, const boost::asio::executor& executor, unsigned queue_size, uint32_t chunk_size,
         sh_channel_t channel, subsystem_t log_subsystem)
        : strand_(network::make_strand(executor)), timer_(network::timers::make_steady(executor)), owner_(owner),
          queue_size_(queue_size), number_(++instance_counter), channel_(std::move(channel)), chunk_size_(chunk_size),
          log_subsystem_(log_subsystem)
    {
    }

    void post(std::function<void()> job)
    {
        {
            runtime::syncers::spinlock::guard_t guard(jobs_lock_);
            jobs_.push_back(std::move(job));
        }
        schedule();
    }

    void kick()
    {
        run_requested_ = 1;
        schedule();
    }

    void download_job(const std::weak_ptr<if_client_in_t>& weak, const sh_metadata_t& metadata, uint32_t size,
                      const sh_bandwidths_t& group);
    void set_chunk_size(uint32_t chunk_size)
    {
        runtime::syncers::mutex::guard_t guard(mutex_);
        chunk_size_ = chunk_size;
        channel_->set_chunk_size(chunk_size);
        for (auto& r : records_)
            r->chunk_size = chunk_size;
    }
    bool is_queued(const if_client_t* client, const metadata_t& metadata)
    {
        runtime::syncers::mutex::guard_t guard(mutex_);
        return find_queued(client, metadata);
    }
    void describe(const std::function<void(unsigned, unsigned, unsigned, unsigned)>& f)
    {
        runtime::syncers::mutex::guard_t guard(mutex_);
        f(number_, queue_size_, chunk_size_, unsigned(records_.size()));
    }
    unsigned number() const { return number_; }

private:
    using records_t = std::list<std::shared_ptr<record_in_t>>;

    void schedule()
    {
        strand_->post([weak = weak_from_this()] {
            if (auto self = weak.lock())
                self->execute();
        });
    }
    void execute();
    void run();
    // Mutex held. Visits the record at the position and moves on; true on
    // progress.
    bool visit(uint64_t& delay);
    // Mutex held. Also drops records whose client is gone.
    bool find_queued(const if_client_t* client, const metadata_t& metadata);
    records_t::iterator erase(records_t::iterator it)
    {
        const bool at_position = it == position_;
        it = records_.erase(it);
        if (at_position) {
            position_ = it;
            ++visited_;
        }
        return it;
    }
    // A failed job or pass is logged; the instance goes on.
    template <class F>
    void run_logged(F&& f)
    {
        try {
            f();
        } catch (const std::exception& e) {
            exceptions::log_exception(0, log_subsystem_, "Unable to execute shaper job because of %s", &e);
        } catch (...) {
            exceptions::log_exception(0, log_subsystem_, "Unable to execute shaper job because of %s", nullptr);
        }
    }

    network::sh_strand strand_;
    network::timers::sh_steady timer_;
    controller::hidden* owner_;
    const unsigned queue_size_;
    const unsigned number_;
    runtime::syncers::mutex mutex_{false};
    records_t records_;
    records_t::iterator position_ = records_.end();
    size_t visited_ = 0;
    sh_channel_t channel_;
    uint32_t chunk_size_;
    subsystem_t log_subsystem_;
    runtime::syncers::spinlock jobs_lock_;
    std::deque<std::function<void()>> jobs_;
    std::atomic<uint32_t> run_requested_{0};
};

class controller::hidden : public std::enable_shared_from_this<controller::hidden> {
public:
    hidden(const boost::asio::executor& executor, subsystem_t log_subsystem)
        : executor_(executor), log_subsystem_(log_subsystem ? log_subsystem : runtime::logging::SS_P2SHAPER)
    {
    }

    void build(const sh_bandwidths_t& group, uint32_t chunk_size)
    {
        const auto sizes = instance_queue_sizes(unsigned(runtime::switches::number("ZRVCSD_CPUs")), group->queue_size);
        for (unsigned q : sizes)
            instances_.push_back(
                std::make_shared<impl>(this, executor_, q, chunk_size, channel(*group, chunk_size), log_subsystem_));
        next_ = 0;
    }

    sh_channel_t channel(const bandwidths_t& group, uint32_t chunk_size)
    {
        runtime::syncers::spinlock::guard_t guard(lock_);
        if (const auto it = registry_.find(group.id); it != registry_.end())
            if (auto live = it->second.lock())
                return live;
        std::erase_if(registry_, [](const auto& entry) { return entry.second.expired(); });
        auto made = channel_t::create(executor_, group, chunk_size, log_subsystem_);
        registry_.emplace(group.id, made);
        return made;
    }

    void for_each_channel(const std::function<bool(const sh_channel_t&)>& f)
    {
        runtime::syncers::spinlock::guard_t guard(lock_);
        for (auto it = registry_.begin(); it != registry_.end();) {
            auto live = it->second.lock();
            if (!live) {
                it = registry_.erase(it);
                continue;
            }
            if (!f(live))
                return;
            ++it;
        }
    }

    std::shared_ptr<impl> assign()
    {
        runtime::syncers::spinlock::guard_t guard(lock_);
        auto chosen = instances_[next_];
        next_ = (next_ + 1) % instances_.size();
        return chosen;
    }

    std::vector<std::shared_ptr<impl>> instances() const
    {
        runtime::syncers::spinlock::guard_t guard(lock_);
        return instances_;
    }

    subsystem_t log_subsystem() const { return log_subsystem_; }

private:
    boost::asio::executor executor_;
    subsystem_t log_subsystem_;
    mutable runtime::syncers::spinlock lock_;
    std::vector<std::shared_ptr<impl>> instances_;
    size_t next_ = 0;
    std::map<std::string, std::weak_ptr<channel_t>> registry_;
};

std::vector<unsigned> instance_queue_sizes(unsigned n, unsigned q)
{
    if (n == 0)
        exceptions_namespace::BUG_exception::raise("assertion failed: %s", "instances");
    if (q == 0)
        return std::vector<unsigned>(n, 0);
    if (n == 1)
        return {q};
    if (n < q) {
        std::vector<unsigned> sizes(n, q / n);
        for (unsigned i = 0; i < q % n; ++i)
            ++sizes[i];
        return sizes;
    }
    return std::vector<unsigned>(q, 1);
}

bool record_in_t::process(if_client_in_t& c, const sh_channel_t& instance_channel, uint64_t& delay, bool& done)
{
    const uint32_t slice = remaining > 2 * uint64_t(chunk_size) ? chunk_size : remaining;
    if (instance_channel->consume(delay, slice))
        return false;
    if (channel != instance_channel) {
        uint64_t own = 0;
        if (channel->consume(own, slice)) {
            delay = own;
            instance_channel->give_back(slice);
            return false;
        }
        delay = std::max(delay, own);
    }
    remaining -= slice;
    if (remaining)
        return true;
    c.send_ack_range(metadata);
    if (auto instance = owner.lock())
        instance->kick();
    done = true;
    return true;
}

void controller::impl::download_job(const std::weak_ptr<if_client_in_t>& weak, const sh_metadata_t& metadata,
                                    uint32_t size, const sh_bandwidths_t& group)
{
    auto client = weak.lock();
    if (!client) {
        log_at(log_subsystem_, LL_DEBUG3, "No client (down, %s bytes queue)",
               runtime::to_grouped_string(size, 0, ' ').c_str());
        return;
    }
    runtime::syncers::mutex::guard_t guard(mutex_);
    const std::string name = client->name();
    if (find_queued(client.get(), *metadata)) {
        log_at(log_subsystem_, LL_DEBUG2, "%s: client is already queued for %sload of entity \"%.*s\"", name.c_str(),
               "down", int(metadata->name.size()), metadata->name.ptr);
        return;
    }
    log_at(log_subsystem_, LL_DEBUG3, "%s: entity \"%.*s\" scheduled for %sload", name.c_str(),
           int(metadata->name.size()), metadata->name.ptr, "down");
    auto record = std::make_shared<record_in_t>();
    record->client = weak;
    record->client_id = client.get();
    record->metadata = metadata;
    record->channel = owner_->channel(*group, chunk_size_);
    record->owner = weak_from_this();
    record->chunk_size = chunk_size_;
    record->remaining = size;
    log_at(log_subsystem_, LL_DEBUG2, "%s: download bandwidth limit ID is \"%s\"", name.c_str(),
           record->channel->id().c_str());
    records_.push_back(std::move(record));
    if (records_.size() == 1) {
        position_ = records_.begin();
        kick();
    }
}

bool controller::impl::find_queued(const if_client_t* client, const metadata_t& metadata)
{
    for (auto it = records_.begin(); it != records_.end();) {
        if ((*it)->client.expired()) {
            it = erase(it);
            continue;
        }
        if ((*it)->client_id == client && (*it)->metadata->same_entity(metadata))
            return true;
        ++it;
    }
    return false;
}

void controller::impl::execute()
{
    for (;;) {
        std::function<void()> job;
        {
            runtime::syncers::spinlock::guard_t guard(jobs_lock_);
            if (jobs_.empty())
                break;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        run_requested_ = 1;
        run_logged(job);
    }
    if (run_requested_.exchange(0) != 0)
        run_logged([this] { run(); });
}

bool controller::impl::visit(uint64_t& delay)
{
    auto record = *position_;
    uint64_t own = 0;
    bool done = false;
    bool progress = false;
    if (auto client = record->client.lock()) {
        if (!client->ready && !client->is_ready()) {
            log_at(log_subsystem_, LL_DEBUG3, "%s: client is not in ready state", client->name().c_str());
            done = true;
        } else {
            progress = record->process(*client, channel_, own, done);
        }
    } else {
        done = true;
    }
    ++visited_;
    if (done)
        position_ = records_.erase(position_);
    else
        ++position_;
    if (own < delay || (delay == 0 && own != 0))
        delay = own;
    return progress;
}

void controller::impl::run()
{
    runtime::syncers::mutex::guard_t guard(mutex_);
    for (;;) {
        uint64_t delay = 1000;
        if (records_.empty()) {
            ++stat::empty;
            return;
        }
        if (position_ == records_.end() || (queue_size_ && visited_ >= queue_size_)) {
            position_ = records_.begin();
            visited_ = 0;
        }
        size_t budget = records_.size();
        if (queue_size_ && queue_size_ < budget)
            budget = queue_size_;
        bool progress = false;
        while (position_ != records_.end() && budget && (!queue_size_ || visited_ < queue_size_)) {
            progress |= visit(delay);
            --budget;
        }
        visited_ = 0;
        position_ = records_.begin();
        while (position_ != records_.end() && budget) {
            progress |= visit(delay);
            --budget;
        }
        if (progress) {
            ++stat::busy;
            continue;
        }
        ++stat::idle;
        if (delay == 0)
            delay = 1000;
        else
            ++stat::delay;
        timer_->cancel();
        timer_->expires_after(int64_t(delay) * ticks_per_ms);
        timer_->async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
            if (auto self = weak.lock(); self && !ec)
                self->kick();
        });
        return;
    }
}

controller::controller(const boost::asio::executor& executor, const sh_bandwidths_t& default_group,
                       subsystem_t log_subsystem, uint32_t chunk_size)
    : state_(std::make_shared<hidden>(executor, log_subsystem))
{
    state_->build(default_group, chunk_size ? chunk_size : settings().chunk_size);
}

void controller::enqueue_down(const std::shared_ptr<if_client_in_t>& client, const sh_metadata_t& metadata,
                              uint32_t size, const sh_bandwidths_t& group)
{
    auto instance = client->instance.lock();
    if (settings().debug)
        log_at(state_->log_subsystem(), LL_DEBUG3, "%s: enqueue down (%s, %s bytes)", client->name().c_str(),
               instance ? "ok" : "expired", runtime::to_grouped_string(size, 0, ' ').c_str());
    if (!instance)
        return;
    instance->post(
        [weak_instance = std::weak_ptr<impl>(instance), weak = wk_client_in_t(client), metadata, size, group] {
            if (auto self = weak_instance.lock())
                self->download_job(weak, metadata, size, group);
        });
}

void controller::set_chunk_size(unsigned chunk_size)
{
    state_->for_each_channel([chunk_size](const sh_channel_t& c) {
        c->set_chunk_size(chunk_size);
        return true;
    });
    for (const auto& instance : state_->instances())
        instance->post([weak = std::weak_ptr<impl>(instance), chunk_size] {
            if (auto self = weak.lock())
                self->set_chunk_size(chunk_size);
        });
}

void controller::set_bandwidths(const sh_bandwidths_t& group)
{
    state_->for_each_channel([&group](const sh_channel_t& c) {
        if (c->id() == group->id)
            c->set_bandwidths(*group);
        return true;
    });
}

bool controller::is_queued(const if_client_t* client, const metadata_t& metadata) const
{
    for (const auto& instance : state_->instances())
        if (instance->is_queued(client, metadata))
            return true;
    return false;
}

void controller::for_each_instance(const std::function<void(unsigned, unsigned, unsigned, unsigned)>& f) const
{
    auto instances = state_->instances();
    std::sort(instances.begin(), instances.end(),
              [](const auto& a, const auto& b) { return a->number() < b->number(); });
    for (const auto& instance : instances)
        instance->describe(f);
}

if_client_t::if_client_t(const controller& shaper) : instance(shaper.state()->assign()) {}

if_client_t::~if_client_t() = default;

}  // namespace network::proto::shaper
