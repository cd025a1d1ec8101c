#include "network/stream/transform_wrapper.hpp"

#include <typeinfo>

#include "network/queue/requests.hpp"
#include "network/stream/buffer_debug.hpp"
#include "runtime/errors/exceptions.hpp"
#include "runtime/threads/atomic.hpp"

namespace network::stream {


template <class Traits>
transform_wrapper_t<Traits>::transform_wrapper_t(engine_ptr engine, shared_data source)
    : engine_(std::move(engine)), source_(std::move(source))
{
    if (!engine_ || !source_)
        exceptions_namespace::BUG_exception::raise("assertion failed: %s", "engine_ && source_");
    accounted_ = sizeof(*this);
    if (stat_enabled_)
        stat::sslout::count_ctor(accounted_);
    log_buffer_line(this, "ctor", accounted_, 'b', typeid(*this));
}

template <class Traits>
transform_wrapper_t<Traits>::~transform_wrapper_t()
{
    if (stat_enabled_)
        stat::sslout::count_dtor(accounted_ + current_size_);
    log_buffer_line(this, "dtor", accounted_, 'b', typeid(*this));
}

template <class Traits>
sh_block transform_wrapper_t<Traits>::next()
{
    std::shared_ptr<void> owner;
    const runtime::lstr_t view = next_view(owner);
    if (!view.len)
        return end_mark();
    return std::make_shared<shared_data_data_block>(view.ptr, view.len, std::move(owner));
}

template <class Traits>
runtime::lstr_t transform_wrapper_t<Traits>::next_view(std::shared_ptr<void>& owner)
{
    for (;;) {
        if (current_) {
            const runtime::lstr_t view = current_->next_view(owner);
            if (view.len) {
                log_buffer_line(this, "next", view.len, 'B', typeid(*this));
                return view;
            }
        }
        std::shared_ptr<void> plain_owner;
        const runtime::lstr_t plain_view = source_->next_view(plain_owner);
        if (!plain_view.len) {
            log_buffer_line(this, "next", 0, 'B', typeid(*this));
            owner.reset();
            return {};
        }
        request_queue plain = network::impl::make_request_from_const_data<stat::sslin>(plain_view.ptr, plain_view.len);
        request_queue out;
        Traits::transform(*engine_, plain, out);
        current_ = std::make_shared<request_buffer>(std::move(out));
        const size_t size = current_->size();
        if (stat_enabled_)
            runtime::atomic_add64(&stat::sslout::size, size - current_size_);  // modular: may shrink
        current_size_ = size;
    }
}

template <class Traits>
void transform_wrapper_t<Traits>::seek_start()
{
    source_->seek_start();
    log_buffer_seek(this, typeid(*this));
}

template class transform_wrapper_t<wrap_traits_ssl_t>;

}  // namespace network::stream
