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
    for (;;) {
        if (current_) {
            sh_block block = current_->next();
            if (!block->is_end()) {
                log_buffer_line(this, "next", block->view.len, 'B', typeid(*this));
                return block;
            }
        }
        sh_block plain_block = source_->next();
        if (plain_block->is_end()) {
            log_buffer_line(this, "next", 0, 'B', typeid(*this));
            return plain_block;
        }
        request_queue plain = network::impl::make_request_from_const_data<stat::sslin>(plain_block->view.ptr,
                                                                                      plain_block->view.len);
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
