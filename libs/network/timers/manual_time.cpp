#include "network/timers/manual_time.hpp"

#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "network/timers/steady.hpp"

namespace network::timers {

namespace {

constexpr int64_t reactor_wait_cap_ns = 1000000;
// Rounds of one advance: each runs what is due and what that posted; a context
// that never runs out of ready work stops there.
constexpr int max_rounds = 64;

int64_t reading_ns(bool (runtime::clock_source_t::*read)(timespec&) const)
{
    timespec ts{};
    (runtime::clock_source().*read)(ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

class driven_service;

// A context that run_until ran while a manual clock was installed, and the
// thread that ran it.
struct driven_t {
    boost::asio::io_context* io;
    const driven_service* service;
    std::thread::id thread;
};

std::mutex driven_mutex;
std::vector<driven_t> driven;
bool clock_installed = false;

// Lives as long as its context and takes it off the driven list when it goes.
class driven_service final : public boost::asio::execution_context::service {
public:
    static inline boost::asio::execution_context::id id;

    explicit driven_service(boost::asio::execution_context& context) : service(context) {}
    ~driven_service() override
    {
        const std::lock_guard lock(driven_mutex);
        std::erase_if(driven, [this](const driven_t& d) { return d.service == this; });
    }

private:
    void shutdown() override {}
};

void note_driven(boost::asio::io_context& io)
{
    const auto& service = boost::asio::use_service<driven_service>(io);
    const std::lock_guard lock(driven_mutex);
    if (!clock_installed)
        return;
    const auto here = std::this_thread::get_id();
    if (std::none_of(driven.begin(), driven.end(),
                     [&](const driven_t& d) { return d.io == &io && d.thread == here; }))
        driven.push_back({&io, &service, here});
}

std::vector<boost::asio::io_context*> driven_here()
{
    const std::lock_guard lock(driven_mutex);
    std::vector<boost::asio::io_context*> out;
    for (const auto& d : driven)
        if (d.thread == std::this_thread::get_id())
            out.push_back(d.io);
    return out;
}

// One reactor pass that looks at the timers: a timer due at once makes the
// reactor set its wake-up from every timer queue, so the pass that runs its
// handler also takes every timer the clock made due. The number of handlers
// run besides the nudge.
size_t run_one_pass(boost::asio::io_context& io)
{
    auto nudged = std::make_shared<bool>(false);
    boost::asio::steady_timer nudge(io);
    nudge.expires_after(std::chrono::steady_clock::duration::zero());
    nudge.async_wait([nudged](const boost::system::error_code&) { *nudged = true; });
    size_t ran = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!*nudged && std::chrono::steady_clock::now() < deadline) {
        if (io.stopped())
            io.restart();
        ran += io.run_one_for(std::chrono::milliseconds(1));
    }
    ran += io.poll();
    return *nudged && ran > 0 ? ran - 1 : ran;
}

}  // namespace

manual_time::manual_time()
    : clock_(reading_ns(&runtime::clock_source_t::realtime), reading_ns(&runtime::clock_source_t::uptime)),
      installed_(clock_), previous_cap_(impl::wait_cap_ns.exchange(reactor_wait_cap_ns))
{
    const std::lock_guard lock(driven_mutex);
    clock_installed = true;
}

manual_time::~manual_time()
{
    {
        const std::lock_guard lock(driven_mutex);
        clock_installed = false;
        driven.clear();
    }
    impl::wait_cap_ns.store(previous_cap_);
}

void manual_time::advance(std::chrono::nanoseconds d)
{
    clock_.advance_ns(d.count());
    for (auto* io : driven_here())
        run_due(*io);
}

size_t run_due(boost::asio::io_context& io)
{
    // Called from one of its handlers: its runner goes on once that returns.
    if (io.get_executor().running_in_this_thread())
        return 0;
    size_t total = 0;
    for (int round = 0; round < max_rounds; ++round) {
        const size_t ran = run_one_pass(io);
        if (ran == 0)
            break;
        total += ran;
    }
    return total;
}

bool run_until(boost::asio::io_context& io, const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    note_driven(io);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        if (io.stopped())
            io.restart();
        if (io.run_one_for(std::chrono::milliseconds(1)) == 0)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return true;
}

}  // namespace network::timers
