#pragma once
// A stream buffer that transforms another buffer's blocks as the socket takes
// them: each block of the source is transformed only when the socket has
// taken every block of the previous result, and the result is handed out one
// request at a time. The TLS form encrypts through the connection's engine.

#include <memory>
#include <string>

#include "network/stream/buffers.hpp"
#include "network/tls/engine.hpp"

namespace network::stream {

// The TLS transformation: encryption by the connection's engine.
struct wrap_traits_ssl_t {
    using engine_t = tls::engine;
    static void transform(engine_t& engine, request_queue& plain, request_queue& out) { engine.encrypt(plain, out); }
};

template <class Traits>
class transform_wrapper_t final : public data_buffer {
public:
    using engine_ptr = std::shared_ptr<typename Traits::engine_t>;

    transform_wrapper_t(engine_ptr engine, shared_data source);
    ~transform_wrapper_t() override;

    // Exceptions of the transformation pass unchanged; the last result stays.
    sh_block next() override;
    runtime::lstr_t next_view(std::shared_ptr<void>& owner) override;
    // Rewinds the source only.
    void seek_start() override;
    size_t size() const override { return source_->size(); }
    bool is_signal() const override { return source_->is_signal(); }
    void preview(std::string& out, size_t limit) const override { source_->preview(out, limit); }

private:
    engine_ptr engine_;
    shared_data source_;
    shared_data current_;
    size_t current_size_ = 0;  // the current result's size, in the statistics
};

using ssl_wrapper_t = transform_wrapper_t<wrap_traits_ssl_t>;

extern template class transform_wrapper_t<wrap_traits_ssl_t>;

}  // namespace network::stream
