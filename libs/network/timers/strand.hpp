#pragma once
// Strands: the handlers queued on one strand run one after another in the
// order they were queued, never concurrently, on the threads that run the I/O
// context.
// Each connection has one; its handlers refer to it weakly (wk_strand), so
// that nothing runs once the connection's strand is gone.
//
//   sock.async_read_some(buf, network::strand_post(std::weak_ptr(strand),
//       [self](const boost::system::error_code& ec, size_t n) { ... }, &count_read));

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <memory>
#include <utility>

#include "network/detail/handler_guard.hpp"

namespace network {

class strand {
public:
    using implementation_t = boost::asio::strand<boost::asio::executor>;

    // Throws boost::asio::bad_executor for an empty executor. Two strands made
    // from one executor are distinct.
    explicit strand(const boost::asio::executor& executor);

    const boost::asio::executor& get_executor() const noexcept { return executor_; }
    // The strand as an executor, for asio's own binding.
    const implementation_t& implementation() const noexcept { return impl_; }
    bool running_in_this_thread() const noexcept { return impl_.running_in_this_thread(); }

    template <class F>
    void post(F&& f) const
    {
        boost::asio::post(impl_, std::forward<F>(f));
    }
    template <class F>
    void dispatch(F&& f) const
    {
        boost::asio::dispatch(impl_, std::forward<F>(f));
    }

private:
    boost::asio::executor executor_;
    implementation_t impl_;
};

using sh_strand = std::shared_ptr<strand>;
using wk_strand = std::weak_ptr<strand>;

// One allocation for the strand and its control block.
sh_strand make_strand(const boost::asio::executor& executor);

// The item that carries a bound handler through a strand: it keeps the strand
// alive and the context's work outstanding until the handler has run. An
// exception from the handler is logged on "Network" at ERROR.
template <class Target>
class strand_post_wrapper_t {
public:
    strand_post_wrapper_t(Target&& target, sh_strand held)
        : target_(std::move(target)), strand_(std::move(held)), work_(strand_->get_executor())
    {
    }

    void operator()()
    {
        network::detail::run_guarded("Strand handler has failed because of %s", [this] { target_(); });
    }

private:
    Target target_;
    sh_strand strand_;
    boost::asio::executor_work_guard<boost::asio::executor> work_;
};

// A completion handler for asio that runs `handler` with its completion's
// arguments through the strand, when the strand still exists (else the
// handler is dropped), and then calls `hook` (when not null) in both cases.
// Run by the context on a free strand, the handler runs at once, which saves
// a pass through the context per completion; a strand holding handlers runs
// it after them, and a caller outside the context's threads only queues it.
template <class Handler>
auto strand_post(wk_strand&& target_strand, Handler&& handler, void (*hook)())
{
    return [weak = std::move(target_strand), handler = std::forward<Handler>(handler),
            hook](auto&&... args) mutable {
        if (sh_strand held = weak.lock()) {
            auto bound = [h = std::move(handler), ... a = std::forward<decltype(args)>(args)]() mutable { h(a...); };
            held->dispatch(strand_post_wrapper_t<decltype(bound)>(std::move(bound), held));
        }
        if (hook)
            hook();
    };
}

}  // namespace network
