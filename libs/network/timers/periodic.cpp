#include "network/timers/periodic.hpp"

#include <boost/asio/post.hpp>

#include <set>
#include <vector>

#include "network/detail/handler_guard.hpp"
#include "network/start/statics.hpp"
#include "network/timers/steady.hpp"
#include "runtime/threads/atomic.hpp"
#include "runtime/threads/syncers.hpp"
#include "runtime/time/durations.hpp"

namespace network::timers {

namespace impl {

namespace {

runtime::logging::handle_t debug_handle()
{
    return ptimer_debug ? runtime::logging::is_logged(runtime::logging::SS_TMRDEBUG, runtime::logging::LL_ERROR) : 0;
}

}  // namespace

class periodic final : public timers::periodic, public std::enable_shared_from_this<periodic> {
public:
    periodic(const boost::asio::executor& executor, int64_t period) : timer_(executor), period_(period)
    {
        if (auto h = debug_handle())
            runtime::logging::message(h, "Periodic %p: ctor: every %s", static_cast<void*>(this), every().c_str());
        runtime::atomic_inc64(&stat::ctor);
    }

    ~periodic() override
    {
        {
            runtime::syncers::spinlock::guard_t guard(lock_);
            ++generation_;
            timer_.cancel();
            clients_.clear();
        }
        if (auto h = debug_handle())
            runtime::logging::message(h, "Periodic %p: dtor: every %s", static_cast<void*>(this), every().c_str());
        runtime::atomic_inc64(&stat::dtor);
    }

    void start() override
    {
        {
            runtime::syncers::spinlock::guard_t guard(lock_);
            arm();
        }
        if (auto h = debug_handle())
            runtime::logging::message(h, "Periodic %p: strt: every %s", static_cast<void*>(this), every().c_str());
    }

    void stop() override
    {
        {
            runtime::syncers::spinlock::guard_t guard(lock_);
            ++generation_;
            timer_.cancel();
        }
        if (auto h = debug_handle())
            runtime::logging::message(h, "Periodic %p: stop: every %s", static_cast<void*>(this), every().c_str());
    }

    client* subscribe(std::function<void(bool)> handler, bool call_on_cancel) override
    {
        auto c = std::make_shared<client>(std::move(handler), call_on_cancel);
        {
            runtime::syncers::spinlock::guard_t guard(lock_);
            clients_.insert(c);
        }
        if (auto h = debug_handle())
            runtime::logging::message(h, "Periodic %p: subs: every %s, client %p", static_cast<void*>(this),
                                      every().c_str(), static_cast<void*>(c.get()));
        return c.get();
    }

    void unsubscribe(client* c) override
    {
        const std::shared_ptr<client> key(std::shared_ptr<client>(), c);  // owns nothing
        {
            runtime::syncers::spinlock::guard_t guard(lock_);
            clients_.erase(key);
        }
        if (auto h = debug_handle())
            runtime::logging::message(h, "Periodic %p: usub: every %s, client %p", static_cast<void*>(this),
                                      every().c_str(), static_cast<void*>(c));
    }

    boost::asio::executor get_executor() override { return timer_.get_executor(); }

private:
    std::string every() const { return runtime::interval_text(period_); }

    // Under the lock. Every arming starts a new generation; a completion of an
    // older one (superseded, or already queued when the timer was stopped)
    // counts as cancelled and does not re-arm.
    void arm()
    {
        std::weak_ptr<periodic> self = shared_from_this();
        const uint64_t generation = ++generation_;
        timer_.expires_after(period_);
        timer_.async_wait([self, generation](const boost::system::error_code& ec) {
            if (auto held = self.lock())
                held->exec(ec, generation);
        });
    }

    void exec(const boost::system::error_code& ec, uint64_t generation)
    {
        bool cancelled = static_cast<bool>(ec);
        std::vector<std::shared_ptr<client>> called;
        {
            runtime::syncers::spinlock::guard_t guard(lock_);
            cancelled = cancelled || generation != generation_;
            if (!cancelled)
                arm();
            called.assign(clients_.begin(), clients_.end());
        }
        if (auto h = debug_handle())
            runtime::logging::message(h, "Periodic %p: exec: every %s, %s, %lu handlers", static_cast<void*>(this),
                                      every().c_str(), cancelled ? "cancel" : "ok", called.size());
        const boost::asio::executor executor = timer_.get_executor();
        for (auto& c : called) {
            if (cancelled && !c->call_on_cancel)
                continue;
            boost::asio::post(executor, [c = std::move(c), cancelled] {
                runtime::atomic_inc64(&stat::handler);
                network::detail::run_guarded("Periodic timer client has failed because of %s",
                                             [&] { c->handler(cancelled); });
            });
        }
        runtime::atomic_inc64(&stat::signal);
    }

    steady timer_;
    const int64_t period_;
    runtime::syncers::spinlock lock_;
    std::set<std::shared_ptr<client>> clients_;
    uint64_t generation_ = 0;
};

}  // namespace impl

sh_periodic make_periodic(const boost::asio::executor& executor, const int64_t& period)
{
    return std::make_shared<impl::periodic>(executor, period);
}

}  // namespace network::timers
