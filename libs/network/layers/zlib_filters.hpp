#pragma once
// zlib compression filters for the chains of a connection stack. The deflate
// filter compresses what goes out, each flush ending in a sync point so that
// the peer can inflate everything sent so far; the inflate filter expands
// what comes in and refuses damaged streams and output past its per-delivery cap with
// incoming_filter_error. Window bits and memory level are the runtime's zlib
// settings (ZRVCSD_ZLIB_WINDOW_SIZE, ZRVCSD_ZLIB_MEMORY_LEVEL). One filter is
// one direction of one connection, used by one thread at a time.

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "network/layers/filters.hpp"
#include "network/layers/layer_switches.hpp"

namespace network {

class zlib_deflate_filter final : public outcoming_filter {
public:
    // Raises zstream_error_exception "unable to create deflate filter".
    explicit zlib_deflate_filter(int level);
    ~zlib_deflate_filter() override;
    zlib_deflate_filter(const zlib_deflate_filter&) = delete;
    zlib_deflate_filter& operator=(const zlib_deflate_filter&) = delete;

    // A request with a completion callback ends in a sync flush and its
    // callback moves onto the last request of the output.
    request_queue transform(request_queue& in) override;
    request_queue flush() override;
    const char* name() const override { return "ZLIB deflation filter"; }

private:
    void drain(int flush, request_queue& out);

    z_stream stream_{};
};

class zlib_inflate_filter final : public incoming_filter {
public:
    static constexpr size_t default_delivery_cap = size_t(64) << 20;

    // Output of one transform is capped at `delivery_cap` bytes; the filter's
    // whole output is not, since a connection may live for weeks. Raises
    // zstream_error_exception "unable to create inflate filter".
    explicit zlib_inflate_filter(size_t delivery_cap = default_delivery_cap);
    ~zlib_inflate_filter() override;
    zlib_inflate_filter(const zlib_inflate_filter&) = delete;
    zlib_inflate_filter& operator=(const zlib_inflate_filter&) = delete;

    // Input that completes no unit yet gives an empty result. Raises
    // incoming_filter_error on a damaged stream, data after the stream's end,
    // any other zlib error, and output past the cap.
    request_queue transform(request_queue& in) override;
    const char* name() const override { return "ZLIB inflation filter"; }

private:
    z_stream stream_{};
    size_t delivery_cap_;
    bool ended_ = false;
};

std::shared_ptr<outcoming_filter> make_zlib_deflate_filter(int level);
std::shared_ptr<incoming_filter> make_zlib_inflate_filter();

}  // namespace network
